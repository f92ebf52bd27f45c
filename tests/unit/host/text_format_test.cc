/*
 * The audit entries' formatter against vsnprintf: the same format and
 * arguments must give the same bytes and the same return value, for
 * generated values of every conversion it writes itself, for the edges of
 * each (±0, NaN with payloads, ±inf, DBL_MAX, subnormals, LONG_MIN, negative
 * %03ld, a 3000-character %s), for buffers that cut the text, and for the
 * formats it hands to vsnprintf.
 *
 * Single-threaded.
 */
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/text_format.h"

namespace {

/* The formatter's text and result, and vsnprintf's, into buffers of size bytes. */
struct Both {
	std::string ours, theirs;
	int ours_n, theirs_n;
};

Both both(size_t size, const char *fmt, ...)
{
	std::vector<char> a(size + 1, '#'), b(size + 1, '#');
	va_list ap, ap2;
	va_start(ap, fmt);
	va_copy(ap2, ap);
	Both r;
	r.ours_n = tarq::text::vformat(size ? a.data() : nullptr, size, fmt, ap);
	r.theirs_n = std::vsnprintf(size ? b.data() : nullptr, size, fmt, ap2);
	va_end(ap2);
	va_end(ap);
	/* The whole buffer, the byte past it included: nothing may be written beyond size. */
	r.ours.assign(a.data(), a.size());
	r.theirs.assign(b.data(), b.size());
	return r;
}

#define EXPECT_SAME(size, fmt, ...)                                                              \
	do {                                                                                     \
		const Both r_ = both(size, fmt, __VA_ARGS__);                                    \
		EXPECT_EQ(r_.ours_n, r_.theirs_n) << fmt;                                        \
		EXPECT_EQ(r_.ours, r_.theirs) << fmt;                                            \
	} while (0)

double with_bits(uint64_t bits)
{
	double d;
	std::memcpy(&d, &bits, sizeof d);
	return d;
}

TEST(TextFormat, EdgeValues)
{
	const double doubles[] = {0.0, -0.0, 1.0, -1.0, 0.5, 0.0000005, 0.0000015, 0.0000025, -0.0000005,
		2.5e-7, 1e-7, 999999.9999995, 51.501234, -0.124567, DBL_MAX, -DBL_MAX, DBL_MIN, -DBL_MIN,
		DBL_TRUE_MIN, -DBL_TRUE_MIN, with_bits(0x000fffffffffffffull), 1e300, 123456789012345678.0,
		std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
		std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
		with_bits(0x7ff0000000000001ull), with_bits(0xfff8000000000abcull), with_bits(0x7ff4000000000000ull)};
	for (double d : doubles)
		EXPECT_SAME(512, "%.6f", d);

	const long longs[] = {0, 1, -1, 7, -7, 42, -42, 99, -99, 100, -100, 999, -999, 1000, LONG_MAX, LONG_MIN,
		LONG_MIN + 1};
	for (long l : longs) {
		EXPECT_SAME(64, "%ld", l);
		EXPECT_SAME(64, "%03ld", l);
	}
	const int ints[] = {0, 1, -1, 10, -10, INT_MAX, INT_MIN};
	for (int i : ints)
		EXPECT_SAME(64, "%d", i);

	const std::string long_text(3000, 'x');
	EXPECT_SAME(4096, "%s", long_text.c_str());
	EXPECT_SAME(4096, "{\"value\":\"%s\"}", long_text.c_str());
	EXPECT_SAME(64, "%s", "");
	EXPECT_SAME(64, "%s|%s", "caf\xc3\xa9", "\xff\x01");
	EXPECT_SAME(64, "%%%s%%", "a");
	EXPECT_SAME(64, "no conversion at all%s", "");
	EXPECT_SAME(64, "%s", static_cast<const char *>(nullptr));
}

/* The classifier texts that zentrop writes, with generated values. */
TEST(TextFormat, GeneratedValues)
{
	std::mt19937_64 random(20240501);
	for (int i = 0; i < 200000; i++) {
		const uint64_t bits = random();
		/* Any bit pattern (subnormals, NaN payloads, infinities among them), and everyday positions. */
		const double any = with_bits(bits);
		const double position = static_cast<double>(static_cast<int64_t>(bits)) / 1e17;
		const auto l = static_cast<long>(random());
		const long small = static_cast<long>(random() % 2001) - 1000;
		const auto n = static_cast<int>(random());
		EXPECT_SAME(512, "%.6f", any);
		EXPECT_SAME(64, "{\"value\":\"%.6f\"}", position);
		EXPECT_SAME(96, "{\"value\":\"target\",\"inited_at\":\"%ld%03ld\",\"created\":\"%ld%03ld\"}", l, small,
			small, l % 1000);
		EXPECT_SAME(32, "%d %ld", n, l);
		if (HasFailure())
			FAIL() << "at value " << i << ", bits " << bits;
	}
}

/* A buffer too small for the text: the same prefix, the same length returned. */
TEST(TextFormat, CutText)
{
	const std::string long_text(3000, 'y');
	for (size_t size : {0, 1, 2, 3, 5, 8, 13, 21, 2999, 3000, 3001}) {
		EXPECT_SAME(size, "%s", long_text.c_str());
		EXPECT_SAME(size, "a%03ldb%.6fc%%d%d", -5L, -DBL_MAX, INT_MIN);
		EXPECT_SAME(size, "{\"value\":\"%.6f\"}", 51.501234);
		if (HasFailure())
			FAIL() << "buffer of " << size;
	}
}

/* Conversions it does not write itself go to vsnprintf, the arguments before them included. */
TEST(TextFormat, OtherConversions)
{
	EXPECT_SAME(64, "%s %x", "a", 255u);
	EXPECT_SAME(64, "%d %5d %-3d|", 1, 2, 3);
	EXPECT_SAME(64, "%.6f %g %e", 1.5, 1.5, 1.5);
	EXPECT_SAME(64, "%.3f %f", 1.23456, 2.5);
	EXPECT_SAME(64, "%lu %lld %zu", 1ul, -2ll, size_t{3});
	EXPECT_SAME(64, "%02ld %04ld %3ld", -5L, 5L, 5L);
	EXPECT_SAME(64, "%c%c", 'o', 'k');
	EXPECT_SAME(64, "%.2s", "abc");
	EXPECT_SAME(64, "%ld %l", 1L, 2L);
	EXPECT_SAME(64, "trailing %", 0);
}

} // namespace
