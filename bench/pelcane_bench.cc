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
 * BM_PelcanePipeline takes a 30 s 1080p H.264 clip (GOP 25, no B-frames)
 * made with the ffmpeg program through a camera's pipeline: the clip's
 * packets pushed into the camera's first stage as fast as it takes them,
 * pelcane at FULL on the attachment's worker, the real decoder, the sink.
 * Against it, the bare libavcodec send/receive loop on the same packets with
 * the decoder's threading (slice threads, no frame threads). Both are measured in
 * the process's CPU time, which sums every thread involved (the pusher and
 * the worker); passes alternate and the fastest of each is kept. Both run
 * pinned to one core, the worker too (it inherits the pusher's affinity), so
 * the two sides get the same core's caches and clock and the ratio is the
 * pipeline's own cost, hand-offs included.
 *
 * Threads: the benchmark's thread; for the pipeline, also the attachment's
 * worker, which decodes.
 */
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <benchmark/benchmark.h>

#include "host/camera/camera.h"
#include "host/media/frame.h"
#include "host/media/video_decoder.h"
#include "tarq/config.h"
#include "tarq/frameprocessor.h"
#include "tarq/obj2.h"
#include "tests/support/clips.h"

#include "bench_clip.h"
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

using bench::Frames;

/* The clip's frames, read once per program. */
const Frames &clip()
{
	return bench::hd_clip("pelcane_bench");
}

double cpu_ms(clockid_t clock)
{
	return bench::clock_ms(clock);
}

double process_cpu_ms()
{
	return cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
}

int raw_pass(const Frames &frames)
{
	return bench::bare_decode_pass(frames);
}

/* Fresh frames on the clip's payloads (shared, not copied), as a source makes them. */
Frames fresh_frames(const Frames &frames)
{
	Frames out;
	out.reserve(frames.size());
	AVPacket *packet = av_packet_alloc();
	for (const auto &f : frames) {
		if (!packet || av_packet_ref(packet, tarq::frames::packet(f.get())) < 0)
			break;
		out.emplace_back(tarq::frames::create(tarq::frames::info(f.get()), packet));
		if (!out.back())
			break;
	}
	av_packet_free(&packet);
	return out;
}

/* Frames pushed ahead of the sink: well below the attachment's queue bound, so none is skipped. */
constexpr uint64_t kInFlight = tarq::pipeline::kQueueBound / 2;
constexpr auto kPassBound = std::chrono::seconds(120);

/*
 * One pass through a camera with pelcane at FULL: the frames, each pushed
 * once the sink is at most kInFlight behind. The pictures the sink counted,
 * or -1 when the pipeline stalled or did not start.
 */
int pipeline_pass(Frames frames, tarq_category *cfg)
{
	auto camera = tarq::camera::Camera::create(cfg, "bench-camera");
	if (!camera || camera->attachments().size() != 1)
		return -1;
	const auto sink = camera->sink();
	auto reached = [&](uint64_t n) {
		return sink->wait_for(
			TARQ_STREAM_FULL, [n](const tarq::pipeline::SinkCounts &c) { return c.frames >= n; },
			kPassBound);
	};
	bool ok = true;
	for (size_t i = 0; ok && i < frames.size(); ++i) {
		if (i >= kInFlight)
			ok = reached(i - kInFlight);
		camera->push(frames[i].release());
	}
	ok = ok && reached(frames.size());
	const int pictures = ok ? static_cast<int>(sink->counts(TARQ_STREAM_FULL).pictures) : -1;
	camera.reset();
	return pictures;
}

/* Holds the calling thread, and the threads it starts meanwhile, to the core it runs on. */
class PinnedToOneCore {
public:
	PinnedToOneCore()
	{
		pinned_ = sched_getaffinity(0, sizeof before_, &before_) == 0;
		const int core = sched_getcpu();
		if (!pinned_ || core < 0) {
			pinned_ = false;
			return;
		}
		cpu_set_t one;
		CPU_ZERO(&one);
		CPU_SET(core, &one);
		pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
	}
	~PinnedToOneCore()
	{
		if (pinned_) {
			sched_setaffinity(0, sizeof before_, &before_);
		}
	}
	PinnedToOneCore(const PinnedToOneCore &) = delete;
	PinnedToOneCore &operator=(const PinnedToOneCore &) = delete;

	bool pinned() const { return pinned_; }

private:
	cpu_set_t before_{};
	bool pinned_ = false;
};

/* pelcane's frame-processor table, as its load_module registers it. */
tarq_frameprocessor_interface decoder_iface = {
	.name = "Decoder",
	.frame_type = TARQ_FRAME_ANY,
	.init = decoder_init,
	.process = decoder_process,
	.can_skip = decoder_can_skip,
	.destroy = decoder_destroy,
	.attached = decoder_attached,
	.detached = decoder_detached,
	.entry = {nullptr},
};

void BM_PelcanePipeline(benchmark::State &state)
{
	const Frames &frames = clip();
	if (frames.empty()) {
		state.SkipWithError("no clip");
		return;
	}
	const PinnedToOneCore pin;
	if (!pin.pinned()) {
		state.SkipWithError("cannot pin the benchmark to one core");
		return;
	}
	if (tarq_frameprocessor_interface_register(&decoder_iface) != 0) {
		state.SkipWithError("cannot register the Decoder processor");
		return;
	}
	/* An active engine without a second profile: the main stream at FULL. */
	tarq_category *cfg = tarq_category_new("device:bench-camera", "", -1);
	tarq_variable_append(cfg, tarq_variable_new("URL", "never-opened.ts", ""));
	tarq_variable_append(cfg, tarq_variable_new("PROCESSORS", "Decoder", ""));
	tarq_variable_append(cfg, tarq_variable_new("VAE_ENGINES", "{\"od\":{\"active\":true}}", ""));

	double raw = std::numeric_limits<double>::max();
	double piped = raw;
	double pusher = raw; /* the benchmark's thread during a pipeline pass */
	int raw_pictures = 0;
	int piped_pictures = 0;
	for (auto _ : state) {
		double start = process_cpu_ms();
		raw_pictures = raw_pass(frames);
		raw = std::min(raw, process_cpu_ms() - start);
		Frames fresh = fresh_frames(frames);
		if (fresh.size() != frames.size()) {
			piped_pictures = -1;
			break;
		}
		start = process_cpu_ms();
		const double own = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
		piped_pictures = pipeline_pass(std::move(fresh), cfg);
		pusher = std::min(pusher, cpu_ms(CLOCK_THREAD_CPUTIME_ID) - own);
		piped = std::min(piped, process_cpu_ms() - start);
		if (raw_pictures < 0 || piped_pictures < 0)
			break;
	}
	tarq_category_destroy(cfg);
	tarq_frameprocessor_interface_unregister(&decoder_iface);
	if (raw_pictures != static_cast<int>(frames.size()) || piped_pictures != raw_pictures) {
		state.SkipWithError("a pass lost pictures");
		return;
	}
	state.counters["raw_cpu_ms"] = raw;
	state.counters["pipeline_cpu_ms"] = piped;
	state.counters["pusher_cpu_ms"] = pusher;
	state.counters["frames"] = static_cast<double>(frames.size());
	state.SetLabel("process CPU time per pass, fastest of each");
}
BENCHMARK(BM_PelcanePipeline)->Iterations(6)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	const_cast<Frames &>(clip()).clear();
	return bench::exit_status("pelcane_bench");
}
