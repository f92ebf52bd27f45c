/*
 * Tracked memory, the host's side: the account of outstanding blocks by
 * allocation site, and RAII helpers for tracked blocks in host C++ code.
 *
 * Every function here is safe on any thread. The account is exact at any
 * moment when no other thread allocates or frees.
 */
#ifndef TARQ_HOST_UTILS_H
#define TARQ_HOST_UTILS_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "tarq/utils.h"

namespace tarq::utils {

/* Outstanding tracked blocks of one allocation site. */
struct SiteCount {
	std::string file;
	int line = 0;
	std::string function;
	size_t blocks = 0;
	size_t bytes = 0;
};

/* Number of tracked blocks not yet freed. */
size_t outstanding();

/* Bytes of payload in the tracked blocks not yet freed. */
size_t outstanding_bytes();

/* Every site with outstanding blocks, most blocks first. */
std::vector<SiteCount> sites();

/* One line per site with outstanding blocks ("file:line function: N blocks, B bytes"), or "". */
std::string report();

/* Releases a tracked block (host's position in the account). */
struct Free {
	void operator()(void *ptr) const;
};

/* A tracked text owned by host C++ code. */
using Text = std::unique_ptr<char, Free>;

/* A tracked copy of text, owned by the caller. */
Text copy(const std::string &text, const char *file = __builtin_FILE(), int line = __builtin_LINE(),
	const char *function = __builtin_FUNCTION());

/* The value of a hexadecimal digit (either case), or -1. */
inline int hex_digit(char c)
{
	if (c >= '0' && c <= '9') {
		return c - '0';
	}
	if (c >= 'a' && c <= 'f') {
		return c - 'a' + 10;
	}
	if (c >= 'A' && c <= 'F') {
		return c - 'A' + 10;
	}
	return -1;
}

} // namespace tarq::utils

#endif /* TARQ_HOST_UTILS_H */
