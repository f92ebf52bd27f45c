/*
 * The benchmarks' shared 1080p clip: 30 s of H.264 (GOP 25, no B-frames)
 * made once per program with the ffmpeg program and read back as host frames
 * that share its payloads, and a reading of a CPU clock in milliseconds.
 *
 * Threads: the benchmark's own.
 */
#ifndef TARQ_BENCH_CLIP_H
#define TARQ_BENCH_CLIP_H

#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/frame.h"
#include "tests/support/clips.h"

namespace bench {

using Frames = std::vector<tarq::obj2::Ref<tarq_frame>>;

/* The clip's frames, read once per program; who names the program in an error. */
inline Frames &hd_clip(const char *who)
{
	static tarq::test::TempDir dir("tarq-bench-clip");
	static Frames frames = [who] {
		tarq::test::ClipRecipe recipe;
		recipe.codec = "h264";
		recipe.width = 1920;
		recipe.height = 1080;
		recipe.seconds = 30;
		recipe.gop = 25;
		std::string error;
		const std::string path = tarq::test::make_clip(dir, "h264-1080p", recipe, &error);
		if (path.empty()) {
			std::fprintf(stderr, "%s: %s\n", who, error.c_str());
		}
		return path.empty() ? Frames{} : tarq::test::read_frames(path);
	}();
	return frames;
}

/* clock (CLOCK_MONOTONIC, CLOCK_THREAD_CPUTIME_ID, ...) in milliseconds. */
inline double clock_ms(clockid_t clock)
{
	timespec ts{};
	clock_gettime(clock, &ts);
	return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

} // namespace bench

#endif /* TARQ_BENCH_CLIP_H */
