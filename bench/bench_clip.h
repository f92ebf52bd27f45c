/*
 * The benchmarks' shared 1080p clip: 30 s of H.264 (GOP 25, no B-frames)
 * made once per program with the ffmpeg program and read back as host frames
 * that share its payloads, the bare libavcodec loop over them, and a
 * reading of a CPU clock in milliseconds.
 *
 * Threads: the benchmark's own.
 */
#ifndef TARQ_BENCH_CLIP_H
#define TARQ_BENCH_CLIP_H

#include <time.h>

#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "host/media/frame.h"
#include "host/media/libav_decoder.h"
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

/*
 * One pass of the bare libavcodec loop over frames, with the host decoder's
 * threading (slice threads, no frame threads) unless one_thread: the baseline
 * of the decoder and pipeline rows. The number of pictures, or -1.
 */
inline int bare_decode_pass(const Frames &frames, AVCodecID id = AV_CODEC_ID_H264, bool one_thread = false)
{
	const AVCodec *codec = avcodec_find_decoder(id);
	AVCodecContext *ctx = avcodec_alloc_context3(codec);
	ctx->thread_count = one_thread ? 1 : tarq::video::slice_threads(codec);
	ctx->thread_type = FF_THREAD_SLICE;
	AVFrame *picture = av_frame_alloc();
	int pictures = avcodec_open2(ctx, codec, nullptr) < 0 ? -1 : 0;
	for (size_t i = 0; pictures >= 0 && i < frames.size(); ++i) {
		if (avcodec_send_packet(ctx, tarq::frames::packet(frames[i].get())) < 0) {
			pictures = -1;
		}
		while (pictures >= 0 && avcodec_receive_frame(ctx, picture) == 0) {
			++pictures;
			av_frame_unref(picture);
		}
	}
	av_frame_free(&picture);
	avcodec_free_context(&ctx);
	return pictures;
}

} // namespace bench

#endif /* TARQ_BENCH_CLIP_H */
