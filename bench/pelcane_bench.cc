/*
 * What pelcane's process() adds to a decode.
 *
 * BM_PelcaneProcess sets process() on one frame of a FULL stream against
 * calling the stream's decoder directly (tarq_video_decoder_decode). The
 * decoder answers at once: it attaches the same picture to the frame each
 * time, with a release that does nothing, so neither side allocates and the
 * difference is the pipeline's own work: the frame's accessors, the decoder
 * slot, the picture lookup. The frame is not a key frame, as most are.
 *
 * Threads: the benchmark's thread.
 */
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include <benchmark/benchmark.h>

#include "host/frame.h"
#include "host/video_decoder.h"
#include "tarq/config.h"
#include "tarq/obj2.h"

#include "bench_support.h"
#include "decoder.h"

namespace {

constexpr int kBlock = 1024;

/* A decoder that answers at once with the same picture, which it keeps. */
struct InstantDecoder : tarq_video_decoder {
	AVFrame picture{};

	InstantDecoder()
	{
		picture.width = 1920;
		picture.height = 1080;
	}

	static void keep(void *) {}

	int decode(tarq_frame *frame) override
	{
		return tarq_frame_set_data(frame, TARQ_FRAMEDATA_DECODED, &picture, 0, keep);
	}
};

double thread_cpu_ns()
{
	timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

double median(std::vector<double> v)
{
	if (v.empty())
		return 0;
	std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
	return v[v.size() / 2];
}

/*
 * Each iteration times a block of direct decodes and a block of process()
 * calls on the same frame and decoder, one after the other, in this thread's
 * CPU time; the medians over the blocks leave out those a neighbour disturbed.
 */
void BM_PelcaneProcess(benchmark::State &state)
{
	tarq_category *cfg = tarq_category_new("", "", -1);
	void *impl = nullptr;
	if (decoder_init(nullptr, cfg, "00c0ffee", nullptr, &impl) != 0) {
		state.SkipWithError("init failed");
		tarq_category_destroy(cfg);
		return;
	}
	auto *dec = static_cast<decoder_processor *>(impl);
	auto *decoder = new InstantDecoder();
	/* the stream as its first frame leaves it: decoder made, size learned */
	dec->decoder_rate[TARQ_STREAM_FULL] = TARQ_DECODER_RATE_FULL;
	dec->codec[TARQ_STREAM_FULL] = TARQ_CODEC_H264;
	dec->decoder[TARQ_STREAM_FULL] = decoder;
	dec->frame_width[TARQ_STREAM_FULL] = decoder->picture.width;
	dec->frame_height[TARQ_STREAM_FULL] = decoder->picture.height;

	tarq::frames::Info info;
	info.codec = TARQ_CODEC_H264;
	info.key = false;
	info.width = 1920;
	info.height = 1080;
	tarq_frame *frame = tarq::frames::create(info, nullptr, 0);

	std::vector<double> direct, processed;
	bool ok = frame != nullptr;
	for (auto _ : state) {
		if (!ok)
			break;
		const double t0 = thread_cpu_ns();
		for (int i = 0; i < kBlock; i++)
			ok = tarq_video_decoder_decode(decoder, frame) == 0 && ok;
		const double t1 = thread_cpu_ns();
		for (int i = 0; i < kBlock; i++)
			ok = decoder_process(dec, frame) == frame && ok;
		const double t2 = thread_cpu_ns();
		direct.push_back((t1 - t0) / kBlock);
		processed.push_back((t2 - t1) / kBlock);
	}
	if (!ok)
		state.SkipWithError("a frame did not come back decoded");
	if (frame)
		tarq_frame_set_data(frame, TARQ_FRAMEDATA_DECODED, nullptr, 0, nullptr);
	ao2_cleanup(frame);
	decoder_destroy(dec);
	tarq_category_destroy(cfg);

	const double d = median(direct), p = median(processed);
	state.counters["direct_ns"] = d;
	state.counters["process_ns"] = p;
	state.counters["added_ns"] = p - d;
	state.counters["blocks"] = static_cast<double>(direct.size());
	state.SetLabel("thread CPU per frame, medians of 1024-frame blocks");
}
BENCHMARK(BM_PelcaneProcess)->MinTime(0.5)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return bench::exit_status("pelcane_bench");
}
