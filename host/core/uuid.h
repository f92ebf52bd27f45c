/*
 * UUIDs, the host side: RFC 4122 version-1 UUIDs built from a given time.
 *
 * tarq_uuid_generate_time (include/tarq/uuid.h) is the module-facing form; it
 * allocates. The functions here work on values and serve the host and its
 * tests. All of them are safe on any thread.
 *
 * Layout of what we make: the 60-bit timestamp counts 100-ns ticks since
 * 1582-10-15 00:00 UTC and is the given time exactly (microseconds times ten,
 * so the lowest decimal digit of the ticks is always 0). The node is 47 random
 * bits with the multicast bit set (RFC 4122 4.5: a random node never collides
 * with a real IEEE 802 address), chosen once per process and again in a
 * forked child. The 14-bit clock sequence starts at a random value and steps
 * by one per UUID, so a process makes 16384 distinct UUIDs for one microsecond
 * before any repeats.
 */
#ifndef TARQ_HOST_UUID_H
#define TARQ_HOST_UUID_H

#include <sys/time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarq/uuid.h"

namespace tarq::uuid {

/* 100-ns ticks from 1582-10-15 00:00 UTC to 1970-01-01 00:00 UTC. */
inline constexpr std::uint64_t kGregorianToUnixTicks = 0x01B21DD213814000ULL;

/*
 * A version-1 UUID carrying tv, or nullopt when tv_usec is outside
 * [0, 999999] or the time does not fit 60 bits of ticks since 1582-10-15
 * (error, when given, says which).
 */
std::optional<tarq_uuid> make_time(const timeval &tv, std::string *error = nullptr);

/*
 * The time a version-1 UUID carries, to the microsecond; nullopt for any other
 * version or variant.
 */
std::optional<timeval> time_of(const tarq_uuid &uuid);

/* The 36-character lower-case text form. */
std::string to_string(const tarq_uuid &uuid);

/* The UUID written as text (either case, 36 characters with dashes), or nullopt. */
std::optional<tarq_uuid> parse(std::string_view text);

inline int version_of(const tarq_uuid &uuid)
{
	return uuid.bytes[6] >> 4;
}
/* True for the RFC 4122 variant (bits 10 at the top of byte 8). */
inline bool is_rfc4122(const tarq_uuid &uuid)
{
	return (uuid.bytes[8] & 0xc0) == 0x80;
}

} // namespace tarq::uuid

#endif /* TARQ_HOST_UUID_H */
