/*
 * main() of every test program: GoogleTest with a listener that fails any
 * test that ends with more tracked memory or live host objects than it began
 * with, naming each allocation site (and tag) that grew.
 *
 * Host threads may drop their last references a moment after a test body
 * returns (a promise resolved on a gRPC thread, say), so a test that ends
 * with a surplus is given a bounded time to settle before it fails.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "host/core/obj2.h"
#include "host/core/utils.h"

namespace {

using Counts = std::map<std::string, size_t>;

Counts memory_counts()
{
	Counts counts;
	for (const auto &site : tarq::utils::sites()) {
		counts[site.file + ":" + std::to_string(site.line) + " " + site.function] += site.blocks;
	}
	return counts;
}

Counts object_counts()
{
	Counts counts;
	for (const auto &site : tarq::obj2::sites()) {
		std::string key = site.file + ":" + std::to_string(site.line) + " " + site.function;
		if (!site.tag.empty()) {
			key += " [" + site.tag + "]";
		}
		counts[key] += site.objects;
	}
	return counts;
}

/* The sites that have more than at start, as "site: +N (now M)" lines. */
std::string growth(const Counts &start, const Counts &now, const char *unit)
{
	std::string text;
	for (const auto &[site, count] : now) {
		const auto found = start.find(site);
		const size_t before = found == start.end() ? 0 : found->second;
		if (count > before) {
			text += "  " + site + ": +" + std::to_string(count - before) + " " + unit + " (now " +
				std::to_string(count) + ")\n";
		}
	}
	return text;
}

class LeakChecker : public testing::EmptyTestEventListener {
public:
	void OnTestStart(const testing::TestInfo &) override
	{
		memory_ = memory_counts();
		objects_ = object_counts();
	}

	void OnTestEnd(const testing::TestInfo &) override
	{
		std::string memory;
		std::string objects;
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
		for (;;) {
			memory = growth(memory_, memory_counts(), "blocks");
			objects = growth(objects_, object_counts(), "objects");
			if ((memory.empty() && objects.empty()) ||
				std::chrono::steady_clock::now() > deadline) {
				break;
			}
			/* Polling for late releases on host threads, bounded by the deadline. */
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
		EXPECT_TRUE(memory.empty()) << "tracked memory left outstanding:\n" << memory;
		EXPECT_TRUE(objects.empty()) << "host objects left alive:\n" << objects;
	}

private:
	Counts memory_;
	Counts objects_;
};

} // namespace

int main(int argc, char **argv)
{
	testing::InitGoogleMock(&argc, argv);
	const Counts memory_at_start = memory_counts();
	const Counts objects_at_start = object_counts();
	testing::UnitTest::GetInstance()->listeners().Append(new LeakChecker);
	int result = RUN_ALL_TESTS();

	/* What suites set up and failed to tear down. */
	const std::string memory = growth(memory_at_start, memory_counts(), "blocks");
	const std::string objects = growth(objects_at_start, object_counts(), "objects");
	if (!memory.empty() || !objects.empty()) {
		fprintf(stderr, "Left at exit:\n%s%s", memory.c_str(), objects.c_str());
		result = 1;
	}
	return result;
}
