/*
 * Snapshots: what they cost on top of what they cannot avoid.
 *
 * BM_SnapshotJpeg encodes one 1080p 4:2:0 picture with the snapshot's
 * encoder and with TurboJPEG's own tjCompressFromYUVPlanes on the same planes
 * (same quality and flags), alternately in one run: ours_ns against
 * turbojpeg_ns for a full-range picture, which both take as it is; and
 * limited_ns for the same picture marked limited range (as decoded H.264 is),
 * which the snapshot first expands to full range.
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
#include <libavutil/frame.h>
}

#include "host/audit/auditlog.h"
#include "host/camera/snapshot.h"
#include "host/media/snapshot_jpeg.h"
#include "tarq/auditlog.h"
#include "tarq/obj2.h"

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
				p->data[plane][y * p->linesize[plane] + x] =
					static_cast<uint8_t>(plane ? 128 + ((x ^ y) & 31) : 16 + (x + y) % 220);
	}
	return p;
}

double ns_since(Clock::time_point t0)
{
	return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

void BM_SnapshotJpeg(benchmark::State &state)
{
	AVFrame *full = picture_1080p(AVCOL_RANGE_JPEG);
	AVFrame *limited = picture_1080p(AVCOL_RANGE_MPEG);
	tarq::snapshot::JpegEncoder encoder;
	tjhandle tj = tjInitCompress();
	std::vector<unsigned char> jpeg;
	std::string error;
	double ours = 0, theirs = 0, expanded = 0;
	for (auto _ : state) {
		auto t0 = Clock::now();
		const bool ok = encoder.encode(full, &jpeg, &error);
		ours += ns_since(t0);

		t0 = Clock::now();
		const unsigned char *planes[3] = {full->data[0], full->data[1], full->data[2]};
		const int strides[3] = {full->linesize[0], full->linesize[1], full->linesize[2]};
		unsigned char *out = nullptr;
		unsigned long size = 0;
		const int rc = tjCompressFromYUVPlanes(tj, planes, full->width, strides, full->height, TJSAMP_420, &out,
			&size, 85, TJFLAG_FASTDCT);
		theirs += ns_since(t0);
		tjFree(out);

		t0 = Clock::now();
		const bool ok2 = encoder.encode(limited, &jpeg, &error);
		expanded += ns_since(t0);
		if (!ok || !ok2 || rc != 0) {
			state.SkipWithError(("encoding failed: " + error).c_str());
			break;
		}
	}
	const double n = static_cast<double>(state.iterations());
	state.counters["ours_ns"] = ours / n;
	state.counters["turbojpeg_ns"] = theirs / n;
	state.counters["limited_ns"] = expanded / n;
	tjDestroy(tj);
	av_frame_free(&full);
	av_frame_free(&limited);
}
BENCHMARK(BM_SnapshotJpeg)->Iterations(60)->Unit(benchmark::kMillisecond);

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
	return bench::exit_status("snapshot_bench");
}
