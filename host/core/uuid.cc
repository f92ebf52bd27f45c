/*
 * UUIDs: version-1 UUIDs from a given time (see host/core/uuid.h for the layout).
 *
 * Any thread. The only shared state is the process's random node and the
 * clock-sequence counter, both atomics; making a UUID takes no lock and,
 * after the first one, no system call.
 */
#include "host/core/uuid.h"

#include <pthread.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "host/core/utils.h"
#include "tarq/logger.h"
#include "tarq/utils.h"

namespace tarq::uuid {
namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
// The timestamp field of a version-1 UUID is 60 bits wide; the other 4 bits of its 64 belong to
// the version number.
constexpr std::uint64_t kMaxTicks = (1ULL << 60) - 1;
/* Seconds from 1582-10-15 to the epoch; earlier times have no ticks. */
constexpr std::int64_t kGregorianToUnixSeconds = kGregorianToUnixTicks / kTicksPerSecond;

struct Origin {
	std::atomic<std::uint64_t> node{0};      /* 48 bits, multicast bit set */
	std::atomic<std::uint32_t> clock_seq{0}; /* low 14 bits are used */
};

// Both fields stay zero until origin() has run once, so code that makes a UUID reaches them
// through origin() and not directly.
Origin g_origin;
std::once_flag g_origin_once;

// Fills all len bytes whatever the kernel does. getrandom may return fewer bytes than asked or be
// interrupted, so the loop goes on from where it stopped; on any other failure the bytes already
// obtained are kept and only the rest come from the fallback mix.
void fill_random(void *buf, size_t len)
{
	auto *p = static_cast<unsigned char *>(buf);
	while (len > 0) {
		ssize_t n = getrandom(p, len, 0);
		if (n < 0 && errno == EINTR) {
			continue;
		}
		if (n <= 0) {
			break;
		}
		p += n;
		len -= static_cast<size_t>(n);
	}
	if (len == 0) {
		return;
	}
	/*
	 * No kernel randomness (very old kernel, seccomp): mix what differs
	 * between processes and moments so that two hosts still differ.
	 */
	timespec ts{};
	clock_gettime(CLOCK_REALTIME, &ts);
	std::uint64_t x = static_cast<std::uint64_t>(ts.tv_nsec) ^
		(static_cast<std::uint64_t>(ts.tv_sec) << 20) ^ (static_cast<std::uint64_t>(getpid()) << 40) ^
		reinterpret_cast<std::uintptr_t>(buf);
	for (; len > 0; --len) {
		x += 0x9e3779b97f4a7c15ULL; /* splitmix64 */
		std::uint64_t z = x;
		z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
		z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
		*p++ = static_cast<unsigned char>(z ^ (z >> 31));
	}
}

// Runs once from origin() and again as the fork handler in each child. It takes no lock, so a lock
// held by another thread at the moment of the fork cannot block it.
void reroll_origin()
{
	std::uint64_t node = 0;
	std::uint32_t seq = 0;
	fill_random(&node, sizeof node);
	fill_random(&seq, sizeof seq);
	/* The multicast bit is the least significant bit of the node's first byte. */
	node = (node & 0xffffffffffffULL) | (1ULL << 40);
	// Relaxed order is enough: neither value depends on the other, and call_once makes the first
	// stores visible to every thread that returns from origin().
	g_origin.node.store(node, std::memory_order_relaxed);
	g_origin.clock_seq.store(seq, std::memory_order_relaxed);
}

Origin &origin()
{
	std::call_once(g_origin_once, [] {
		reroll_origin();
		/* A forked child must not repeat its parent's UUIDs. */
		pthread_atfork(nullptr, nullptr, reroll_origin);
	});
	return g_origin;
}

bool is_dash_position(size_t i)
{
	return i == 8 || i == 13 || i == 18 || i == 23;
}

void write_text(const tarq_uuid &uuid, char *out)
{
	static constexpr char kHex[] = "0123456789abcdef";
	size_t o = 0;
	for (size_t i = 0; i < 16; ++i) {
		if (i == 4 || i == 6 || i == 8 || i == 10) {
			out[o++] = '-';
		}
		out[o++] = kHex[uuid.bytes[i] >> 4];
		out[o++] = kHex[uuid.bytes[i] & 0xf];
	}
	out[o] = '\0';
}

} // namespace

std::optional<tarq_uuid> make_time(const timeval &tv, std::string *error)
{
	if (tv.tv_usec < 0 || tv.tv_usec > 999'999) {
		if (error != nullptr) {
			*error = "microseconds " + std::to_string(tv.tv_usec) + " outside 0..999999";
		}
		return std::nullopt;
	}
	const std::int64_t sec = tv.tv_sec;
	// Whole seconds that fit, rounded down. The test below uses >= so that the last accepted
	// second still fits with 999999 microseconds added.
	constexpr std::int64_t kMaxSeconds =
		static_cast<std::int64_t>(kMaxTicks / kTicksPerSecond) - kGregorianToUnixSeconds;
	if (sec < -kGregorianToUnixSeconds || sec >= kMaxSeconds) {
		if (error != nullptr) {
			*error = "time " + std::to_string(sec) +
				" s is outside what a version-1 UUID can carry (1582-10-15 to 5236)";
		}
		return std::nullopt;
	}
	// The offset is added while the value is signed, and the range check has made the sum
	// non-negative, so the cast loses nothing for times before 1970.
	const std::uint64_t ticks =
		static_cast<std::uint64_t>(sec + kGregorianToUnixSeconds) * kTicksPerSecond +
		static_cast<std::uint64_t>(tv.tv_usec) * 10;

	Origin &o = origin();
	// The counter runs through all 32 bits and only the result is masked. 2^32 is a multiple of
	// 16384, so the sequence continues without a jump when the counter wraps.
	const std::uint32_t seq = o.clock_seq.fetch_add(1, std::memory_order_relaxed) & 0x3fff;
	const std::uint64_t node = o.node.load(std::memory_order_relaxed);

	tarq_uuid u{};
	// The low part of the timestamp comes first in the layout, so the bytes do not sort by time.
	// For 1970-01-01 the ticks are 0x01B21DD213814000, which gives 13814000-1dd2-11b2 as the first
	// three groups.
	const auto time_low = static_cast<std::uint32_t>(ticks);
	const auto time_mid = static_cast<std::uint16_t>(ticks >> 32);
	const auto time_hi = static_cast<std::uint16_t>((ticks >> 48) & 0x0fff);
	u.bytes[0] = static_cast<unsigned char>(time_low >> 24);
	u.bytes[1] = static_cast<unsigned char>(time_low >> 16);
	u.bytes[2] = static_cast<unsigned char>(time_low >> 8);
	u.bytes[3] = static_cast<unsigned char>(time_low);
	u.bytes[4] = static_cast<unsigned char>(time_mid >> 8);
	u.bytes[5] = static_cast<unsigned char>(time_mid);
	u.bytes[6] = static_cast<unsigned char>(0x10 | (time_hi >> 8)); /* version 1 */
	u.bytes[7] = static_cast<unsigned char>(time_hi);
	u.bytes[8] = static_cast<unsigned char>(0x80 | (seq >> 8)); /* variant 10 */
	u.bytes[9] = static_cast<unsigned char>(seq);
	for (int i = 0; i < 6; ++i) {
		u.bytes[10 + i] = static_cast<unsigned char>(node >> (40 - 8 * i));
	}
	return u;
}

std::optional<timeval> time_of(const tarq_uuid &u)
{
	if (version_of(u) != 1 || !is_rfc4122(u)) {
		return std::nullopt;
	}
	// Reverses the byte layout of make_time; the mask on byte 6 drops the version.
	const std::uint64_t ticks = (static_cast<std::uint64_t>(u.bytes[6] & 0x0f) << 56) |
		(static_cast<std::uint64_t>(u.bytes[7]) << 48) |
		(static_cast<std::uint64_t>(u.bytes[4]) << 40) |
		(static_cast<std::uint64_t>(u.bytes[5]) << 32) |
		(static_cast<std::uint64_t>(u.bytes[0]) << 24) |
		(static_cast<std::uint64_t>(u.bytes[1]) << 16) |
		(static_cast<std::uint64_t>(u.bytes[2]) << 8) | u.bytes[3];
	/* Before the epoch the division must round down so that tv_usec stays in range. */
	const std::int64_t unix_ticks =
		static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(kGregorianToUnixTicks);
	// Division truncates toward zero: -10 ticks give sec 0 and rem -10, which the correction turns
	// into -1 s and 9999990 ticks, so 999999 microseconds.
	std::int64_t sec = unix_ticks / kTicksPerSecond;
	std::int64_t rem = unix_ticks % kTicksPerSecond;
	if (rem < 0) {
		rem += kTicksPerSecond;
		--sec;
	}
	timeval tv{};
	tv.tv_sec = static_cast<time_t>(sec);
	// A UUID made elsewhere may carry single ticks; those below a microsecond are dropped.
	tv.tv_usec = static_cast<suseconds_t>(rem / 10);
	return tv;
}

std::string to_string(const tarq_uuid &uuid)
{
	char text[TARQ_UUID_STR_LEN];
	write_text(uuid, text);
	return text;
}

std::optional<tarq_uuid> parse(std::string_view text)
{
	// The exact length also keeps text[i + 1] below in range.
	if (text.size() != TARQ_UUID_STR_LEN - 1) {
		return std::nullopt;
	}
	tarq_uuid u{};
	size_t byte = 0;
	for (size_t i = 0; i < text.size();) {
		if (is_dash_position(i)) {
			if (text[i] != '-') {
				return std::nullopt;
			}
			++i;
			continue;
		}
		// Every group between dashes has an even number of digits, so a pair never straddles a
		// dash position; a dash elsewhere fails as a digit.
		const int hi = utils::hex_digit(text[i]);
		const int lo = utils::hex_digit(text[i + 1]);
		if (hi < 0 || lo < 0) {
			return std::nullopt;
		}
		u.bytes[byte++] = static_cast<unsigned char>(hi << 4 | lo);
		i += 2;
	}
	return u;
}

} // namespace tarq::uuid

extern "C" {

// A null tv means the current time. Null is returned, after logging, when the time cannot be
// carried, and also when the allocation fails.
struct tarq_uuid *tarq_uuid_generate_time(const struct timeval *tv)
{
	timeval now{};
	if (tv == nullptr) {
		gettimeofday(&now, nullptr);
		tv = &now;
	}
	std::string error;
	const auto uuid = tarq::uuid::make_time(*tv, &error);
	if (!uuid) {
		tarq_log_error("Cannot make a time-based UUID: %s\n", error.c_str());
		return nullptr;
	}
	auto *out = static_cast<tarq_uuid *>(__tarq_calloc(1, sizeof(tarq_uuid), TARQ_LOG_POS));
	if (out != nullptr) {
		*out = *uuid;
	}
	return out;
}

// On -1, *tv is left as it was.
int tarq_uuid_get_time(const struct tarq_uuid *uuid, struct timeval *tv)
{
	if (uuid == nullptr || tv == nullptr) {
		return -1;
	}
	const auto t = tarq::uuid::time_of(*uuid);
	if (!t) {
		return -1;
	}
	*tv = *t;
	return 0;
}

char *tarq_uuid_to_str(const struct tarq_uuid *uuid, char *buf, size_t size)
{
	// The size must cover the 36 characters and the terminating NUL, since write_text does no
	// bounds check; a short buffer is refused untouched, not filled with truncated text.
	if (uuid == nullptr || buf == nullptr || size < TARQ_UUID_STR_LEN) {
		return nullptr;
	}
	tarq::uuid::write_text(*uuid, buf);
	return buf;
}

} /* extern "C" */
