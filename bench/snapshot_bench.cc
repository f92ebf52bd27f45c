/*
 * Snapshots: what they cost on top of what they cannot avoid.
 *
 * BM_SnapshotJpeg encodes one 1080p 4:2:0 picture with the snapshot's
 * encoder and with TurboJPEG's own tjCompressFromYUVPlanes on the same planes
 * (same quality and flags), alternately in one run, in thread CPU time:
 * ours_ns against turbojpeg_ns for a full-range picture, which both take as
 * it is; and limited_ns for the same picture marked limited range (as decoded
 * H.264 is), which the snapshot first expands to full range, against
 * turbojpeg_limited_ns, TurboJPEG on those planes as they are.
 *
 * BM_SnapshotInPlace is a FULL 1080p camera: the clip's pictures, decoded
 * (limited range, as H.264 is), reach a camera's sink one by one, and each
 * is taken by one event's snapshot through the audit log and the worker:
 * worker_ns, the worker thread's CPU time per snapshot (finding, encoding,
 * writing, syncing, the result), against turbojpeg_ns, TurboJPEG alone on
 * the same planes on the benchmark's thread.
 *
 * BM_RangeExpansion is the limited-range expansion alone over a 1080p
 * picture's planes, row by row: each variant this machine runs (chosen_ns,
 * the one the encoder uses) and memcpy of the same rows (memcpy_ns).
 *
 * BM_SnapshotPush times tarq_auditlog_push of entries built beforehand, with a
 * snapshot request and without (a witness in its place, so the entries hold
 * as many records), alternately in bursts, with a snapshot worker taking the
 * requests: with_ns against without_ns.
 *
 * Threads: the benchmark's thread; the audit writer and the snapshot worker
 * on their own.
 */
#include <sys/time.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "host/audit/auditlog.h"
#include "host/camera/camera.h"
#include "host/camera/snapshot.h"
#include "host/media/frame.h"
#include "host/media/range_expansion.h"
#include "host/media/snapshot_jpeg.h"
#include "tarq/auditlog.h"
#include "tarq/config.h"
#include "tarq/frameprocessor.h"
#include "tarq/obj2.h"

#include "bench_clip.h"
#include "bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/* A 1080p 4:2:0 picture with a gradient and some detail, so the encoder has work to do. */
AVFrame *picture_1080p(AVColorRange range)
{
	AVFrame *p = av_frame_alloc();
	p->format = AV_PIX_FMT_YUV420P;
	p->width = 1920;
	p->height = 1080;
	p->color_range = range;
	av_frame_get_buffer(p, 0);
	for (int plane = 0; plane < 3; ++plane) {
		const int w = plane ? 960 : 1920, h = plane ? 540 : 1080;
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
				p->data[plane][y * p->linesize[plane] + x] = static_cast<uint8_t>(
					plane ? 128 + ((x ^ y) & 31) : 16 + (x + y) % 220);
	}
	return p;
}

double ns_since(Clock::time_point t0)
{
	return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

double cpu_ns()
{
	return bench::clock_ms(CLOCK_THREAD_CPUTIME_ID) * 1e6;
}

/* TurboJPEG alone on the picture's own planes: what a snapshot cannot avoid. */
bool turbojpeg_alone(tjhandle tj, const AVFrame *p)
{
	const unsigned char *planes[3] = {p->data[0], p->data[1], p->data[2]};
	const int strides[3] = {p->linesize[0], p->linesize[1], p->linesize[2]};
	unsigned char *out = nullptr;
	unsigned long size = 0;
	const int rc = tjCompressFromYUVPlanes(tj, planes, p->width, strides, p->height, TJSAMP_420, &out,
		&size, 85, TJFLAG_FASTDCT);
	tjFree(out);
	return rc == 0;
}

void BM_SnapshotJpeg(benchmark::State &state)
{
	AVFrame *full = picture_1080p(AVCOL_RANGE_JPEG);
	AVFrame *limited = picture_1080p(AVCOL_RANGE_MPEG);
	tarq::snapshot::JpegEncoder encoder;
	tjhandle tj = tjInitCompress();
	std::vector<unsigned char> jpeg;
	std::string error;
	double ours = 0, theirs = 0, expanded = 0, theirs_limited = 0;
	for (auto _ : state) {
		double t0 = cpu_ns();
		const bool ok = encoder.encode(full, &jpeg, &error);
		ours += cpu_ns() - t0;

		t0 = cpu_ns();
		const bool rc = turbojpeg_alone(tj, full);
		theirs += cpu_ns() - t0;

		t0 = cpu_ns();
		const bool ok2 = encoder.encode(limited, &jpeg, &error);
		expanded += cpu_ns() - t0;

		t0 = cpu_ns();
		const bool rc2 = turbojpeg_alone(tj, limited);
		theirs_limited += cpu_ns() - t0;
		if (!ok || !ok2 || !rc || !rc2) {
			state.SkipWithError(("encoding failed: " + error).c_str());
			break;
		}
	}
	const double n = static_cast<double>(state.iterations());
	state.counters["ours_ns"] = ours / n;
	state.counters["turbojpeg_ns"] = theirs / n;
	state.counters["limited_ns"] = expanded / n;
	state.counters["turbojpeg_limited_ns"] = theirs_limited / n;
	tjDestroy(tj);
	av_frame_free(&full);
	av_frame_free(&limited);
}
BENCHMARK(BM_SnapshotJpeg)->Iterations(60)->Unit(benchmark::kMillisecond);

/*
 * The range expansion alone over a 1080p picture's three planes, row by row,
 * as the strips take them: each variant this machine runs, and memcpy of the
 * same rows (what TurboJPEG does with them), alternately.
 */
void BM_RangeExpansion(benchmark::State &state)
{
	AVFrame *limited = picture_1080p(AVCOL_RANGE_MPEG);
	const std::vector<tarq::snapshot::RangeExpansion> variants = tarq::snapshot::range_expansions();
	std::vector<std::uint8_t> row(2048);
	std::vector<double> spent(variants.size() + 1);
	const auto pass = [&](const tarq::snapshot::RangeExpansion *variant) {
		for (int plane = 0; plane < 3; ++plane) {
			const int w = plane ? 960 : 1920, h = plane ? 540 : 1080;
			for (int y = 0; y < h; ++y) {
				const std::uint8_t *src = limited->data[plane] + y * limited->linesize[plane];
				if (variant == nullptr) {
					std::memcpy(row.data(), src, static_cast<std::size_t>(w));
				} else if (plane == 0) {
					variant->luma(src, row.data(), w);
				} else {
					variant->chroma(src, row.data(), w);
				}
				benchmark::DoNotOptimize(row.data());
			}
		}
	};
	for (auto _ : state) {
		for (std::size_t v = 0; v <= variants.size(); ++v) {
			const double t0 = cpu_ns();
			pass(v < variants.size() ? &variants[v] : nullptr);
			spent[v] += cpu_ns() - t0;
		}
	}
	const double n = static_cast<double>(state.iterations());
	for (std::size_t v = 0; v < variants.size(); ++v) {
		state.counters[std::string(variants[v].name) + "_ns"] = spent[v] / n;
	}
	state.counters["chosen_ns"] = spent[variants.size() - 1] / n;
	state.counters["memcpy_ns"] = spent[variants.size()] / n;
	av_frame_free(&limited);
}
BENCHMARK(BM_RangeExpansion)->Iterations(200)->Unit(benchmark::kMillisecond);

tarq_frameprocessor_interface pass_iface = {
	.name = "BenchPass",
	.frame_type = TARQ_FRAME_ANY,
	.init =
		[](tarq_frameprocessor *, tarq_category *, const char *, void *, void **impl) {
			*impl = nullptr;
			return 0;
		},
	.process = [](void *, tarq_frame *frame) { return frame; },
	.can_skip = nullptr,
	.destroy = [](void *) { return 0; },
	.attached = nullptr,
	.detached = nullptr,
	.entry = {nullptr},
};

bool clip_made = false; /* the clip's frames are released before the leak check */

void BM_SnapshotInPlace(benchmark::State &state)
{
	clip_made = true;
	const bench::Frames &clip = bench::hd_clip("snapshot_bench");
	if (clip.empty()) {
		state.SkipWithError("no clip");
		return;
	}
	bench::TempDir dir;
	tarq_frameprocessor_interface_register(&pass_iface);
	tarq_category *cfg = tarq_category_new("bench-cam", "", -1);
	tarq_variable_append(cfg, tarq_variable_new("URL", "/nonexistent.mp4", ""));
	tarq_variable_append(cfg, tarq_variable_new("PROCESSORS", "BenchPass", ""));
	std::string error;
	std::unique_ptr<tarq::camera::Camera> camera = tarq::camera::Camera::create(cfg, "bench-cam", &error);
	tarq::snapshot::Worker worker(dir.path() + "/snapshots");
	tarq::auditlog::Options options;
	options.snapshots = &worker;
	const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
	AVCodecContext *ctx = avcodec_alloc_context3(codec);
	ctx->thread_count = 1;
	AVFrame *picture = av_frame_alloc();
	tjhandle tj = tjInitCompress();
	if (!camera || avcodec_open2(ctx, codec, nullptr) < 0 ||
		!tarq::auditlog::start(dir.path() + "/audit.db", options, &error)) {
		state.SkipWithError(("cannot set up: " + error).c_str());
	}
	double worker_ns = 0, theirs = 0;
	std::uint64_t taken = 0;
	std::size_t next = 0;
	for (auto _ : state) {
		if (!camera || state.error_occurred()) {
			break;
		}
		/* The clip's next picture. */
		bool have = false;
		while (!have && next < clip.size()) {
			avcodec_send_packet(ctx, tarq::frames::packet(clip[next++].get()));
			have = avcodec_receive_frame(ctx, picture) == 0;
		}
		if (!have) {
			state.SkipWithError("the clip ended");
			break;
		}
		tarq::frames::Info info;
		info.codec = TARQ_CODEC_H264;
		info.width = picture->width;
		info.height = picture->height;
		tarq_frame *frame = tarq::frames::create(info, nullptr);
		tarq_frame_set_data(frame, TARQ_FRAMEDATA_DECODED, av_frame_clone(picture), 0, nullptr);
		camera->sink()->push(frame);

		const auto before = worker.cpu_time();
		timeval now{};
		gettimeofday(&now, nullptr);
		tarq_auditentry *e = tarq_auditentry_alloc2("00c0ffee", TARQ_AUDIT_SOURCE_SENSOR, 81,
			"1f0c8e2a-9d41-11f0-8a31-0b5e1c2d3e4f", &now);
		tarq_auditentry_add_snapshot_w_retry(e, "bench-cam", 0);
		tarq_auditlog_push(e);
		ao2_ref(e, -1);
		if (!worker.wait_for_tries(++taken, 10s)) {
			state.SkipWithError("no snapshot within 10 s");
			break;
		}
		worker_ns += static_cast<double>((worker.cpu_time() - before).count());

		const double t0 = cpu_ns();
		turbojpeg_alone(tj, picture);
		theirs += cpu_ns() - t0;
		av_frame_unref(picture);
	}
	tarq::auditlog::stop();
	const auto counts = worker.counts();
	if (counts.written != taken && !state.error_occurred()) {
		state.SkipWithError("a snapshot failed");
	}
	state.counters["worker_ns"] = worker_ns / static_cast<double>(std::max<std::uint64_t>(taken, 1));
	state.counters["turbojpeg_ns"] = theirs / static_cast<double>(std::max<std::uint64_t>(taken, 1));
	tjDestroy(tj);
	av_frame_free(&picture);
	avcodec_free_context(&ctx);
	camera.reset();
	tarq_category_destroy(cfg);
	tarq_frameprocessor_interface_unregister(&pass_iface);
}
BENCHMARK(BM_SnapshotInPlace)->Iterations(60)->Unit(benchmark::kMillisecond);

tarq_auditentry *event(bool snapshot)
{
	timeval now{};
	gettimeofday(&now, nullptr);
	tarq_auditentry *e = tarq_auditentry_alloc2("00c0ffee", TARQ_AUDIT_SOURCE_SENSOR, 81,
		"1f0c8e2a-9d41-11f0-8a31-0b5e1c2d3e4f", &now);
	tarq_auditentry_add_classifier2(e, "GEO-lat", "{\"value\":\"%.6f\"}", 51.501234);
	tarq_auditentry_add_witness(e, "camera-1");
	if (snapshot)
		tarq_auditentry_add_snapshot_w_retry(e, "camera-1", 0);
	else
		tarq_auditentry_add_witness(e, "camera-2");
	return e;
}

void BM_SnapshotPush(benchmark::State &state)
{
	bench::TempDir dir;
	tarq::snapshot::Worker worker(dir.path() + "/snapshots");
	tarq::auditlog::Options options;
	options.snapshots = &worker;
	std::string error;
	if (!tarq::auditlog::start(dir.path() + "/audit.db", options, &error)) {
		state.SkipWithError(("cannot start the audit log: " + error).c_str());
		return;
	}
	constexpr size_t kBurst = 2000;
	std::vector<tarq_auditentry *> with, without;
	double with_ns = 0, without_ns = 0;
	size_t pushes = 0;
	for (auto _ : state) {
		for (size_t i = 0; i < kBurst; ++i) {
			with.push_back(event(true));
			without.push_back(event(false));
		}
		/* Alternately, so that both see the writer in the same state. */
		for (size_t i = 0; i < kBurst; ++i) {
			auto t0 = Clock::now();
			tarq_auditlog_push(without[i]);
			without_ns += ns_since(t0);
			t0 = Clock::now();
			tarq_auditlog_push(with[i]);
			with_ns += ns_since(t0);
		}
		pushes += kBurst;
		for (auto *e : with)
			ao2_ref(e, -1);
		for (auto *e : without)
			ao2_ref(e, -1);
		with.clear();
		without.clear();
		tarq::auditlog::flush(60s);
	}
	tarq::auditlog::stop();
	state.counters["with_ns"] = with_ns / static_cast<double>(pushes);
	state.counters["without_ns"] = without_ns / static_cast<double>(pushes);
}
BENCHMARK(BM_SnapshotPush)->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	if (clip_made) {
		bench::hd_clip("snapshot_bench").clear();
	}
	return bench::exit_status("snapshot_bench");
}
