/*
 * Limited to full range for JPEG snapshots: luma 16..235 and chroma 16..240
 * (centred on 128) stretched to 0..255, rounded half away from the centre,
 * one row of one plane at a time.
 *
 * Each variant gives the same bytes for every sample; they differ only in the
 * instructions they use. The fastest one this machine runs is chosen at its
 * first use, from a plain call after main has started (no ifunc: a resolver
 * runs before the sanitizers' runtimes are up). Any thread may call these.
 */
#ifndef TARQ_HOST_RANGE_EXPANSION_H
#define TARQ_HOST_RANGE_EXPANSION_H

#include <cstdint>
#include <vector>

namespace tarq::snapshot {

struct RangeExpansion {
	const char *name;
	/* count samples of src into dst; the two do not overlap. */
	void (*luma)(const std::uint8_t *src, std::uint8_t *dst, int count);
	void (*chroma)(const std::uint8_t *src, std::uint8_t *dst, int count);
};

/* The fastest variant this machine runs. */
const RangeExpansion &range_expansion();

/* Every variant this machine runs, the portable one first (for the tests and benchmarks). */
std::vector<RangeExpansion> range_expansions();

} // namespace tarq::snapshot

#endif /* TARQ_HOST_RANGE_EXPANSION_H */
