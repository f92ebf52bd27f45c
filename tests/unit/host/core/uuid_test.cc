// UUIDs: layout bits, the time round trip, the text form and uniqueness.
// libuuid reads our UUIDs back as an independent check of the layout.
#include "host/core/uuid.h"

#include <gtest/gtest.h>
#include <uuid/uuid.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/core/logger.h"
#include "tarq/utils.h"

namespace {

using tarq::uuid::kGregorianToUnixTicks;

// A tick is 100 ns, so 10,000,000 make a second. The offset 0x01B21DD213814000 divided by that is
// 12219292800 seconds, and the start of the Gregorian calendar lies that far before the epoch.
constexpr long long kFirstGregorianSecond = -static_cast<long long>(kGregorianToUnixTicks / 10'000'000);
// The last second whose every microsecond fits 60 bits of ticks.
constexpr long long kLastSecond =
	static_cast<long long>(((1ULL << 60) - 1) / 10'000'000) - 1 + kFirstGregorianSecond;

// Owns one UUID and frees it at the end of the scope, also when an ASSERT returns early. A copy
// would free the same pointer twice, so pass p around instead.
struct UuidPtr {
	tarq_uuid *p;
	~UuidPtr() { tarq_free(p); }
};

struct TimeCase {
	const char *name;
	long long sec;
	long usec;
};

// Microseconds count forward from sec even before the epoch: {-1, 999'999} is one microsecond
// before it, {-1, 0} a whole second.
const TimeCase kTimes[] = {
	{"epoch", 0, 0},
	{"last microsecond of the epoch second", 0, 999'999},
	{"first microsecond", 0, 1},
	{"5000 microseconds", 1'700'000'000, 5'000},
	{"a recent time", 1'766'400'000, 123'456},
	{"last microsecond before the epoch", -1, 999'999},
	{"a second before the epoch", -1, 0},
	{"first tick of the Gregorian calendar", kFirstGregorianSecond, 0},
	{"last microsecond that fits", kLastSecond, 999'999},
};

// Does no range check, so the refusal test can also build times with invalid microseconds.
timeval tv_of(long long sec, long usec)
{
	timeval tv{};
	tv.tv_sec = static_cast<time_t>(sec);
	tv.tv_usec = static_cast<suseconds_t>(usec);
	return tv;
}

TEST(Uuid, CarriesItsTimeExactlyWithVersionOneBits)
{
	for (const TimeCase &c : kTimes) {
		const timeval tv = tv_of(c.sec, c.usec);
		UuidPtr u{tarq_uuid_generate_time(&tv)};
		ASSERT_NE(u.p, nullptr) << c.name;
		EXPECT_EQ(tarq::uuid::version_of(*u.p), 1) << c.name;
		EXPECT_TRUE(tarq::uuid::is_rfc4122(*u.p)) << c.name;
		EXPECT_EQ(u.p->bytes[10] & 0x01, 0x01) << c.name << ": a random node has the multicast bit";

		// Starts at a value no case uses, so a call that returns 0 without filling it in cannot
		// pass.
		timeval back{-7, -7};
		ASSERT_EQ(tarq_uuid_get_time(u.p, &back), 0) << c.name;
		EXPECT_EQ(back.tv_sec, tv.tv_sec) << c.name;
		EXPECT_EQ(back.tv_usec, tv.tv_usec) << c.name;

		// The comparison with libuuid covers times from the epoch up to 2^31 - 1 seconds; the
		// cases outside that range rest on our own round trip alone.
		if (c.sec >= 0 && c.sec < (1LL << 31)) {
			uuid_t theirs;
			char text[TARQ_UUID_STR_LEN];
			// Going through the text form checks the byte order of the text as well as the fields;
			// uuid_parse returns 0 on success.
			ASSERT_EQ(uuid_parse(tarq_uuid_to_str(u.p, text, sizeof text), theirs), 0) << c.name;
			EXPECT_EQ(uuid_type(theirs), UUID_TYPE_DCE_TIME) << c.name;
			EXPECT_EQ(uuid_variant(theirs), UUID_VARIANT_DCE) << c.name;
			timeval libuuid_tv{};
			EXPECT_EQ(uuid_time(theirs, &libuuid_tv), tv.tv_sec) << c.name;
			EXPECT_EQ(libuuid_tv.tv_usec, tv.tv_usec) << c.name;
		}
	}
}

TEST(Uuid, TimeFieldsSitWhereRfc4122PutsThem)
{
	// At the epoch the ticks are 0x01B21DD213814000: time_low 13814000,
	// time_mid 1dd2, version 1 with time_hi 1b2.
	const timeval epoch{};
	UuidPtr u{tarq_uuid_generate_time(&epoch)};
	ASSERT_NE(u.p, nullptr);
	char text[TARQ_UUID_STR_LEN];
	ASSERT_EQ(tarq_uuid_to_str(u.p, text, sizeof text), text);
	// The first 19 characters are the three time groups with their dashes (8+1+4+1+4+1). The rest,
	// clock sequence and node, is not fixed by the time and is left out.
	EXPECT_EQ(std::string(text).substr(0, 19), "13814000-1dd2-11b2-");
}

TEST(Uuid, RefusesTimesItCannotCarry)
{
	const TimeCase bad[] = {
		{"negative microseconds", 10, -1},
		{"a million microseconds", 10, 1'000'000},
		{"before the Gregorian calendar", kFirstGregorianSecond - 1, 999'999},
		{"past 60 bits of ticks", kLastSecond + 1, 0},
	};
	for (const TimeCase &c : bad) {
		// A new capture for each case, so a message logged for an earlier one cannot satisfy the
		// check.
		tarq::log::Capture log;
		const timeval tv = tv_of(c.sec, c.usec);
		EXPECT_EQ(tarq_uuid_generate_time(&tv), nullptr) << c.name;
		EXPECT_TRUE(log.contains("Cannot make a time-based UUID")) << c.name;
	}
}

TEST(Uuid, NullTimeMeansNow)
{
	timeval before{}, after{}, carried{};
	// The two clock readings bracket the call. Equal times pass, since all three may fall in the
	// same microsecond.
	gettimeofday(&before, nullptr);
	UuidPtr u{tarq_uuid_generate_time(nullptr)};
	gettimeofday(&after, nullptr);
	ASSERT_NE(u.p, nullptr);
	ASSERT_EQ(tarq_uuid_get_time(u.p, &carried), 0);
	EXPECT_FALSE(timercmp(&carried, &before, <));
	EXPECT_FALSE(timercmp(&carried, &after, >));
}

TEST(Uuid, GetTimeRefusesOtherKindsAndNulls)
{
	tarq_uuid random_v4{};
	std::memset(random_v4.bytes, 0xab, sizeof random_v4.bytes);
	// The high four bits of byte 6 are the version, here 4. Byte 8 as 0x9b starts with bits 10,
	// the RFC 4122 variant, so the version is the one reason to refuse this UUID.
	random_v4.bytes[6] = 0x4b;
	random_v4.bytes[8] = 0x9b;
	tarq_uuid wrong_variant = *tarq::uuid::make_time(tv_of(1, 2));
	// Clears the top two bits of byte 8 and sets both, where RFC 4122 has 10. The version stays 1,
	// so this UUID must be refused for its variant.
	wrong_variant.bytes[8] = static_cast<unsigned char>((wrong_variant.bytes[8] & 0x3f) | 0xc0);
	timeval tv{};
	EXPECT_EQ(tarq_uuid_get_time(&random_v4, &tv), -1) << "version 4";
	EXPECT_EQ(tarq_uuid_get_time(&wrong_variant, &tv), -1) << "Microsoft variant";
	EXPECT_EQ(tarq_uuid_get_time(nullptr, &tv), -1) << "no uuid";
	EXPECT_EQ(tarq_uuid_get_time(&random_v4, nullptr), -1) << "no timeval";
}

TEST(Uuid, TextFormIsLowerCaseWithDashesAndReadsBack)
{
	const tarq_uuid u = *tarq::uuid::make_time(tv_of(1'766'400'000, 999'999));
	char text[40];
	// With the buffer full of 'x', a length of 36 shows that the call wrote the terminator itself.
	std::memset(text, 'x', sizeof text);
	ASSERT_EQ(tarq_uuid_to_str(&u, text, sizeof text), text);
	ASSERT_EQ(std::strlen(text), 36u);
	for (size_t i = 0; i < 36; ++i) {
		// The groups are 8, 4, 4, 4 and 12 digits long, which puts the dashes at 8, 13, 18 and 23.
		if (i == 8 || i == 13 || i == 18 || i == 23) {
			EXPECT_EQ(text[i], '-') << "position " << i;
		} else {
			EXPECT_TRUE(std::strchr("0123456789abcdef", text[i]))
				<< "position " << i << ": " << text;
		}
	}
	EXPECT_EQ(tarq::uuid::to_string(u), text);
	const auto parsed = tarq::uuid::parse(text);
	ASSERT_TRUE(parsed);
	EXPECT_EQ(std::memcmp(parsed->bytes, u.bytes, 16), 0);

	char exact[TARQ_UUID_STR_LEN];
	EXPECT_EQ(tarq_uuid_to_str(&u, exact, sizeof exact), exact) << "37 bytes are enough";
	// One byte short: there is room for the 36 characters but not the terminator. The call must
	// refuse before writing anything, which the old content shows.
	char short_buf[TARQ_UUID_STR_LEN - 1] = "untouched";
	EXPECT_EQ(tarq_uuid_to_str(&u, short_buf, sizeof short_buf), nullptr) << "36 bytes are not";
	EXPECT_STREQ(short_buf, "untouched");
	EXPECT_EQ(tarq_uuid_to_str(nullptr, exact, sizeof exact), nullptr);
	EXPECT_EQ(tarq_uuid_to_str(&u, nullptr, 40), nullptr);

	// Empty, one digit short, another character in place of a dash, and a last digit that is not
	// hexadecimal.
	for (const char *bad : {"", "13814000-1dd2-11b2-8000-00000000000",
		     "13814000x1dd2-11b2-8000-000000000000", "13814000-1dd2-11b2-8000-00000000000g"}) {
		EXPECT_FALSE(tarq::uuid::parse(bad)) << "'" << bad << "'";
	}
}

TEST(Uuid, ManyThreadsInOneMicrosecondMakeDistinctUuids)
{
	// Up to 16384 UUIDs per microsecond are distinct by construction; stay below.
	constexpr int kThreads = 4;
	// 4 * 4000 is 16000, under the limit of 16384 even if every call fell in one microsecond.
	constexpr int kEach = 4000;
	const timeval same = tv_of(1'766'400'000, 42);
	// Sized before the threads start, and each thread appends to its own list, so no lock is
	// needed.
	std::vector<std::vector<std::string>> made(kThreads);
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; ++t) {
		threads.emplace_back([&, t] {
			for (int i = 0; i < kEach; ++i) {
				// Odd rounds use the shared fixed time and even rounds the clock, so both ways of
				// making a UUID run against each other.
				UuidPtr u{tarq_uuid_generate_time(i % 2 ? &same : nullptr)};
				if (u.p != nullptr) {
					made[t].push_back(tarq::uuid::to_string(*u.p));
				}
			}
		});
	}
	for (auto &t : threads) {
		t.join();
	}
	std::set<std::string> distinct;
	for (const auto &list : made) {
		// A failed call adds nothing to its list, so it shows up here as a short list and not as a
		// duplicate.
		EXPECT_EQ(list.size(), static_cast<size_t>(kEach));
		distinct.insert(list.begin(), list.end());
	}
	EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach));
}

} // namespace
