/*
 * Tracked memory over malloc, and tarq_str_replace.
 *
 * Each block carries a 16-byte header in front of the caller's bytes: the
 * record of its allocation site and its size. A site's record holds atomic
 * counters, so allocating and freeing cost a table lookup and two atomic
 * additions, on any thread, without a lock. The header keeps the caller's
 * bytes aligned as malloc's are.
 */
#include "host/core/utils.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/core/site_table.h"
#include "tarq/logger.h"

namespace tarq::utils {
namespace {

// Hands out zeroed blocks that remember which source position asked for them, and reports what
// each position still holds. An allocation turns file, line and function into a key, finds or
// makes that key's record in one process-wide table, and stores the record's address in the block,
// so a release needs no lookup. The counting functions walk the same table, then add the overflow
// record, which stands outside it. A block must go back through release(), since plain free()
// would get an address calloc never returned.
struct SiteKey {
	const char *file;
	int line;
	const char *function;
};

struct Site {
	explicit Site(const SiteKey &key)
		: file_ptr(key.file), function_ptr(key.function), line(key.line),
		  file(key.file != nullptr ? key.file : "?"),
		  function(key.function != nullptr ? key.function : "?")
	{
	}
	bool matches(const SiteKey &key) const
	{
		// Compares addresses, not texts: the same file name stored at two addresses makes two
		// records, which sites() lists separately.
		return file_ptr == key.file && line == key.line && function_ptr == key.function;
	}

	const char *file_ptr;
	const char *function_ptr;
	int line;
	std::string file;
	std::string function;
	std::atomic<int64_t> blocks{0};
	std::atomic<int64_t> bytes{0};
};

struct alignas(16) Header {
	Site *site;
	size_t size;
};
static_assert(sizeof(Header) == 16, "the block header stays small");

detail::SiteTable<SiteKey, Site> &table()
{
	/* Never destroyed: blocks may still be freed while the process exits. */
	static auto *sites = new detail::SiteTable<SiteKey, Site>();
	return *sites;
}

// Shared by each new site that comes once the table's 8192 slots are taken, so totals stay right
// even though those sites can no longer be told apart.
Site *overflow_site()
{
	static auto *site = new Site(SiteKey{"(other sites)", 0, "(other sites)"});
	return site;
}

Site *site_of(const char *file, int line, const char *function)
{
	const SiteKey key{file, line, function};
	const uint64_t hash = detail::mix_hash({reinterpret_cast<uintptr_t>(file),
		static_cast<uint64_t>(line), reinterpret_cast<uintptr_t>(function)});
	return table().find_or_add(key, hash, overflow_site());
}

void *allocate(size_t size, const char *file, int line, const char *function)
{
	// Without this check, a size of SIZE_MAX - 15 plus the 16-byte header would wrap to 0 and
	// calloc would return far too little.
	if (size > SIZE_MAX - sizeof(Header)) {
		return nullptr;
	}
	// The zeroing matters to callers: copy(), __tarq_strdup() and tarq_str_replace() never write
	// the terminating NUL themselves.
	auto *header = static_cast<Header *>(calloc(1, sizeof(Header) + size));
	if (header == nullptr) {
		return nullptr;
	}
	header->site = site_of(file, line, function);
	header->size = size;
	header->site->blocks.fetch_add(1, std::memory_order_relaxed);
	header->site->bytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
	return header + 1;
}

void release(void *ptr)
{
	if (ptr == nullptr) {
		return;
	}
	Header *header = static_cast<Header *>(ptr) - 1;
	Site *site = header->site;
	// The site and size live in the block, so both counters must be settled before free().
	site->blocks.fetch_sub(1, std::memory_order_relaxed);
	site->bytes.fetch_sub(static_cast<int64_t>(header->size), std::memory_order_relaxed);
	free(header);
}

} // namespace

size_t outstanding()
{
	// The loads are no single snapshot while other threads allocate. The sum is signed and
	// clamped, so a negative one could not become a huge size_t.
	int64_t total = 0;
	table().for_each([&](const Site &site) { total += site.blocks.load(std::memory_order_relaxed); });
	total += overflow_site()->blocks.load(std::memory_order_relaxed);
	return total > 0 ? static_cast<size_t>(total) : 0;
}

size_t outstanding_bytes()
{
	int64_t total = 0;
	table().for_each([&](const Site &site) { total += site.bytes.load(std::memory_order_relaxed); });
	total += overflow_site()->bytes.load(std::memory_order_relaxed);
	return total > 0 ? static_cast<size_t>(total) : 0;
}

std::vector<SiteCount> sites()
{
	std::vector<SiteCount> result;
	auto add = [&](const Site &site) {
		const int64_t blocks = site.blocks.load(std::memory_order_relaxed);
		// Records outlive their blocks, so a site that has freed everything is still in the table
		// and is skipped here.
		if (blocks > 0) {
			const int64_t bytes = site.bytes.load(std::memory_order_relaxed);
			result.push_back(SiteCount{site.file, site.line, site.function,
				static_cast<size_t>(blocks), bytes > 0 ? static_cast<size_t>(bytes) : 0});
		}
	};
	table().for_each(add);
	add(*overflow_site());
	std::sort(result.begin(), result.end(), [](const SiteCount &a, const SiteCount &b) {
		if (a.blocks != b.blocks) {
			return a.blocks > b.blocks;
		}
		if (a.file != b.file) {
			return a.file < b.file;
		}
		return a.line < b.line;
	});
	return result;
}

std::string report()
{
	std::string text;
	for (const SiteCount &site : sites()) {
		text += site.file + ":" + std::to_string(site.line) + " " + site.function + ": " +
			std::to_string(site.blocks) + (site.blocks == 1 ? " block, " : " blocks, ") +
			std::to_string(site.bytes) + " bytes\n";
	}
	return text;
}

void Free::operator()(void *ptr) const
{
	release(ptr);
}

Text copy(const std::string &text, const char *file, int line, const char *function)
{
	auto *block = static_cast<char *>(allocate(text.size() + 1, file, line, function));
	if (block != nullptr) {
		memcpy(block, text.data(), text.size());
	}
	return Text(block);
}

} // namespace tarq::utils

extern "C" {

void *__tarq_calloc(size_t count, size_t size, const char *file, int line, const char *func)
{
	// With count 2 and size SIZE_MAX / 2 + 1 the quotient is 1, so the call is refused; the
	// product would have wrapped to 0. Testing size first avoids a division by zero.
	if (size != 0 && count > SIZE_MAX / size) {
		tarq_log(TARQ_LOG_ERROR, file, line, func,
			"Allocation of %zu elements of %zu bytes overflows", count, size);
		return nullptr;
	}
	return tarq::utils::allocate(count * size, file, line, func);
}

char *__tarq_strdup(const char *text, const char *file, int line, const char *func)
{
	if (text == nullptr) {
		return nullptr;
	}
	const size_t length = strlen(text);
	auto *copy = static_cast<char *>(tarq::utils::allocate(length + 1, file, line, func));
	if (copy != nullptr) {
		memcpy(copy, text, length);
	}
	return copy;
}

void __tarq_free(void *ptr, const char *, int, const char *)
{
	tarq::utils::release(ptr);
}

char *tarq_str_replace(const char *text, const char *search, const char *replacement)
{
	if (text == nullptr) {
		return nullptr;
	}
	if (replacement == nullptr) {
		replacement = "";
	}
	// An empty search would match at every position without advancing, and the loops below would
	// never end; like a null one, it yields a plain copy.
	const size_t search_length = search != nullptr ? strlen(search) : 0;
	if (search_length == 0) {
		return __tarq_strdup(text, TARQ_LOG_POS);
	}
	const size_t replacement_length = strlen(replacement);

	size_t matches = 0;
	for (const char *at = strstr(text, search); at != nullptr; at = strstr(at + search_length, search)) {
		++matches;
	}
	const size_t text_length = strlen(text);
	/* The result never exceeds text_length + matches * replacement_length. */
	if (replacement_length != 0 && matches > (SIZE_MAX - text_length - 1) / replacement_length) {
		return nullptr;
	}
	// Matches do not overlap, so the subtraction cannot go below zero. Replacing "-" by "--" in
	// "a-b-c" gives 5 - 2 + 4 = 7.
	const size_t length = text_length - matches * search_length + matches * replacement_length;
	auto *result = static_cast<char *>(__tarq_calloc(1, length + 1, TARQ_LOG_POS));
	if (result == nullptr) {
		return nullptr;
	}
	char *out = result;
	const char *from = text;
	// Must find exactly the matches counted above, because they sized the buffer; both loops
	// resume right after a match, so "aa" occurs once in "aaa".
	for (const char *at = strstr(from, search); at != nullptr; at = strstr(from, search)) {
		memcpy(out, from, static_cast<size_t>(at - from));
		out += at - from;
		memcpy(out, replacement, replacement_length);
		out += replacement_length;
		from = at + search_length;
	}
	memcpy(out, from, strlen(from));
	return result;
}

} /* extern "C" */
