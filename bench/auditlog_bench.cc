/*
 * The audit log's writer and its push.
 *
 * BM_WriterThroughput pushes a burst of detection events (eight classifiers,
 * with or without two associated devices) that were built beforehand, and
 * times the burst until the writer has stored all of it: events per second
 * of the writer, batched as the writer batches them.
 *
 * In the same run, the burst's rows, read back from the audit database, go
 * into a new database with the same tables, settings and one transaction,
 * through one prepared one-row INSERT per table: the bare SQLite bulk insert
 * that the writer's rate is set against.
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
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "host/auditlog.h"
#include "host/obj2.h"
#include "host/utils.h"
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

/* A value of a stored row: a number, or a text (has_text). */
struct Value {
	bool has_text = false;
	sqlite3_int64 number = 0;
	std::string text;
};
using Row = std::vector<Value>;

/* The rows of one table, and the table's columns. */
struct Table {
	std::string name;
	int columns = 0;
	std::vector<Row> rows;
};

/* Every row of the tables that the writer fills, read from its database; false when it cannot. */
bool read_rows(const std::string &path, std::vector<Table> &tables, std::vector<std::string> &schema)
{
	sqlite3 *db = nullptr;
	bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
	sqlite3_stmt *s = nullptr;
	ok = ok && sqlite3_prepare_v2(db, "SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY name",
		-1, &s, nullptr) == SQLITE_OK;
	while (ok && sqlite3_step(s) == SQLITE_ROW) {
		tables.push_back({reinterpret_cast<const char *>(sqlite3_column_text(s, 0)), 0, {}});
		schema.push_back(reinterpret_cast<const char *>(sqlite3_column_text(s, 1)));
	}
	sqlite3_finalize(s);
	for (Table &t : tables) {
		sqlite3_stmt *q = nullptr;
		ok = ok && sqlite3_prepare_v2(db, ("SELECT * FROM " + t.name).c_str(), -1, &q, nullptr) == SQLITE_OK;
		if (!ok)
			break;
		t.columns = sqlite3_column_count(q);
		while (sqlite3_step(q) == SQLITE_ROW) {
			Row row(static_cast<size_t>(t.columns));
			for (int c = 0; c < t.columns; c++) {
				Value &v = row[static_cast<size_t>(c)];
				if (sqlite3_column_type(q, c) == SQLITE_TEXT) {
					v.has_text = true;
					v.text = reinterpret_cast<const char *>(sqlite3_column_text(q, c));
				} else {
					v.number = sqlite3_column_int64(q, c);
				}
			}
			t.rows.push_back(std::move(row));
		}
		sqlite3_finalize(q);
	}
	sqlite3_close(db);
	return ok;
}

/*
 * The bare bulk insert: the same tables and settings as the writer's
 * database, one transaction, one prepared one-row INSERT per table. Its wall
 * time in seconds, or a negative value when SQLite refused.
 */
double bare_insert(const std::string &path, const std::vector<Table> &tables, const std::vector<std::string> &schema)
{
	std::remove(path.c_str());
	std::remove((path + "-wal").c_str());
	std::remove((path + "-shm").c_str());
	sqlite3 *db = nullptr;
	bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK;
	for (const char *sql : {"PRAGMA page_size=16384", "PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
		     "PRAGMA cache_size=-16384"})
		ok = ok && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
	for (const std::string &sql : schema)
		ok = ok && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
	std::vector<sqlite3_stmt *> inserts;
	for (const Table &t : tables) {
		std::string sql = "INSERT INTO " + t.name + " VALUES (";
		for (int c = 0; c < t.columns; c++)
			sql += c ? ",?" : "?";
		sql += ")";
		sqlite3_stmt *st = nullptr;
		ok = ok && sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK;
		inserts.push_back(st);
	}
	const auto t0 = Clock::now();
	ok = ok && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
	for (size_t i = 0; ok && i < tables.size(); i++) {
		sqlite3_stmt *st = inserts[i];
		for (const Row &row : tables[i].rows) {
			for (size_t c = 0; c < row.size(); c++) {
				const int at = static_cast<int>(c) + 1;
				if (row[c].has_text)
					sqlite3_bind_text(st, at, row[c].text.data(), static_cast<int>(row[c].text.size()),
						SQLITE_STATIC);
				else
					sqlite3_bind_int64(st, at, row[c].number);
			}
			ok = sqlite3_step(st) == SQLITE_DONE && sqlite3_reset(st) == SQLITE_OK;
			if (!ok)
				break;
		}
	}
	ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
	const auto t1 = Clock::now();
	for (sqlite3_stmt *st : inserts)
		sqlite3_finalize(st);
	sqlite3_close(db);
	return ok ? std::chrono::duration<double>(t1 - t0).count() : -1;
}

/* Deletes every stored row, so that the next burst's rows can be read back alone. */
bool clear_rows(const std::string &path, const std::vector<Table> &tables)
{
	sqlite3 *db = nullptr;
	bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
	sqlite3_busy_timeout(db, 10000);
	for (const Table &t : tables)
		ok = ok && sqlite3_exec(db, ("DELETE FROM " + t.name).c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
	sqlite3_close(db);
	return ok;
}

void BM_WriterThroughput(benchmark::State &state)
{
	const auto n = static_cast<size_t>(state.range(0));
	const auto associated = static_cast<int>(state.range(1));
	std::vector<tarq_auditentry *> burst;
	double writer_cpu = 0, wall = 0, bare_wall = 0;
	const std::string bare_path = g_db_path + ".bare";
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

		/* The same rows through the bare bulk insert; the writer's tables are emptied for the next burst. */
		std::vector<Table> tables;
		std::vector<std::string> schema;
		const double bare = read_rows(g_db_path, tables, schema) ? bare_insert(bare_path, tables, schema) : -1;
		if (bare < 0 || !clear_rows(g_db_path, tables)) {
			state.SkipWithError("the bare bulk insert failed");
			break;
		}
		bare_wall += bare;
	}
	std::remove(bare_path.c_str());
	state.counters["events"] = static_cast<double>(n);
	/* Events per second of each, over all iterations. */
	if (wall > 0 && bare_wall > 0) {
		const double iterations = static_cast<double>(state.iterations());
		state.counters["writer_events_per_s"] = static_cast<double>(n) * iterations / wall;
		state.counters["bare_events_per_s"] = static_cast<double>(n) * iterations / bare_wall;
	}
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
