/*
 * Shared by the zentrop fuzz targets and their seed generator: the first
 * byte of a detections input and the detections of the seeds (the checks
 * every target shares are in fuzz_check.h); the encoder and the hand-built
 * device come from the tests' own helpers.
 *
 * Threads: libFuzzer's one thread.
 */
#ifndef TARQ_FUZZ_SUPPORT_H
#define TARQ_FUZZ_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

#include "fuzz_check.h"
#include "tests/support/zentrop_responses.h"

namespace fuzz {

using zentrop_test::Detection;
using zentrop_test::Device;
using zentrop_test::encode_response;

/* The "ASSOCIATED_DEVICES" values an input picks from (nullptr: no attribute). */
inline const char *const kAssociated[] = {
	nullptr,
	"[]",
	"[\"camera-1\", \"camera-2\"]",
	"{\"camera\": \"camera-1\"}",
	"not json",
	"[\"camera-1\", 7, null, {\"a\": 1}, \"cam\\\"era\"]",
	"[\"\"]",
	"",
};
inline constexpr size_t kAssociatedCount = sizeof kAssociated / sizeof kAssociated[0];

/*
 * The first byte of a detections input: bits 0-2 pick the attribute, bit 3
 * turns the device's verbose lines on, bits 4-5 pick the time mark.
 */
struct Selector {
	const char *associated;
	bool debug;
	struct timespec mark;
};
inline Selector select(uint8_t byte)
{
	static const struct timespec marks[] = {{0, 0}, {1714564800, 500}, {-1, 999999999}, {INT32_MAX, 0}};
	return {kAssociated[byte & 7], (byte & 8) != 0, marks[(byte >> 4) & 3]};
}

/* A detection of the seeds: last updated at the given time, started 30 s before, with a position. */
inline Detection detection(std::string id, std::string classification, int64_t seconds = 1714564800,
	int32_t nanos = 500)
{
	Detection d;
	d.id = std::move(id);
	d.classification = std::move(classification);
	d.seconds = seconds;
	d.nanos = nanos;
	d.start_seconds = seconds - 30;
	d.position = {51.501234, -0.124567};
	d.severity = 1;
	return d;
}

} // namespace fuzz

#endif /* TARQ_FUZZ_SUPPORT_H */
