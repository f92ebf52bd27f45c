/*
 * Tracked memory and tarq_str_replace: the account by allocation site, the
 * edge cases of the allocation functions, and replacement without overlaps.
 */
#include "host/core/utils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

TEST(StrReplace, ReplacesEveryOccurrenceLeftToRightWithoutOverlaps)
{
	// In "no overlaps", "aa" matches at index 0 of "aaa" and the search resumes at index 2, where
	// the lone "a" is copied, giving "ba". Inserted text is not searched again: "aa" with "a"
	// replaced by "aa" stops at "aaaa".
	static const struct {
		const char *name;
		const char *text;
		const char *search;
		const char *replacement;
		const char *expected;
	} cases[] = {
		{"every occurrence", "a-b-c", "-", "+", "a+b+c"},
		{"adjacent matches", "xxxx", "xx", "y", "yy"},
		{"no overlaps", "aaa", "aa", "b", "ba"},
		{"match at both ends", "-a-", "-", "=", "=a="},
		{"whole text", "abc", "abc", "z", "z"},
		{"longer replacement", "a.b.", ".", "...", "a...b..."},
		{"empty replacement deletes", "a, b, c", ", ", "", "abc"},
		{"replacement holds the search", "aa", "a", "aa", "aaaa"},
		{"no match", "abc", "z", "y", "abc"},
		{"search longer than text", "ab", "abc", "y", "ab"},
		{"empty text", "", "a", "b", ""},
		{"empty search replaces nothing", "abc", "", "x", "abc"},
		{"NULL search replaces nothing", "abc", nullptr, "x", "abc"},
		{"NULL replacement deletes", "a-b", "-", nullptr, "ab"},
	};
	for (const auto &c : cases) {
		const size_t before = tarq::utils::outstanding();
		char *result = tarq_str_replace(c.text, c.search, c.replacement);
		ASSERT_NE(result, nullptr) << c.name;
		EXPECT_STREQ(result, c.expected) << c.name;
		// Even with nothing to replace the result is a new tracked block, so the caller frees it
		// in every case. Freeing it here also keeps later tests' counts at zero.
		EXPECT_EQ(tarq::utils::outstanding(), before + 1) << c.name << ": the result is tracked";
		tarq_free(result);
	}
	EXPECT_EQ(tarq_str_replace(nullptr, "a", "b"), nullptr);
}

TEST(TrackedMemory, AccountNamesEachAllocationSite)
{
	// The counts below are absolute, so a block left over from an earlier test in this process
	// would spoil them; the report names where it came from.
	ASSERT_EQ(tarq::utils::outstanding(), 0u) << tarq::utils::report();
	// clang-format off
	void *a = tarq_calloc(3, 10); const int line_a = __LINE__;
	// __LINE__ has to share a source line with the call, because it is compared with the line the
	// account recorded; splitting the statement would break the lookup.
	char *b = tarq_strdup("hello"); const int line_b = __LINE__;
	// clang-format on
	void *c = tarq_calloc(1, 1);
	ASSERT_TRUE(a && b && c);
	EXPECT_EQ(tarq::utils::outstanding(), 3u);
	// 3 * 10 bytes, then "hello" with its terminator, then 1: the account holds requested sizes,
	// without any bookkeeping overhead.
	EXPECT_EQ(tarq::utils::outstanding_bytes(), 30u + 6u + 1u);

	const auto sites = tarq::utils::sites();
	ASSERT_EQ(sites.size(), 3u);
	// Finds a site by line, so the test does not depend on the order of sites(). The pointer
	// points into the local sites vector and is valid as long as that is unchanged.
	auto site_at = [&](int line) -> const tarq::utils::SiteCount * {
		for (const auto &site : sites) {
			if (site.line == line) {
				return &site;
			}
		}
		return nullptr;
	};
	const auto *site_a = site_at(line_a);
	ASSERT_NE(site_a, nullptr) << tarq::utils::report();
	EXPECT_EQ(site_a->file, __FILE__);
	// gtest's TEST macro puts the body in a member function called TestBody, which is the function
	// name recorded at the call.
	EXPECT_EQ(site_a->function, "TestBody");
	EXPECT_EQ(site_a->bytes, 30u);
	ASSERT_NE(site_at(line_b), nullptr);
	EXPECT_EQ(site_at(line_b)->bytes, 6u);
	EXPECT_NE(tarq::utils::report().find("utils_test.cc:" + std::to_string(line_a)), std::string::npos)
		<< tarq::utils::report();

	tarq_free(a);
	tarq_free(b);
	tarq_free(c);
	EXPECT_EQ(tarq::utils::outstanding(), 0u);
	EXPECT_EQ(tarq::utils::report(), "");
}

TEST(TrackedMemory, TheAllocationFunctionsHandleTheirEdgeCases)
{
	auto *zeroed = static_cast<unsigned char *>(tarq_calloc(64, 4));
	ASSERT_NE(zeroed, nullptr);
	for (size_t i = 0; i < 256; ++i) {
		ASSERT_EQ(zeroed[i], 0) << "byte " << i;
	}
	// Tracked blocks must suit any ordinary type, as malloc's do, so bookkeeping placed ahead of a
	// block must not shift its alignment.
	EXPECT_EQ(reinterpret_cast<uintptr_t>(zeroed) % alignof(max_align_t), 0u);
	tarq_free(zeroed);

	EXPECT_EQ(tarq_calloc(SIZE_MAX / 2, 4), nullptr) << "count * size overflows";
	EXPECT_EQ(tarq_strdup(nullptr), nullptr);
	tarq_free(nullptr);

	void *empty = tarq_calloc(0, 8);
	EXPECT_NE(empty, nullptr) << "a zero-size block is still a block the caller frees";
	tarq_free(empty);

	tarq::utils::Text text = tarq::utils::copy("owned");
	EXPECT_STREQ(text.get(), "owned");
	// Exactly 1 holds only because the blocks above were freed first; the Text then gives its
	// block back on reset.
	EXPECT_EQ(tarq::utils::outstanding(), 1u);
	text.reset();
	EXPECT_EQ(tarq::utils::outstanding(), 0u);
}

TEST(TrackedMemory, AccountStaysExactUnderConcurrentUse)
{
	constexpr int threads = 8;
	constexpr int rounds = 5000;
	std::vector<std::thread> workers;
	for (int t = 0; t < threads; ++t) {
		workers.emplace_back([] {
			std::vector<void *> blocks;
			for (int i = 0; i < rounds; ++i) {
				blocks.push_back(tarq_calloc(1, 24));
				// Rounds 0, 3, 6 and so on free at once, 1667 of 5000, and the other 3333 blocks
				// stay until the loop ends. Allocations and frees from different threads therefore
				// mix.
				if (i % 3 == 0) {
					tarq_free(blocks.back());
					blocks.pop_back();
				}
			}
			for (void *block : blocks) {
				tarq_free(block);
			}
		});
	}
	// All workers must be joined before the account is read, or blocks still in use would be
	// counted.
	for (auto &worker : workers) {
		worker.join();
	}
	EXPECT_EQ(tarq::utils::outstanding(), 0u) << tarq::utils::report();
	EXPECT_EQ(tarq::utils::outstanding_bytes(), 0u);
}

} // namespace
