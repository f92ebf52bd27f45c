/*
 * The host's video decoder against the work no decoder can avoid.
 *
 * BM_H264Full decodes a 30 s 1080p H.264 clip (GOP 25, no B-frames) made
 * with the ffmpeg program, two ways on the same packets and the same
 * threading (slice threads): the bare libavcodec send/receive loop ("raw"), and
 * tarq_video_decoder_decode at FULL with the picture dropped as downstream
 * drops it ("host"). Passes alternate, so a load that comes and goes touches
 * both, and the fastest pass of each is kept. BM_H264KeyRate sets the CPU
 * time of a KEY_1FPS pass against a FULL pass. BM_HevcSliceThreads sets the
 * wall time of the host's decoder on an 8 s 1080p HEVC clip (x265 codes its
 * rows for parallel decoding) against the bare loop with one thread: what
 * the slice threads give a stream that one core decodes too slowly.
 *
 * Threads: the benchmark's own thread decodes, with libavcodec's slice
 * threads.
 */
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "host/media/frame.h"
#include "host/media/libav_decoder.h"
#include "host/media/video_decoder.h"
#include "tests/support/clips.h"

#include "bench_clip.h"
#include "bench_support.h"

namespace {

using bench::Frames;

/* The clip's frames, read once per program. */
const Frames &clip()
{
	return bench::hd_clip("video_decoder_bench");
}

double now(clockid_t clock)
{
	return bench::clock_ms(clock);
}

int raw_pass(const Frames &frames)
{
	return bench::bare_decode_pass(frames);
}

/* One pass through the host's decoder; the number of pictures, or -1. */
int host_pass(const Frames &frames, tarq_decoder_rate rate, tarq_codec codec = TARQ_CODEC_H264)
{
	tarq_video_decoder *decoder = tarq_video_decoder_create("bench", codec, rate, 0, 0);
	int pictures = decoder ? 0 : -1;
	for (size_t i = 0; pictures >= 0 && i < frames.size(); ++i) {
		tarq_frame *frame = frames[i].get();
		const int ret = tarq_video_decoder_decode(decoder, frame);
		if (ret < 0 && ret != -11) {
			pictures = -1;
			break;
		}
		if (auto *p = static_cast<AVFrame *>(
			    tarq_frame_get_data(frame, TARQ_FRAMEDATA_DECODED, nullptr))) {
			++pictures;
			tarq_frame_set_data(frame, TARQ_FRAMEDATA_DECODED, nullptr, 0, nullptr);
			av_frame_free(&p);
		}
	}
	tarq_video_decoder_destroy(&decoder);
	return pictures;
}

void BM_H264Full(benchmark::State &state)
{
	const Frames &frames = clip();
	if (frames.empty()) {
		state.SkipWithError("no clip");
		return;
	}
	double raw = std::numeric_limits<double>::max();
	double host = raw;
	int raw_pictures = 0;
	int host_pictures = 0;
	for (auto _ : state) {
		double start = now(CLOCK_MONOTONIC);
		raw_pictures = raw_pass(frames);
		raw = std::min(raw, now(CLOCK_MONOTONIC) - start);
		start = now(CLOCK_MONOTONIC);
		host_pictures = host_pass(frames, TARQ_DECODER_RATE_FULL);
		host = std::min(host, now(CLOCK_MONOTONIC) - start);
	}
	if (raw_pictures != static_cast<int>(frames.size()) || host_pictures != raw_pictures) {
		state.SkipWithError("a pass lost pictures");
		return;
	}
	state.counters["raw_ms"] = raw;
	state.counters["host_ms"] = host;
	state.counters["frames"] = static_cast<double>(frames.size());
}
BENCHMARK(BM_H264Full)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_H264KeyRate(benchmark::State &state)
{
	const Frames &frames = clip();
	if (frames.empty()) {
		state.SkipWithError("no clip");
		return;
	}
	double full = std::numeric_limits<double>::max();
	double key = full;
	int key_pictures = 0;
	for (auto _ : state) {
		double start = now(CLOCK_THREAD_CPUTIME_ID);
		host_pass(frames, TARQ_DECODER_RATE_FULL);
		full = std::min(full, now(CLOCK_THREAD_CPUTIME_ID) - start);
		start = now(CLOCK_THREAD_CPUTIME_ID);
		key_pictures = host_pass(frames, TARQ_DECODER_RATE_KEY_1FPS);
		key = std::min(key, now(CLOCK_THREAD_CPUTIME_ID) - start);
	}
	if (key_pictures != 30) {
		state.SkipWithError("KEY_1FPS did not give one picture per second");
		return;
	}
	state.counters["full_cpu_ms"] = full;
	state.counters["key_cpu_ms"] = key;
}
BENCHMARK(BM_H264KeyRate)->Iterations(3)->Unit(benchmark::kMillisecond);

/* 8 s of 1080p HEVC, made once per program if a benchmark asks; cleared before the leak check. */
Frames hevc_frames;

const Frames &hevc_clip()
{
	static tarq::test::TempDir dir("tarq-bench-hevc");
	static const bool made = [] {
		tarq::test::ClipRecipe recipe;
		recipe.codec = "hevc";
		recipe.width = 1920;
		recipe.height = 1080;
		recipe.seconds = 8;
		recipe.gop = 25;
		std::string error;
		const std::string path = tarq::test::make_clip(dir, "hevc-1080p", recipe, &error);
		if (path.empty()) {
			std::fprintf(stderr, "video_decoder_bench: %s\n", error.c_str());
			return false;
		}
		hevc_frames = tarq::test::read_frames(path);
		return true;
	}();
	(void)made;
	return hevc_frames;
}

void BM_HevcSliceThreads(benchmark::State &state)
{
	const Frames &frames = hevc_clip();
	if (frames.empty()) {
		state.SkipWithError("no clip");
		return;
	}
	double one = std::numeric_limits<double>::max();
	double host = one;
	int one_pictures = 0;
	int host_pictures = 0;
	for (auto _ : state) {
		double start = now(CLOCK_MONOTONIC);
		one_pictures = bench::bare_decode_pass(frames, AV_CODEC_ID_HEVC, true);
		one = std::min(one, now(CLOCK_MONOTONIC) - start);
		start = now(CLOCK_MONOTONIC);
		host_pictures = host_pass(frames, TARQ_DECODER_RATE_FULL, TARQ_CODEC_HEVC);
		host = std::min(host, now(CLOCK_MONOTONIC) - start);
	}
	if (one_pictures != static_cast<int>(frames.size()) || host_pictures != one_pictures) {
		state.SkipWithError("a pass lost pictures");
		return;
	}
	state.counters["one_thread_ms"] = one;
	state.counters["host_ms"] = host;
	state.counters["threads"] = tarq::video::slice_threads(avcodec_find_decoder(AV_CODEC_ID_HEVC));
}
BENCHMARK(BM_HevcSliceThreads)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	const_cast<Frames &>(clip()).clear();
	hevc_frames.clear();
	return bench::exit_status("video_decoder_bench");
}
