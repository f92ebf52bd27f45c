/*
 * The audit log's writer and its push.
 *
 * BM_WriterThroughput pushes a burst of detection events (eight classifiers,
 * with or without two associated devices) that were built beforehand, and
 * times the burst until the writer has stored all of it: events per second
 * of the writer, batched as the writer batches them.
 *
 * BM_BareSqliteInsert stores the same rows through a bare SQLite program: the
 * writer's baseline in the same run.
 *
 * BM_StopWhileLocked times a stop while the store is held, against its timeout.
 *
 * BM_SpillThroughput times the spill file taking a burst while the store is
 * held: the spill's throughput, against the writer's.
 *
 * BM_ClassifierTexts formats a detection's classifier texts through the
 * entries' formatter and through vsnprintf, in the same run.
 *
 * BM_PushLatency times each push of a burst. With the store locked, another
 * SQLite connection holds the database's write lock for the whole burst, so
 * the writer is stuck waiting on the database while the pushes go on: if a
 * push ever waited on disk, its latency would show the lock.
 *
 * Threads: the benchmark's thread builds and pushes; the writer stores on its
 * own thread.
 */
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "host/audit/auditlog.h"
#include "host/audit/auditlog_format.h"
#include "host/core/obj2.h"
#include "host/core/utils.h"
#include "tarq/auditlog.h"
#include "tarq/obj2.h"

#include "bench_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string g_db_path;

/* An event as zentrop makes it for a detection. */
tarq_auditentry *detection_event(size_t n, int associated)
{
	char context[40];
	std::snprintf(context, sizeof context, "%08x-1dd2-11b2-8000-0242ac120002", static_cast<unsigned>(n));
	timeval created;
	gettimeofday(&created, nullptr);
	tarq_auditentry *e = tarq_auditentry_alloc2("00c0ffee", TARQ_AUDIT_SOURCE_SENSOR, 81, context, &created);
	if (!e)
		return nullptr;
	tarq_auditentry_add_classifier2(e, "EVENT-SOURCE", "{\"value\":\"sensor\"}");
	tarq_auditentry_add_classifier2(e, "EVENT-DESTINATION", "{\"value\":\"1\"}");
	tarq_auditentry_add_classifier2(e, "GEO-target",
		"{\"value\":\"target\",\"inited_at\":\"%ld%03ld\",\"created\":\"%ld%03ld\"}",
		static_cast<long>(created.tv_sec - 60), 123L, static_cast<long>(created.tv_sec),
		static_cast<long>(created.tv_usec / 1000));
	tarq_auditentry_add_classifier2(e, "GEO-lat", "{\"value\":\"%.6f\"}", 51.501234);
	tarq_auditentry_add_classifier2(e, "GEO-lng", "{\"value\":\"%.6f\"}", -0.124567);
	tarq_auditentry_add_classifier2(e, "GEO-Sintela-class", "{\"value\":\"%s\"}", "vehicle");
	tarq_auditentry_add_classifier2(e, "GEO-Sintela-id", "{\"value\":\"%s\"}", bench::track_id(n).c_str());
	tarq_auditentry_add_classifier2(e, "message", "{\"text\":\"\"}");
	for (int i = 0; i < associated; i++) {
		const std::string camera = "camera-" + std::to_string(i + 1);
		tarq_auditentry_add_witness(e, camera.c_str());
		tarq_auditentry_add_snapshot_w_retry(e, camera.c_str(), 0);
	}
	return e;
}

/* A burst of events built ahead of the timing; false when the host ran short. */
bool build(std::vector<tarq_auditentry *> &burst, size_t n, int associated)
{
	burst.clear();
	for (size_t i = 0; i < n; i++) {
		tarq_auditentry *e = detection_event(i, associated);
		if (!e)
			return false;
		burst.push_back(e);
	}
	return true;
}

void release(std::vector<tarq_auditentry *> &burst)
{
	for (tarq_auditentry *e : burst)
		ao2_ref(e, -1);
	burst.clear();
}

double cpu_seconds(int who)
{
	rusage u;
	getrusage(who, &u);
	return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
		static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

void BM_WriterThroughput(benchmark::State &state)
{
	const auto n = static_cast<size_t>(state.range(0));
	const auto associated = static_cast<int>(state.range(1));
	std::vector<tarq_auditentry *> burst;
	double writer_cpu = 0, wall = 0;
	for (auto _ : state) {
		if (!build(burst, n, associated)) {
			release(burst);
			state.SkipWithError("cannot build the events");
			break;
		}
		const double process0 = cpu_seconds(RUSAGE_SELF), self0 = cpu_seconds(RUSAGE_THREAD);
		const auto t0 = Clock::now();
		for (tarq_auditentry *e : burst)
			tarq_auditlog_push(e);
		const bool stored = tarq::auditlog::flush(120s);
		const auto t1 = Clock::now();
		/* The writer's CPU time: the process's but this thread's. */
		writer_cpu += (cpu_seconds(RUSAGE_SELF) - process0) - (cpu_seconds(RUSAGE_THREAD) - self0);
		wall += std::chrono::duration<double>(t1 - t0).count();
		release(burst);
		if (!stored) {
			state.SkipWithError("the writer did not store the burst within 120 s");
			break;
		}
		state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
	}
	state.counters["events"] = static_cast<double>(n);
	/* Near 1: the writer is bound by its own CPU, not by the disk. */
	state.counters["writer_cpu_share"] = wall > 0 ? writer_cpu / wall : 0;
	state.counters["events_per_second"] =
		benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
	state.SetLabel(associated ? "8 classifiers, 2 witnesses, 2 snapshots" : "8 classifiers");
}
BENCHMARK(BM_WriterThroughput)
	->Args({50000, 0})
	->Args({50000, 2})
	->Iterations(4)
	->UseManualTime()
	->Unit(benchmark::kMillisecond);

/*
 * The baseline of BM_WriterThroughput: the same rows stored by a bare SQLite
 * program, with the writer's schema and pragmas, one prepared one-row INSERT
 * per table and a transaction per 8192 events, on the benchmark's thread.
 */
bool bare_exec(sqlite3 *db, const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool bare_insert(const std::string &path, const std::vector<tarq::auditlog::Entry> &rows)
{
	sqlite3 *db = nullptr;
	if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
		sqlite3_close(db);
		return false;
	}
	bool ok = bare_exec(db, "PRAGMA page_size=16384") && bare_exec(db, "PRAGMA journal_mode=WAL") &&
		bare_exec(db, "PRAGMA synchronous=NORMAL") &&
		bare_exec(db, "CREATE TABLE events (id INTEGER PRIMARY KEY, objid TEXT NOT NULL, source INTEGER "
			      "NOT NULL, type INTEGER NOT NULL, context TEXT NOT NULL, created_us INTEGER NOT NULL);"
			      "CREATE TABLE classifiers (event_id INTEGER NOT NULL, position INTEGER NOT NULL, name "
			      "TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (event_id, position)) WITHOUT ROWID;"
			      "CREATE TABLE witnesses (event_id INTEGER NOT NULL, position INTEGER NOT NULL, device "
			      "TEXT NOT NULL, PRIMARY KEY (event_id, position)) WITHOUT ROWID;"
			      "CREATE TABLE snapshots (event_id INTEGER NOT NULL, position INTEGER NOT NULL, device "
			      "TEXT NOT NULL, retry INTEGER NOT NULL, picture TEXT, PRIMARY KEY (event_id, position)) "
			      "WITHOUT ROWID;");
	const char *sql[] = {"INSERT INTO events VALUES (?,?,?,?,?,?)", "INSERT INTO classifiers VALUES (?,?,?,?)",
		"INSERT INTO witnesses VALUES (?,?,?)", "INSERT INTO snapshots (event_id, position, device, retry) VALUES (?,?,?,?)"};
	sqlite3_stmt *st[4] = {};
	for (int i = 0; i < 4 && ok; i++)
		ok = sqlite3_prepare_v2(db, sql[i], -1, &st[i], nullptr) == SQLITE_OK;
	auto text = [](sqlite3_stmt *s, int i, const std::string &v) {
		sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
	};
	auto step = [&](sqlite3_stmt *s) {
		ok = ok && sqlite3_step(s) == SQLITE_DONE;
		sqlite3_reset(s);
	};
	for (size_t n = 0; n < rows.size() && ok; n++) {
		if (n % 8192 == 0)
			ok = (n == 0 || bare_exec(db, "COMMIT")) && bare_exec(db, "BEGIN");
		const auto &e = rows[n];
		const auto id = static_cast<sqlite3_int64>(n + 1);
		sqlite3_bind_int64(st[0], 1, id);
		text(st[0], 2, e.objid);
		sqlite3_bind_int64(st[0], 3, e.source);
		sqlite3_bind_int64(st[0], 4, e.type);
		text(st[0], 5, e.context);
		sqlite3_bind_int64(st[0], 6, static_cast<sqlite3_int64>(e.created.tv_sec) * 1000000 + e.created.tv_usec);
		step(st[0]);
		for (size_t i = 0; i < e.classifiers.size(); i++) {
			sqlite3_bind_int64(st[1], 1, id);
			sqlite3_bind_int64(st[1], 2, static_cast<sqlite3_int64>(i));
			text(st[1], 3, e.classifiers[i].name);
			text(st[1], 4, e.classifiers[i].value);
			step(st[1]);
		}
		for (size_t i = 0; i < e.witnesses.size(); i++) {
			sqlite3_bind_int64(st[2], 1, id);
			sqlite3_bind_int64(st[2], 2, static_cast<sqlite3_int64>(i));
			text(st[2], 3, e.witnesses[i]);
			step(st[2]);
		}
		for (size_t i = 0; i < e.snapshots.size(); i++) {
			sqlite3_bind_int64(st[3], 1, id);
			sqlite3_bind_int64(st[3], 2, static_cast<sqlite3_int64>(i));
			text(st[3], 3, e.snapshots[i].device);
			sqlite3_bind_int64(st[3], 4, e.snapshots[i].retry);
			step(st[3]);
		}
	}
	ok = ok && bare_exec(db, "COMMIT");
	for (sqlite3_stmt *s : st)
		sqlite3_finalize(s);
	sqlite3_close(db);
	return ok;
}

void BM_BareSqliteInsert(benchmark::State &state)
{
	const auto n = static_cast<size_t>(state.range(0));
	const auto associated = static_cast<int>(state.range(1));
	std::vector<tarq::auditlog::Entry> rows;
	{
		std::vector<tarq_auditentry *> burst;
		const bool built = build(burst, n, associated);
		for (tarq_auditentry *e : burst)
			rows.push_back(tarq::auditlog::copy_of(e));
		release(burst);
		if (!built) {
			state.SkipWithError("cannot build the events");
			return;
		}
	}
	int run = 0;
	for (auto _ : state) {
		const std::string path = g_db_path + "-bare-" + std::to_string(associated) + "-" + std::to_string(run++);
		const auto t0 = Clock::now();
		const bool ok = bare_insert(path, rows);
		const auto t1 = Clock::now();
		for (const char *suffix : {"", "-wal", "-shm"})
			std::remove((path + suffix).c_str());
		if (!ok) {
			state.SkipWithError("the bare insert failed");
			break;
		}
		state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
	}
	state.counters["events"] = static_cast<double>(n);
	state.counters["events_per_second"] =
		benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
	state.SetLabel(associated ? "bare SQLite, 8 classifiers, 2 witnesses, 2 snapshots" : "bare SQLite, 8 classifiers");
}
BENCHMARK(BM_BareSqliteInsert)
	->Args({50000, 0})
	->Args({50000, 2})
	->Iterations(4)
	->UseManualTime()
	->Unit(benchmark::kMillisecond);

/*
 * The six formatted classifier texts of a detection, through the entries'
 * formatter and through vsnprintf, in alternating blocks of the same run.
 */
int format_with(bool ours, char *out, size_t room, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const int n = ours ? tarq::auditlog::format_text(out, room, fmt, ap) : std::vsnprintf(out, room, fmt, ap);
	va_end(ap);
	return n;
}

size_t detection_texts(bool ours, long sec, long ms, double lat, double lng)
{
	char out[128];
	size_t n = 0;
	n += static_cast<size_t>(format_with(ours, out, sizeof out,
		"{\"value\":\"target\",\"inited_at\":\"%ld%03ld\",\"created\":\"%ld%03ld\"}", sec - 60, 123L, sec, ms));
	n += static_cast<size_t>(format_with(ours, out, sizeof out, "{\"value\":\"%.6f\"}", lat));
	n += static_cast<size_t>(format_with(ours, out, sizeof out, "{\"value\":\"%.6f\"}", lng));
	n += static_cast<size_t>(format_with(ours, out, sizeof out, "{\"value\":\"%s\"}", "vehicle"));
	n += static_cast<size_t>(format_with(ours, out, sizeof out, "{\"value\":\"%s\"}", "1f0c8e2a-9d41-11f0-8a31-0b5e1c2d3e4f"));
	benchmark::DoNotOptimize(out);
	return n;
}

void BM_ClassifierTexts(benchmark::State &state)
{
	constexpr int kBlock = 256;
	double ours_s = 0, theirs_s = 0;
	long k = 0;
	size_t bytes = 0;
	for (auto _ : state) {
		for (const bool ours : {true, false}) {
			const auto t0 = Clock::now();
			for (int i = 0; i < kBlock; i++, k++)
				bytes += detection_texts(ours, 1766400000L + k, k % 1000, 51.5 + static_cast<double>(k) * 1e-7,
					-0.12 - static_cast<double>(k) * 1e-7);
			(ours ? ours_s : theirs_s) += std::chrono::duration<double>(Clock::now() - t0).count();
		}
	}
	benchmark::DoNotOptimize(bytes);
	const double detections = static_cast<double>(state.iterations()) * kBlock;
	state.counters["ours_ns"] = ours_s / detections * 1e9;
	state.counters["vsnprintf_ns"] = theirs_s / detections * 1e9;
	state.SetLabel("five formatted texts of a detection, per detection");
}
BENCHMARK(BM_ClassifierTexts)->MinTime(0.5);

/* Another connection's write transaction on the audit database, while it lives. */
class StoreLock {
public:
	explicit StoreLock(const std::string &path)
	{
		if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
			return;
		sqlite3_busy_timeout(db_, 10000);
		held_ = sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
	}
	~StoreLock()
	{
		if (held_)
			sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
		sqlite3_close(db_);
	}
	StoreLock(const StoreLock &) = delete;
	StoreLock &operator=(const StoreLock &) = delete;

	bool held() const { return held_; }

private:
	sqlite3 *db_ = nullptr;
	bool held_ = false;
};

void BM_PushLatency(benchmark::State &state)
{
	constexpr size_t n = 20000;
	const bool locked = state.range(0) != 0;
	std::vector<tarq_auditentry *> burst;
	std::vector<double> latency;
	latency.reserve(n);
	double pending_while_locked = 0;
	for (auto _ : state) {
		if (!build(burst, n, 0)) {
			release(burst);
			state.SkipWithError("cannot build the events");
			break;
		}
		tarq::auditlog::flush(60s);
		bool stored_while_locked = false;
		{
			std::unique_ptr<StoreLock> lock;
			if (locked) {
				lock = std::make_unique<StoreLock>(g_db_path);
				if (!lock->held()) {
					release(burst);
					state.SkipWithError("cannot take the database's write lock");
					break;
				}
			}
			for (tarq_auditentry *e : burst) {
				const auto t0 = Clock::now();
				tarq_auditlog_push(e);
				const auto t1 = Clock::now();
				latency.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
			}
			/* Holds the lock a while longer: none of the burst may be stored meanwhile. */
			if (locked)
				stored_while_locked = tarq::auditlog::flush(300ms);
		}
		const bool stored = tarq::auditlog::flush(60s);
		release(burst);
		if (!stored) {
			state.SkipWithError("the burst was not stored after the lock went");
			break;
		}
		if (locked && stored_while_locked) {
			state.SkipWithError("the writer stored while another connection held the lock");
			break;
		}
		pending_while_locked = locked ? static_cast<double>(n) : 0;
	}
	if (latency.empty())
		return;
	std::sort(latency.begin(), latency.end());
	auto at = [&](double q) { return latency[static_cast<size_t>(q * static_cast<double>(latency.size() - 1))]; };
	state.counters["push_p50_ns"] = at(0.50);
	state.counters["push_p99_ns"] = at(0.99);
	state.counters["push_p999_ns"] = at(0.999);
	state.counters["push_max_ns"] = latency.back();
	state.counters["pushes"] = static_cast<double>(latency.size());
	state.counters["pending_while_locked"] = pending_while_locked;
	state.SetLabel(locked ? "store held by another connection" : "writer storing freely");
}
BENCHMARK(BM_PushLatency)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

/*
 * A stop while another connection holds the database's write lock: how long
 * it takes against its stop timeout (1 s here), with a burst queued. The log
 * is started again afterwards, and stores what the stop kept in the spill file.
 */
void BM_StopWhileLocked(benchmark::State &state)
{
	constexpr size_t n = 20000;
	double stop_s = 0;
	for (auto _ : state) {
		std::vector<tarq_auditentry *> burst;
		if (!build(burst, n, 0)) {
			release(burst);
			state.SkipWithError("cannot build the events");
			break;
		}
		tarq::auditlog::flush(60s);
		tarq::auditlog::stop();
		tarq::auditlog::Options options;
		options.queue_limit = std::size_t{2} << 30;
		options.stop_timeout = 1s;
		std::string error;
		if (!tarq::auditlog::start(g_db_path, options, &error)) {
			release(burst);
			state.SkipWithError(error.c_str());
			break;
		}
		{
			StoreLock lock(g_db_path);
			for (tarq_auditentry *e : burst)
				tarq_auditlog_push(e);
			const auto t0 = Clock::now();
			tarq::auditlog::stop();
			stop_s = std::chrono::duration<double>(Clock::now() - t0).count();
		}
		release(burst);
		options.stop_timeout = 10s;
		if (!tarq::auditlog::start(g_db_path, options, &error) || !tarq::auditlog::flush(60s)) {
			state.SkipWithError("the log did not store the spill file after the stop");
			break;
		}
	}
	state.counters["stop_s"] = stop_s;
	state.counters["stop_timeout_s"] = 1;
	state.SetLabel("20,000 entries queued, store held by another connection");
}
BENCHMARK(BM_StopWhileLocked)->Iterations(1)->Unit(benchmark::kMillisecond);

long long count_events(const std::string &path)
{
	sqlite3 *db = nullptr;
	long long n = -1;
	if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
		sqlite3_stmt *s = nullptr;
		if (sqlite3_prepare_v2(db, "SELECT count(*) FROM events", -1, &s, nullptr) == SQLITE_OK &&
			sqlite3_step(s) == SQLITE_ROW)
			n = sqlite3_column_int64(s, 0);
		sqlite3_finalize(s);
	}
	sqlite3_close(db);
	return n;
}

/*
 * The spill's throughput: another connection holds the database's write lock,
 * so that everything pushed goes to the spill file; the burst is pushed in
 * rounds that the queue's limit holds (8 MiB here), each once the spill
 * thread has written what waited, and timed until the file holds all of it.
 * Against BM_WriterThroughput/50000/0, the same entries into the database.
 * Afterwards the lock goes and the writer must store every entry once.
 */
void BM_SpillThroughput(benchmark::State &state)
{
	const auto n = static_cast<size_t>(state.range(0));
	constexpr std::size_t kLimit = std::size_t{8} << 20;
	constexpr size_t kRound = 1024;
	std::vector<tarq_auditentry *> burst;
	for (auto _ : state) {
		if (!build(burst, n, 0)) {
			release(burst);
			state.SkipWithError("cannot build the events");
			break;
		}
		tarq::auditlog::flush(60s);
		tarq::auditlog::stop();
		const long long before = count_events(g_db_path);
		tarq::auditlog::Options options;
		options.queue_limit = kLimit;
		std::string error;
		if (!tarq::auditlog::start(g_db_path, options, &error)) {
			release(burst);
			state.SkipWithError(error.c_str());
			break;
		}
		bool written = true;
		Clock::time_point t0, t1;
		{
			StoreLock lock(g_db_path);
			if (!lock.held()) {
				release(burst);
				state.SkipWithError("cannot take the database's write lock");
				break;
			}
			t0 = Clock::now();
			for (size_t i = 0; i < n && written; i++) {
				if (i % kRound == 0)
					written = tarq::auditlog::wait_held_at_most(kLimit / 2, 60s);
				tarq_auditlog_push(burst[i]);
			}
			/* All but what the writer read back from the file to retry (an eighth of the limit). */
			written = written && tarq::auditlog::wait_held_at_most(kLimit / 8 + 4096, 60s);
			t1 = Clock::now();
		}
		release(burst);
		const bool stored = tarq::auditlog::flush(120s);
		tarq::auditlog::stop();
		const long long after = count_events(g_db_path);
		if (!bench::start_audit_log_at(g_db_path, "auditlog_bench")) {
			state.SkipWithError("cannot start the audit log again");
			break;
		}
		if (!written || !stored) {
			state.SkipWithError("the spill did not take the burst, or the writer did not store it after");
			break;
		}
		if (after - before != static_cast<long long>(n)) {
			state.SkipWithError(("stored " + std::to_string(after - before) + " of the burst").c_str());
			break;
		}
		state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
	}
	state.counters["events"] = static_cast<double>(n);
	state.counters["events_per_second"] =
		benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
	state.SetLabel("8 classifiers into the spill file, store held by another connection");
}
BENCHMARK(BM_SpillThroughput)->Arg(50000)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;

	bench::TempDir dir;
	if (!bench::start_audit_log(dir, "auditlog_bench", &g_db_path))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	tarq::auditlog::stop();
	benchmark::Shutdown();
	return bench::exit_status("auditlog_bench");
}
