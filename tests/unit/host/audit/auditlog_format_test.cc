// The audit entries' formatter against vsnprintf: the same text and the same
// length, for every room size, on generated values of every kind the entries
// use (and formats it must leave to vsnprintf).
#include "host/audit/auditlog_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using tarq::auditlog::format_text;

struct Result {
	int length;
	std::string text;
	bool operator==(const Result &) const = default;
};

// Both formatters into a buffer of room bytes (beyond it, a guard that neither may touch).
Result ours(std::size_t room, const char *fmt, ...)
{
	std::vector<char> buffer(room + 8, '#');
	va_list ap;
	va_start(ap, fmt);
	const int n = format_text(buffer.data(), room, fmt, ap);
	va_end(ap);
	return {n, std::string(buffer.data(), buffer.size())};
}

Result theirs(std::size_t room, const char *fmt, ...)
{
	std::vector<char> buffer(room + 8, '#');
	va_list ap;
	va_start(ap, fmt);
	const int n = std::vsnprintf(buffer.data(), room, fmt, ap);
	va_end(ap);
	return {n, std::string(buffer.data(), buffer.size())};
}

// Rooms: none, one byte, cut short in the middle, exact, plenty.
std::vector<std::size_t> rooms_for(int length)
{
	const auto n = static_cast<std::size_t>(std::max(length, 0));
	return {0, 1, n / 2 + 1, n, n + 1, n + 64};
}

// How a failure names its value: doubles by their bits, so that NaN payloads show.
std::string describe(double v)
{
	return "bits " + std::to_string(std::bit_cast<std::uint64_t>(v));
}
std::string describe(long v)
{
	return std::to_string(v);
}
std::string describe(int v)
{
	return std::to_string(v);
}
std::string describe(const char *v)
{
	return v ? "'" + std::string(v).substr(0, 40) + "'" : "null";
}

// True when both agree; a failure names the case.
template <typename T>
bool expect_same(const char *fmt, T value, const char *name = "")
{
	const int length = theirs(0, fmt, value).length;
	for (const std::size_t room : rooms_for(length)) {
		const Result want = theirs(room, fmt, value);
		const Result got = ours(room, fmt, value);
		if (got != want) {
			ADD_FAILURE() << name << " " << fmt << " of " << describe(value) << " with room "
				      << room << ": got " << got.length << " '" << got.text << "', want "
				      << want.length << " '" << want.text << "'";
			return false;
		}
	}
	return true;
}

double from_bits(std::uint64_t bits)
{
	double d;
	std::memcpy(&d, &bits, sizeof d);
	return d;
}

TEST(AuditFormat, DoublesAsVsnprintfMakesThem)
{
	std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.5, 51.501234, -0.124567, 179.9999995,
		-179.9999995, 0.0000005, 0.0000015, 1e-7, 9.9999995, 1e15, 1e22, 1e300, DBL_MAX, -DBL_MAX,
		DBL_MIN, -DBL_MIN, std::numeric_limits<double>::denorm_min(),
		-std::numeric_limits<double>::denorm_min(), from_bits(0x000fffffffffffffull),
		from_bits(0x8000000000000001ull), std::numeric_limits<double>::infinity(),
		-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
		-std::numeric_limits<double>::quiet_NaN(), from_bits(0x7ff0000000000001ull),
		from_bits(0x7ff8dead0000beefull), from_bits(0xfff4000000000123ull)};
	// Ties at the sixth decimal that are exact in binary: k / 2^7 .. k / 2^20.
	for (int shift = 7; shift <= 20; ++shift)
		for (int k = 1; k < 64; k += 2)
			values.push_back(static_cast<double>(k) / static_cast<double>(1 << shift));
	std::mt19937_64 random(20261224);
	std::uniform_real_distribution<double> degrees(-180.0, 180.0);
	for (int i = 0; i < 10000; ++i)
		values.push_back(from_bits(random())); // every exponent, NaN payloads and subnormals too
	for (int i = 0; i < 50000; ++i) {
		const double d = degrees(random);
		values.push_back(d);
		values.push_back(std::nextafter(std::round(d * 1e6) / 1e6 + 5e-7, 0.0));
	}
	int failures = 0;
	for (const char *fmt : {"{\"value\":\"%.6f\"}", "%.6f"})
		for (const double v : values)
			if (!expect_same(fmt, v) && ++failures == 10)
				return;
}

TEST(AuditFormat, IntegersAsVsnprintfMakeThem)
{
	std::vector<long> longs = {0, 1, -1, 9, -9, 10, -10, 99, -99, 100, -100, 999, -999, 1000, LONG_MIN,
		LONG_MAX, LONG_MIN + 1, INT_MIN, INT_MAX, 1766400000L};
	std::mt19937_64 random(81);
	for (int i = 0; i < 20000; ++i) {
		longs.push_back(static_cast<long>(random()));
		longs.push_back(static_cast<long>(random() % 2000) - 1000);
	}
	int failures = 0;
	for (const long v : longs) {
		for (const char *fmt : {"%ld", "%03ld", "x%03ldy"})
			failures += !expect_same(fmt, v);
		failures += !expect_same("%d", static_cast<int>(v));
		if (failures >= 10)
			return;
	}
	// Two arguments in one format, as a sensor's GEO-target has them.
	for (const long v : {0L, 7L, -7L, 999L, LONG_MIN}) {
		const char *fmt = "{\"inited_at\":\"%ld%03ld\",\"created\":\"%ld%03ld\"}";
		const Result want = theirs(256, fmt, 1766400000L, v, v, 5L);
		EXPECT_EQ(ours(256, fmt, 1766400000L, v, v, 5L), want) << v;
	}
}

TEST(AuditFormat, TextsPercentsAndOtherFormatsAsVsnprintfMakesThem)
{
	const std::string long_text(3000, 'x');
	const std::string utf8 = "Ölfeld \xe2\x80\x94 Süd";
	struct Case {
		const char *name;
		const char *fmt;
		const char *arg;
	};
	const Case cases[] = {
		{"a 3000-character %s", "{\"value\":\"%s\"}", long_text.c_str()},
		{"an empty %s", "[%s]", ""},
		{"a null %s", "%s", nullptr},
		{"UTF-8", "%s", utf8.c_str()},
		{"%% around", "100%% %s %%", "sure"},
		{"no conversion", "plain", "unused"},
		{"a width: vsnprintf's", "%10s|", "right"},
		{"a precision: vsnprintf's", "%.3s|", "abcdef"},
		{"a lone % at the end: vsnprintf's", "%s 50%", "half"},
	};
	for (const Case &c : cases)
		expect_same(c.fmt, c.arg, c.name);
	for (const char *fmt : {"%x", "%5d", "%-d", "%u", "%c"})
		expect_same(fmt, 42, "vsnprintf's");
	for (const char *fmt : {"%e", "%g", "%.2f", "%f", "%10.6f"})
		expect_same(fmt, 1.5, "vsnprintf's");
}

} // namespace
