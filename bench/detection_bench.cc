/*
 * The cost of handling one detection, and the memory of a track.
 *
 * BM_Detection sets the real handling against the work that no
 * implementation can avoid. The baseline ("bare") is nanopb's decode of one
 * Detection out of a DetectionsResponse and one snprintf of each of its eight
 * classifier texts. The real thing ("handled") is the same bytes through
 * decode_detections_cb into a device whose registry already holds N tracks,
 * with the audit log started on a temporary database, so each detection is
 * decoded, its track searched, its event built and its push queued for the
 * writer thread. Its cost should stay flat from 1 track to 100,000, which
 * BM_DetectionFlatness measures with the two registries in turn.
 * BM_TrackMemory counts what 100,000 new tracks add to the heap.
 *
 * Threads: the benchmark's thread feeds the device; the audit writer stores
 * on its own thread meanwhile, as it does in the host.
 */
#include <malloc.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "host/audit/auditlog.h"
#include "host/core/obj2.h"
#include "host/core/utils.h"

#include "bench_support.h"

namespace {

using namespace std::chrono_literals;

constexpr const char *kObjid = "00c0ffee";
/* Detections per response while registries are filled. */
constexpr size_t kChunk = 1000;
/* Distinct detections cycled through while timing, spread over the registry. */
constexpr size_t kProbes = 8192;

/* ---- the baseline: decode and format, nothing else ---- */

struct Texts {
	char text[8][192];
};

bool bare_detection_cb(pb_istream_t *istream, const pb_field_iter_t *field, void **arg)
{
	if (!istream || field->tag != api_DetectionsResponse_detections_tag)
		return true;
	api_Detection det = api_Detection_init_zero;
	if (!pb_decode(istream, &api_Detection_msg, &det))
		return false;
	auto &t = static_cast<Texts *>(*arg)->text;
	const timeval inited_at = {det.start_time.seconds, 123456};
	const timeval created = {det.last_update_time.seconds, 654321};
	std::snprintf(t[0], sizeof t[0], "{\"value\":\"sensor\"}");
	std::snprintf(t[1], sizeof t[1], "{\"value\":\"1\"}");
	std::snprintf(t[2], sizeof t[2],
		"{\"value\":\"target\",\"inited_at\":\"%ld%03ld\",\"created\":\"%ld%03ld\"}",
		static_cast<long>(inited_at.tv_sec), static_cast<long>(inited_at.tv_usec / 1000),
		static_cast<long>(created.tv_sec), static_cast<long>(created.tv_usec / 1000));
	std::snprintf(t[3], sizeof t[3], "{\"value\":\"%.6f\"}", det.latest_position.latitude);
	std::snprintf(t[4], sizeof t[4], "{\"value\":\"%.6f\"}", det.latest_position.longitude);
	std::snprintf(t[5], sizeof t[5], "{\"value\":\"%s\"}", det.classification);
	std::snprintf(t[6], sizeof t[6], "{\"value\":\"%s\"}", det.id);
	std::snprintf(t[7], sizeof t[7], "{\"text\":\"\"}");
	return true;
}

/* The baseline's work for one response's bytes; false when they do not decode. */
bool bare_decode(const std::string &bytes, Texts *texts)
{
	api_DetectionsResponse message = api_DetectionsResponse_init_zero;
	message.detections.funcs.decode = bare_detection_cb;
	message.detections.arg = texts;
	pb_istream_t stream =
		pb_istream_from_buffer(reinterpret_cast<const pb_byte_t *>(bytes.data()), bytes.size());
	const bool ok = pb_decode(&stream, &api_DetectionsResponse_msg, &message);
	benchmark::DoNotOptimize(texts);
	benchmark::ClobberMemory();
	return ok;
}

/* ---- the real handling, against registries of growing size ---- */

/* A device whose registry holds n tracks, and probes that each find one of them. */
struct Registry {
	explicit Registry(size_t n, const char *associated = nullptr) : dev(kObjid, associated)
	{
		std::vector<bench::Detection> chunk;
		for (size_t i = 0; i < n; i++) {
			chunk.push_back(bench::detection(bench::track_id(i)));
			if (chunk.size() == kChunk || i + 1 == n) {
				ok = ok && bench::feed(dev.get(), bench::encode_response(chunk));
				chunk.clear();
				ok = ok && tarq::auditlog::flush(60s);
			}
		}
		const size_t count = n < kProbes ? n : kProbes;
		for (size_t j = 0; j < count; j++) {
			/* A stride visits the probes in an order that no cache line predicts. */
			const size_t slot = (j * 4099) % count;
			probes.push_back(bench::track_id(slot * (n / count)));
		}
		ok = ok && dev.tracks() == static_cast<int>(n);
	}

	/*
	 * The next block of probes, each a new update of its track: a track
	 * takes an update once, so every probe is dated a second after the one
	 * before. Made outside the timed blocks.
	 */
	const std::vector<std::string> &next_block(size_t size)
	{
		block.clear();
		for (size_t i = 0; i < size; i++) {
			bench::Detection d = bench::detection(probes[next++ % probes.size()]);
			d.seconds += static_cast<int64_t>(++updates);
			block.push_back(bench::encode_response({d}));
		}
		return block;
	}
	/* Every probe so far was taken: none was skipped as an update seen before. */
	bool all_taken() { return dev->last_detection_time.tv_sec == bench::detection("").seconds + static_cast<int64_t>(updates); }

	bench::Device dev;
	std::vector<std::string> probes; /* ids */
	std::vector<std::string> block;
	size_t next = 0, updates = 0;
	bool ok = true;
};

std::map<size_t, std::unique_ptr<Registry>> &registries()
{
	static std::map<size_t, std::unique_ptr<Registry>> all;
	return all;
}

Registry &registry(size_t n)
{
	auto &slot = registries()[n];
	if (!slot)
		slot = std::make_unique<Registry>(n);
	return *slot;
}

double thread_cpu_ns()
{
	timespec t;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
	return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

double median(std::vector<double> v)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

/*
 * Each iteration times a block of bare decodes and a block of handled
 * detections, one after the other, in this thread's CPU time: on a shared
 * machine both see much the same conditions, and the medians over the blocks
 * leave out the blocks that a neighbour disturbed. The ratio the report
 * judges is the median of each pair's ratio, which holds when the machine's
 * speed drifts during the run. The bare block runs with
 * the writer idle; the handled block runs as in the host, with the writer
 * storing its events meanwhile, so what the writer's work costs this thread
 * (a shared cache, the allocator) counts against the handling.
 */
void BM_Detection(benchmark::State &state)
{
	constexpr int kBlock = 256;
	const auto n = static_cast<size_t>(state.range(0));
	Registry &r = registry(n);
	if (!r.ok) {
		state.SkipWithError("the registry could not be filled");
		return;
	}
	Texts texts;
	std::vector<double> bare, handled;
	for (auto _ : state) {
		/* The baseline runs alone: the writer has stored everything pushed before. */
		state.PauseTiming();
		tarq::auditlog::flush(60s);
		const auto &block = r.next_block(kBlock);
		state.ResumeTiming();

		const double t0 = thread_cpu_ns();
		bool ok = true;
		for (const std::string &bytes : block)
			ok = bare_decode(bytes, &texts) && ok;
		const double t1 = thread_cpu_ns();
		for (const std::string &bytes : block)
			ok = bench::feed(r.dev.get(), bytes) && ok;
		const double t2 = thread_cpu_ns();
		if (!ok) {
			state.SkipWithError("a detection did not decode");
			break;
		}
		bare.push_back((t1 - t0) / kBlock);
		handled.push_back((t2 - t1) / kBlock);
	}
	tarq::auditlog::flush(60s);
	if (r.dev.tracks() != static_cast<int>(n))
		state.SkipWithError("a probe made a new track instead of finding its own");
	if (!r.all_taken())
		state.SkipWithError("a probe was skipped as an update seen before");
	const double b = median(bare), h = median(handled);
	std::vector<double> pairs;
	for (size_t i = 0; i < bare.size(); i++)
		pairs.push_back(bare[i] > 0 ? handled[i] / bare[i] : 0);
	state.counters["bare_ns"] = b;
	state.counters["handled_ns"] = h;
	state.counters["ratio"] = b > 0 ? h / b : 0;
	state.counters["paired_ratio"] = median(pairs);
	state.counters["blocks"] = static_cast<double>(bare.size());
	state.counters["tracks"] = static_cast<double>(n);
	state.SetLabel("thread CPU per detection, medians of 256-detection blocks");
}
BENCHMARK(BM_Detection)->Arg(1)->Arg(100000)->MinTime(1.0)->Unit(benchmark::kMillisecond);

/*
 * Flatness: blocks of handled detections into the 1-track registry and into
 * the 100,000-track one in turn, in this thread's CPU time, medians over the
 * blocks and of each pair's ratio, so that both see the same conditions.
 */
void BM_DetectionFlatness(benchmark::State &state)
{
	constexpr int kBlock = 256;
	Registry &small = registry(1), &large = registry(100000);
	if (!small.ok || !large.ok) {
		state.SkipWithError("the registries could not be filled");
		return;
	}
	std::vector<double> one, many;
	bool ok = true;
	for (auto _ : state) {
		state.PauseTiming();
		tarq::auditlog::flush(60s);
		const std::vector<std::string> a = small.next_block(kBlock), b = large.next_block(kBlock);
		state.ResumeTiming();
		const bool large_first = many.size() % 2 == 1;
		for (int k = 0; k < 2; k++) {
			const bool is_large = (k == 0) == large_first;
			Registry &r = is_large ? large : small;
			const double t0 = thread_cpu_ns();
			for (const std::string &bytes : is_large ? b : a)
				ok = bench::feed(r.dev.get(), bytes) && ok;
			(is_large ? many : one).push_back((thread_cpu_ns() - t0) / kBlock);
		}
	}
	tarq::auditlog::flush(60s);
	if (!ok || !small.all_taken() || !large.all_taken())
		state.SkipWithError("a detection was not handled");
	const double m = median(many), o = median(one);
	std::vector<double> pairs;
	for (size_t i = 0; i < many.size(); i++)
		pairs.push_back(one[i] > 0 ? many[i] / one[i] : 0);
	state.counters["paired_ratio"] = median(pairs);
	state.counters["many_ns"] = m;
	state.counters["one_ns"] = o;
	state.counters["ratio"] = o > 0 ? m / o : 0;
	state.SetLabel("thread CPU per detection, 100,000 tracks against 1");
}
BENCHMARK(BM_DetectionFlatness)->MinTime(1.0)->Unit(benchmark::kMillisecond);

/*
 * A device with two cameras in "ASSOCIATED_DEVICES" against one without,
 * both with one track: blocks of handled detections in turn, in this
 * thread's CPU time, medians over the blocks.
 */
void BM_DetectionCameras(benchmark::State &state)
{
	constexpr int kBlock = 256;
	Registry none(1), cameras(1, R"(["cam-1","cam-2"])");
	if (!none.ok || !cameras.ok) {
		state.SkipWithError("the registries could not be filled");
		return;
	}
	std::vector<double> without, with;
	bool ok = true;
	for (auto _ : state) {
		state.PauseTiming();
		tarq::auditlog::flush(60s);
		const std::vector<std::string> a = none.next_block(kBlock), b = cameras.next_block(kBlock);
		state.ResumeTiming();
		const bool cameras_first = with.size() % 2 == 1;
		for (int k = 0; k < 2; k++) {
			const bool is_cameras = (k == 0) == cameras_first;
			Registry &r = is_cameras ? cameras : none;
			const double t0 = thread_cpu_ns();
			for (const std::string &bytes : is_cameras ? b : a)
				ok = bench::feed(r.dev.get(), bytes) && ok;
			(is_cameras ? with : without).push_back((thread_cpu_ns() - t0) / kBlock);
		}
	}
	tarq::auditlog::flush(60s);
	if (!ok || !none.all_taken() || !cameras.all_taken())
		state.SkipWithError("a detection was not handled");
	const double w = median(with), n = median(without);
	state.counters["cameras_ns"] = w;
	state.counters["no_cameras_ns"] = n;
	state.counters["ratio"] = n > 0 ? w / n : 0;
	state.SetLabel("thread CPU per detection, two cameras against none");
}
BENCHMARK(BM_DetectionCameras)->MinTime(1.0)->Unit(benchmark::kMillisecond);

/* The registry search alone, by the id's stored form, as decode_detections_cb makes it. */
void BM_RegistrySearch(benchmark::State &state)
{
	const auto n = static_cast<size_t>(state.range(0));
	Registry &r = registry(n);
	const size_t count = n < kProbes ? n : kProbes;
	std::vector<std::string> keys;
	for (size_t j = 0; j < count; j++)
		keys.push_back(bench::track_id(((j * 4099) % count) * (n / count)));
	size_t next = 0, missed = 0;
	for (auto _ : state) {
		void *track = ao2_find(r.dev->tracks, keys[next++ % count].c_str(), OBJ_SEARCH_KEY);
		missed += !track;
		ao2_cleanup(track);
	}
	if (missed)
		state.SkipWithError("a search missed its track");
	state.counters["tracks"] = static_cast<double>(n);
}
BENCHMARK(BM_RegistrySearch)->Arg(1)->Arg(100000);

/* ---- the memory of a track ---- */

void BM_TrackMemory(benchmark::State &state)
{
	const auto n = static_cast<size_t>(state.range(0));
	std::vector<std::string> responses;
	std::vector<bench::Detection> chunk;
	for (size_t i = 0; i < n; i++) {
		chunk.push_back(bench::detection("new-" + bench::track_id(i)));
		if (chunk.size() == kChunk || i + 1 == n) {
			responses.push_back(bench::encode_response(chunk));
			chunk.clear();
		}
	}
	for (auto _ : state) {
		/*
		 * Bring the writer's SQLite page cache to its full size first (16 MiB,
		 * filled once the database outgrows it): the same n tracks' events
		 * on another device, whose tracks go with it.
		 */
		{
			bench::Device warm("00000001");
			for (const std::string &bytes : responses)
				bench::feed(warm.get(), bytes);
			tarq::auditlog::flush(60s);
		}
		bench::Device dev("0000beef");
		tarq::auditlog::flush(60s);
		const size_t heap0 = mallinfo2().uordblks;
		const size_t tracked0 = tarq::utils::outstanding_bytes();
		const size_t objects0 = tarq::obj2::live();

		bool ok = true;
		std::chrono::nanoseconds feeding{0};
		for (const std::string &bytes : responses) {
			const auto t0 = std::chrono::steady_clock::now();
			ok = bench::feed(dev.get(), bytes) && ok;
			feeding += std::chrono::steady_clock::now() - t0;
			/* The entries pushed so far leave the heap before the next chunk. */
			ok = tarq::auditlog::flush(60s) && ok;
		}
		const size_t heap1 = mallinfo2().uordblks;
		const size_t tracked1 = tarq::utils::outstanding_bytes();
		const size_t objects1 = tarq::obj2::live();
		if (!ok || dev.tracks() != static_cast<int>(n)) {
			state.SkipWithError("the tracks could not be made");
			break;
		}
		const double per = 1.0 / static_cast<double>(n);
		state.counters["bytes_per_track"] = (static_cast<double>(heap1) - static_cast<double>(heap0)) * per;
		state.counters["tracked_bytes_per_track"] =
			(static_cast<double>(tracked1) - static_cast<double>(tracked0)) * per;
		state.counters["objects_per_track"] =
			(static_cast<double>(objects1) - static_cast<double>(objects0)) * per;
		state.counters["new_track_ns"] = static_cast<double>(feeding.count()) * per;
		state.counters["tracks"] = static_cast<double>(n);
	}
	state.SetLabel("heap in use (malloc chunks, overhead included) per track");
}
BENCHMARK(BM_TrackMemory)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;

	bench::TempDir dir;
	if (!bench::start_audit_log(dir, "detection_bench"))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	registries().clear();
	tarq::auditlog::stop();
	benchmark::Shutdown();
	return bench::exit_status("detection_bench");
}
