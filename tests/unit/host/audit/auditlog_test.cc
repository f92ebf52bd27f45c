// The audit log: entries keep what they are given in order, pushes reach
// SQLite (once each, also from many threads, also across a restart), stop and
// flush store everything, Captures see pushes, and errors say what was wrong.
#include "host/audit/auditlog.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/audit/auditlog_entry.h"
#include "host/core/journal.h"
#include "host/core/logger.h"
#include "host/core/metrics.h"
#include "host/core/obj2.h"
#include "host/testing/auditlog_capture.h"
#include "tarq/obj2.h"
#include "tests/support/metrics_text.h"
#include "tests/support/small_disk.h"

namespace {

namespace audit = tarq::auditlog;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;

// A fresh directory per test, removed afterwards; the log is stopped first.
class AuditLog : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::string templ = (std::filesystem::temp_directory_path() / "tarq-audit-XXXXXX").string();
		ASSERT_NE(mkdtemp(templ.data()), nullptr);
		dir_ = templ;
		db_ = (dir_ / "audit.db").string();
	}
	void TearDown() override
	{
		audit::stop();
		std::filesystem::remove_all(dir_);
	}

	void start()
	{
		std::string error;
		ASSERT_TRUE(audit::start(db_, &error)) << error;
	}

	std::vector<audit::Entry> read_all(audit::Query q = {})
	{
		std::string error;
		q.db_path = db_;
		auto entries = audit::read(q, &error);
		EXPECT_EQ(error, "");
		return entries;
	}

	/* Each of threads pushed 0..each-1 as its contexts under an objid of its own: each stored once, in order. */
	void expect_each_thread_in_order(int threads, int each)
	{
		std::map<std::string, std::vector<int>> seen;
		for (const auto &e : read_all())
			seen[e.objid].push_back(std::stoi(e.context));
		ASSERT_EQ(seen.size(), static_cast<size_t>(threads));
		std::vector<int> in_order(each);
		for (int i = 0; i < each; ++i)
			in_order[i] = i;
		for (const auto &[objid, contexts] : seen)
			EXPECT_EQ(contexts, in_order) << objid << ": each push once, in the thread's order";
	}

	std::filesystem::path dir_;
	std::string db_;
};

timeval tv_of(time_t sec, suseconds_t usec)
{
	timeval tv{};
	tv.tv_sec = sec;
	tv.tv_usec = usec;
	return tv;
}

void make_db_with_version(const std::string &path, int version)
{
	sqlite3 *db = nullptr;
	ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
	const std::string sql = "PRAGMA user_version=" + std::to_string(version);
	EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
	sqlite3_close(db);
}

// A series' value in the host's metrics now; 0 before it exists.
double metric(const std::string &series)
{
	return std::max(0.0, tarq::test::sample(tarq::metrics::render(), series));
}

// Pushes one entry with n numbered classifiers and releases it; the push's result.
int push_simple(const char *objid, const std::string &context, int n_classifiers = 1)
{
	const timeval created = tv_of(1'766'400'000, 5'000);
	tarq_auditentry *e =
		tarq_auditentry_alloc2(objid, TARQ_AUDIT_SOURCE_SENSOR, 81, context.c_str(), &created);
	if (!e)
		return -2;
	for (int i = 0; i < n_classifiers; ++i)
		tarq_auditentry_add_classifier2(e, "n", "{\"value\":\"%d\"}", i);
	const int rc = tarq_auditlog_push(e);
	ao2_ref(e, -1);
	return rc;
}

// The shape of a sensor event, with more than fits inline: classifiers past
// the inline records, a value past the inline text, witnesses and snapshots
// interleaved.
audit::Entry expected_sensor_entry()
{
	audit::Entry x;
	x.objid = "00000000000000ab";
	x.source = TARQ_AUDIT_SOURCE_SENSOR;
	x.type = 81;
	x.context = "13814000-1dd2-11b2-8000-010000000000";
	x.created = tv_of(1'766'400'000, 999'999);
	x.classifiers = {
		{"EVENT-SOURCE", "{\"value\":\"sensor\"}"},
		{"GEO-target",
			"{\"value\":\"target\",\"inited_at\":\"1766400000005\",\"created\":\"1766400000999\"}"},
		{"GEO-lat", "{\"value\":\"51.500000\"}"},
		{"long", "{\"value\":\"" + std::string(5000, 'x') + "\"}"},
		{"empty", ""},
	};
	for (int i = 0; i < 12; ++i)
		x.classifiers.push_back({"extra-" + std::to_string(i), std::to_string(i * i)});
	x.witnesses = {"camera-1", "camera-2"};
	x.snapshots = {{"camera-1", 0, {}}, {"camera-2", 3, {}}};
	return x;
}

// Builds x through the C API the way a module does; the entry holds one reference.
tarq_auditentry *build(const audit::Entry &x)
{
	tarq_auditentry *e =
		tarq_auditentry_alloc2(x.objid.c_str(), x.source, x.type, x.context.c_str(), &x.created);
	if (!e)
		return nullptr;
	for (const auto &c : x.classifiers) {
		// Through the format, not as a literal, so that vsnprintf does the work.
		if (c.name == "GEO-lat")
			tarq_auditentry_add_classifier2(e, c.name.c_str(), "{\"value\":\"%.6f\"}", 51.5);
		else
			tarq_auditentry_add_classifier2(e, c.name.c_str(), "%s", c.value.c_str());
		if (c.name == "GEO-lat") {
			for (size_t i = 0; i < x.witnesses.size(); ++i) {
				tarq_auditentry_add_witness(e, x.witnesses[i].c_str());
				tarq_auditentry_add_snapshot_w_retry(e, x.snapshots[i].device.c_str(),
					x.snapshots[i].retry);
			}
		}
	}
	return e;
}

void expect_same(const audit::Entry &got, const audit::Entry &want, const std::string &name)
{
	EXPECT_EQ(got.objid, want.objid) << name;
	EXPECT_EQ(got.source, want.source) << name;
	EXPECT_EQ(got.type, want.type) << name;
	EXPECT_EQ(got.context, want.context) << name;
	EXPECT_EQ(got.created.tv_sec, want.created.tv_sec) << name;
	EXPECT_EQ(got.created.tv_usec, want.created.tv_usec) << name;
	EXPECT_EQ(got.classifiers, want.classifiers) << name;
	EXPECT_EQ(got.witnesses, want.witnesses) << name;
	EXPECT_EQ(got.snapshots, want.snapshots) << name;
}

TEST_F(AuditLog, EntryKeepsEverythingInCallOrderInCaptureAndStore)
{
	start();
	const audit::Entry want = expected_sensor_entry();
	tarq::journal::Recorder journal;
	audit::Capture capture;
	tarq_auditentry *e = build(want);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(tarq_auditlog_push(e), 0);
	ao2_ref(e, -1);

	EXPECT_EQ(journal.calls(),
		(std::vector<std::string>{
			"tarq_auditentry_add_witness:camera-1",
			"tarq_auditentry_add_snapshot_w_retry:camera-1:0",
			"tarq_auditentry_add_witness:camera-2",
			"tarq_auditentry_add_snapshot_w_retry:camera-2:3",
			"tarq_auditlog_push:" + want.context,
		}));
	const auto captured = capture.entries();
	ASSERT_EQ(captured.size(), 1u);
	expect_same(captured[0], want, "captured");

	ASSERT_TRUE(audit::flush(kWait));
	const auto stored = read_all();
	ASSERT_EQ(stored.size(), 1u);
	EXPECT_EQ(stored[0].id, 1);
	expect_same(stored[0], want, "stored");
	EXPECT_EQ(stored[0].classifier("GEO-lat"), "{\"value\":\"51.500000\"}");
	EXPECT_EQ(stored[0].classifier("absent"), std::nullopt);
}

TEST_F(AuditLog, RefusesChangesAfterThePushAndBadArguments)
{
	start();
	const timeval created = tv_of(1, 0);
	tarq_auditentry *e = tarq_auditentry_alloc2("1", TARQ_AUDIT_SOURCE_SENSOR, 81, "ctx", &created);
	ASSERT_NE(e, nullptr);
	struct Case {
		const char *name;
		std::function<int()> call;
		const char *logged;
	};
	const Case before_push[] = {
		{"classifier without a name",
			[&] { return tarq_auditentry_add_classifier2(e, nullptr, "x"); }, "no name"},
		{"witness without a device", [&] { return tarq_auditentry_add_witness(e, nullptr); },
			"no device name"},
		{"snapshot without a device",
			[&] { return tarq_auditentry_add_snapshot_w_retry(e, nullptr, 0); },
			"no device name"},
		{"snapshot with a negative retry",
			[&] { return tarq_auditentry_add_snapshot_w_retry(e, "c", -1); }, "negative retry"},
		{"witness of no entry", [&] { return tarq_auditentry_add_witness(nullptr, "c"); },
			"no entry"},
		{"push of no entry", [&] { return tarq_auditlog_push(nullptr); }, "no entry"},
	};
	for (const Case &c : before_push) {
		tarq::log::Capture log;
		EXPECT_EQ(c.call(), -1) << c.name;
		EXPECT_TRUE(log.contains(c.logged)) << c.name;
	}
	ASSERT_EQ(tarq_auditlog_push(e), 0);
	const Case after_push[] = {
		{"classifier", [&] { return tarq_auditentry_add_classifier2(e, "n", "v"); },
			"pushed already"},
		{"witness", [&] { return tarq_auditentry_add_witness(e, "c"); }, "pushed already"},
		{"snapshot", [&] { return tarq_auditentry_add_snapshot_w_retry(e, "c", 0); },
			"pushed already"},
		{"second push", [&] { return tarq_auditlog_push(e); }, "pushed already"},
	};
	for (const Case &c : after_push) {
		tarq::log::Capture log;
		EXPECT_EQ(c.call(), -1) << c.name;
		EXPECT_TRUE(log.contains(c.logged)) << c.name;
	}
	ao2_ref(e, -1);
	EXPECT_EQ(tarq_auditentry_alloc2(nullptr, 0, 0, "ctx", &created), nullptr);

	ASSERT_TRUE(audit::flush(kWait));
	const auto stored = read_all();
	ASSERT_EQ(stored.size(), 1u) << "a refused second push stores nothing";
	EXPECT_TRUE(stored[0].classifiers.empty());
	EXPECT_TRUE(stored[0].witnesses.empty());
	EXPECT_TRUE(stored[0].snapshots.empty());
}

TEST_F(AuditLog, ReadSelectsByObjectContextIdAndLimit)
{
	start();
	for (int i = 0; i < 6; ++i)
		ASSERT_EQ(push_simple(i % 2 ? "odd" : "even", "ctx-" + std::to_string(i % 3)), 0);
	ASSERT_TRUE(audit::flush(kWait));
	struct Case {
		const char *name;
		const char *objid;
		const char *context;
		std::int64_t after_id;
		size_t limit;
		std::vector<std::int64_t> ids;
	};
	const Case cases[] = {
		{"all", "", "", 0, 0, {1, 2, 3, 4, 5, 6}},
		{"by object", "odd", "", 0, 0, {2, 4, 6}},
		{"by context", "", "ctx-1", 0, 0, {2, 5}},
		{"object and context", "even", "ctx-2", 0, 0, {3}},
		{"after an id", "", "", 4, 0, {5, 6}},
		{"limit", "", "", 1, 2, {2, 3}},
		{"nothing matches", "none", "", 0, 0, {}},
	};
	for (const Case &c : cases) {
		audit::Query q;
		q.objid = c.objid;
		q.context = c.context;
		q.after_id = c.after_id;
		q.limit = c.limit;
		std::vector<std::int64_t> ids;
		for (const auto &e : read_all(q))
			ids.push_back(e.id);
		EXPECT_EQ(ids, c.ids) << c.name;
	}
}

TEST_F(AuditLog, StopStoresEverythingAndARestartAppends)
{
	start();
	for (int i = 0; i < 300; ++i)
		ASSERT_EQ(push_simple("dev", "first", 8), 0);
	audit::stop(); // no flush: stop must store what is queued
	EXPECT_FALSE(audit::running());
	ASSERT_EQ(read_all().size(), 300u);

	start(); // the host starts again on the same database
	ASSERT_EQ(push_simple("dev", "second", 2), 0);
	audit::stop();
	const auto stored = read_all();
	ASSERT_EQ(stored.size(), 301u);
	EXPECT_EQ(stored.front().context, "first");
	EXPECT_EQ(stored.front().classifiers.size(), 8u);
	EXPECT_EQ(stored.front().classifiers[7].value, "{\"value\":\"7\"}");
	EXPECT_EQ(stored.back().context, "second");
	EXPECT_EQ(stored.back().id, 301);
	EXPECT_EQ(stored.back().classifiers.size(), 2u);
}

TEST_F(AuditLog, ConcurrentPushesAreAllStoredOnceInEachThreadsOrder)
{
	start();
	constexpr int kThreads = 6;
	constexpr int kEach = 1500;
	std::vector<std::thread> threads;
	std::atomic<int> failures{0};
	for (int t = 0; t < kThreads; ++t) {
		threads.emplace_back([t, &failures] {
			const std::string objid = "thread-" + std::to_string(t);
			for (int i = 0; i < kEach; ++i)
				if (push_simple(objid.c_str(), std::to_string(i)) != 0)
					++failures;
		});
	}
	for (auto &t : threads)
		t.join();
	EXPECT_EQ(failures.load(), 0);
	ASSERT_TRUE(audit::flush(kWait));
	expect_each_thread_in_order(kThreads, kEach);
}

TEST_F(AuditLog, PushesGoOnWhileTheDatabaseIsLockedAndNothingIsLost)
{
	start();
	ASSERT_EQ(push_simple("dev", "before"), 0);
	ASSERT_TRUE(audit::flush(kWait));
	sqlite3 *other = nullptr;
	ASSERT_EQ(sqlite3_open(db_.c_str(), &other), SQLITE_OK);
	ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
	for (int i = 0; i < 50; ++i)
		ASSERT_EQ(push_simple("dev", "locked", 8), 0) << "push " << i;
	EXPECT_FALSE(audit::flush(50ms)) << "stored while another connection held the write lock";
	ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
	sqlite3_close(other);
	ASSERT_TRUE(audit::flush(kWait));
	EXPECT_EQ(read_all().size(), 51u);
}

TEST_F(AuditLog, NotRunningRefusesAndSaysSoOnceUnlessACaptureListens)
{
	const std::string not_running = "tarq_audit_events_lost_total{reason=\"not_running\"}";
	const double lost_before = metric(not_running);
	{
		tarq::log::Capture log;
		for (int i = 0; i < 3; ++i)
			EXPECT_EQ(push_simple("dev", "lost"), -1) << "push " << i;
		EXPECT_EQ(log.count("The audit log is not running"), 1u);
	}
	{
		audit::Capture capture;
		EXPECT_EQ(push_simple("dev", "captured"), 0);
		ASSERT_EQ(capture.size(), 1u);
		EXPECT_EQ(capture.entries()[0].context, "captured");
	}
	tarq::log::Capture log;
	start();
	EXPECT_TRUE(log.contains("3 audit entries were pushed while the audit log was not running"));
	EXPECT_EQ(metric(not_running) - lost_before, 3) << "the metrics count what the log says";
	audit::stop();
	EXPECT_TRUE(read_all().empty());
}

TEST_F(AuditLog, CapturesKeepPushOrderAndNest)
{
	start();
	audit::Capture outer;
	ASSERT_EQ(push_simple("dev", "a"), 0);
	{
		audit::Capture inner;
		ASSERT_EQ(push_simple("dev", "b"), 0);
		ASSERT_EQ(push_simple("dev", "c"), 0);
		ASSERT_TRUE(inner.wait_for(2, kWait));
		ASSERT_EQ(inner.size(), 2u);
		EXPECT_EQ(inner.entries()[1].context, "c");
	}
	ASSERT_EQ(push_simple("dev", "d"), 0);
	std::string contexts;
	for (const auto &e : outer.entries()) {
		EXPECT_EQ(e.id, 0);
		contexts += e.context;
	}
	EXPECT_EQ(contexts, "abcd");
	EXPECT_FALSE(outer.wait_for(5, 1ms));
	ASSERT_TRUE(audit::flush(kWait));
}

TEST_F(AuditLog, FlushWaitsForTheWriter)
{
	start();
	for (int i = 0; i < 2000; ++i)
		ASSERT_EQ(push_simple("dev", "x", 8), 0);
	ASSERT_TRUE(audit::flush(kWait));
	EXPECT_EQ(read_all().size(), 2000u);
	EXPECT_TRUE(audit::flush(0ms)) << "nothing outstanding";
}

TEST_F(AuditLog, StartFailuresNameTheProblem)
{
	std::filesystem::create_directory(dir_ / "a-directory");
	std::ofstream(dir_ / "not-a-db") << std::string(4096, 'z');
	make_db_with_version((dir_ / "newer.db").string(), 99);
	struct Case {
		const char *name;
		std::string path;
		std::vector<std::string> said;
	};
	const Case cases[] = {
		{"missing directory", (dir_ / "missing" / "audit.db").string(),
			{"cannot open audit database", "missing/audit.db", "unable to open"}},
		{"a directory", (dir_ / "a-directory").string(), {"audit database", "a-directory"}},
		{"not a database", (dir_ / "not-a-db").string(), {"not-a-db", "not a database"}},
		{"newer schema", (dir_ / "newer.db").string(),
			{"newer.db", "schema version 99", "version 2"}},
	};
	for (const Case &c : cases) {
		std::string error;
		EXPECT_FALSE(audit::start(c.path, &error)) << c.name;
		EXPECT_FALSE(audit::running()) << c.name;
		for (const auto &text : c.said)
			EXPECT_NE(error.find(text), std::string::npos) << c.name << ": " << error;
	}

	start();
	std::string error;
	EXPECT_FALSE(audit::start(db_, &error));
	EXPECT_NE(error.find("running already"), std::string::npos) << error;

	audit::stop();
	error.clear();
	audit::Query missing;
	missing.db_path = (dir_ / "missing.db").string();
	EXPECT_TRUE(audit::read(missing, &error).empty());
	EXPECT_NE(error.find("missing.db"), std::string::npos) << error;
}

} // namespace

// The log's threads carry their names (Linux takes 15 characters at most,
// and a longer name is refused: the thread would show as the process).
TEST_F(AuditLog, ItsThreadsAreNamed)
{
	auto names = [] {
		std::multiset<std::string> found;
		for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
			std::ifstream comm(task.path() / "comm");
			std::string name;
			if (std::getline(comm, name))
				found.insert(name);
		}
		return found;
	};
	start();
	const auto running = names();
	audit::stop();
	for (const char *name : {"tarq-audit", "tarq-audit-ckpt", "tarq-audit-spil"})
		EXPECT_EQ(running.count(name), 1u) << name;
	EXPECT_EQ(names().count("tarq-audit"), 0u) << "the writer ended with the stop";
}

// ---- The database's faults -------------------------------------------------

namespace fault {

// Another connection's hold on the database, for as long as it lives.
class Hold {
public:
	Hold(const std::string &path, const char *sql)
	{
		if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK)
			return;
		held_ = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
	}
	~Hold()
	{
		sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
		sqlite3_close(db_);
	}
	Hold(const Hold &) = delete;
	Hold &operator=(const Hold &) = delete;

	bool held() const { return held_; }
	// Events this connection sees (its snapshot, when it holds one).
	long long events() const
	{
		sqlite3_stmt *s = nullptr;
		long long n = -1;
		if (sqlite3_prepare_v2(db_, "SELECT count(*) FROM events", -1, &s, nullptr) == SQLITE_OK &&
			sqlite3_step(s) == SQLITE_ROW)
			n = sqlite3_column_int64(s, 0);
		sqlite3_finalize(s);
		return n;
	}

private:
	sqlite3 *db_ = nullptr;
	bool held_ = false;
};

} // namespace fault

// While each fault lasts, pushes go on with the entries held in memory under
// the queue's limit, and a stop returns while the fault is still there; after
// the next start every entry pushed is stored once, in push order.
TEST_F(AuditLog, DatabaseFaultsKeepMemoryBoundedStopsBoundedAndLoseNothing)
{
	constexpr int kPushes = 3000; // about 2.7 MB of entries: ten times the limit
	struct Case {
		const char *name;
		const char *hold_sql; // another connection's hold, or nullptr
		int max_pages;        // the database's size bound in this run
		bool refuses;         // the writer cannot store while the fault lasts
	};
	const Case cases[] = {
		{"locked by another connection", "BEGIN EXCLUSIVE", 0, true},
		{"disk full", nullptr, 24, true},
		{"a reader holding a snapshot", "BEGIN; SELECT count(*) FROM events", 0, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::filesystem::remove(db_);
		std::filesystem::remove(db_ + "-wal");
		std::filesystem::remove(db_ + "-shm");
		audit::Options options;
		options.queue_limit = 256 << 10;
		options.stop_timeout = 200ms;
		options.warn_interval = 1ms;
		options.busy_timeout = 20ms;
		options.max_pages = c.max_pages;
		{
			std::string error;
			ASSERT_TRUE(audit::start(db_, options, &error)) << error;
		}
		tarq::log::Capture log;
		std::unique_ptr<fault::Hold> hold;
		if (c.hold_sql) {
			ASSERT_EQ(push_simple("dev", "first"), 0);
			ASSERT_TRUE(audit::flush(kWait));
			hold = std::make_unique<fault::Hold>(db_, c.hold_sql);
			ASSERT_TRUE(hold->held());
		}
		const std::size_t live_before = tarq::obj2::live();
		std::size_t most_live = 0;
		for (int i = 0; i < kPushes; ++i) {
			// Rounds smaller than the room left past the queue, so that the
			// burst does not outrun the spill file's disk.
			if (i % 50 == 0) {
				ASSERT_TRUE(audit::wait_held_at_most(options.queue_limit / 2, kWait))
					<< "push " << i;
			}
			ASSERT_EQ(push_simple("dev", std::to_string(i), 8), 0) << "push " << i;
			most_live = std::max(most_live, tarq::obj2::live() - live_before);
		}
		EXPECT_LE(most_live * sizeof(tarq_auditentry), options.queue_limit)
			<< most_live << " entries held at most";
		if (c.refuses) {
			EXPECT_FALSE(audit::flush(1ms));
			EXPECT_TRUE(log.wait_for("audit entries wait to be stored", kWait))
				<< "a repeated warning";
			/* A slow writer may spill before the disk is full, and take the spill back while there is room. */
			EXPECT_EQ(log.count("the entries after them go to"),
				log.count("entries are queued in memory again") + 1)
				<< "each spill is said once as it begins and once as it ends";
			EXPECT_EQ(metric("tarq_audit_spilling"), 1) << "the metrics show the spill";
		} else {
			EXPECT_TRUE(audit::flush(kWait)) << "the writer goes on beside the reader";
			EXPECT_EQ(hold->events(), 1) << "the reader keeps its snapshot";
		}
		auto stopped = std::async(std::launch::async, [] { audit::stop(); });
		ASSERT_EQ(stopped.wait_for(kWait), std::future_status::ready)
			<< "the stop waits on the fault";
		EXPECT_EQ(std::filesystem::exists(audit::spill_path(db_)), c.refuses);
		hold.reset();

		start();
		ASSERT_EQ(push_simple("dev", "after"), 0);
		ASSERT_TRUE(audit::flush(kWait));
		audit::stop();
		EXPECT_FALSE(std::filesystem::exists(audit::spill_path(db_))) << "removed once stored";
		std::vector<std::string> want;
		if (c.hold_sql)
			want.push_back("first");
		for (int i = 0; i < kPushes; ++i)
			want.push_back(std::to_string(i));
		want.push_back("after");
		std::vector<std::string> got;
		std::int64_t last_id = 0;
		for (const auto &e : read_all()) {
			got.push_back(e.context);
			EXPECT_GT(e.id, last_id);
			last_id = e.id;
			if (e.context != "first" && e.context != "after") {
				ASSERT_EQ(e.classifiers.size(), 8u) << e.context;
				EXPECT_EQ(e.classifiers[7].value, "{\"value\":\"7\"}") << e.context;
			}
		}
		EXPECT_EQ(got, want) << "every push once, in push order";
		EXPECT_EQ(log.count("Lost"), 0u);
	}
}

// Threads push while the database is locked, so that a spill begins under
// them, and go on after it is free again, so that the spill ends under them:
// each push is stored once, in its thread's order, and none is lost.
TEST_F(AuditLog, ConcurrentPushesAcrossASpillAreStoredOnceInEachThreadsOrder)
{
	audit::Options options;
	options.queue_limit = 256 << 10;
	options.busy_timeout = 20ms;
	{
		std::string error;
		ASSERT_TRUE(audit::start(db_, options, &error)) << error;
	}
	tarq::log::Capture log;
	constexpr int kThreads = 6;
	constexpr int kEach = 600;
	auto hold = std::make_unique<fault::Hold>(db_, "BEGIN EXCLUSIVE");
	ASSERT_TRUE(hold->held());
	std::atomic<int> pushed{0}, failures{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; ++t) {
		threads.emplace_back([t, &pushed, &failures, limit = options.queue_limit] {
			const std::string objid = "thread-" + std::to_string(t);
			for (int i = 0; i < kEach; ++i) {
				// Rounds small enough, all threads together, for the spill file to keep up.
				if (i % 5 == 0 && !audit::wait_held_at_most(limit / 2, kWait))
					++failures;
				if (push_simple(objid.c_str(), std::to_string(i), 8) != 0)
					++failures;
				++pushed;
			}
		});
	}
	// Free once the spill has begun and a third of the pushes were made.
	const bool spilled = log.wait_for("the entries after them go to", kWait);
	while (spilled && pushed.load() < kThreads * kEach / 3)
		std::this_thread::yield();
	hold.reset();
	for (auto &t : threads)
		t.join();
	EXPECT_TRUE(spilled) << "a spill began";
	EXPECT_EQ(failures.load(), 0);
	ASSERT_TRUE(audit::flush(kWait));
	expect_each_thread_in_order(kThreads, kEach);
	EXPECT_EQ(log.count("Lost"), 0u);
}

// A reader's snapshot keeps every commit's pages in the WAL. Once it ends, a
// WAL that takes much of a small disk's room starts over and gives it back.
TEST_F(AuditLog, AWalAReaderHeldIsCutBackOnADiskShortOfRoom)
{
	const std::string disk_path = (dir_ / "disk").string();
	tarq::test::SmallDisk disk(disk_path, "4m");
	if (!disk.mounted())
		GTEST_SKIP() << disk.why();
	const std::string db = disk_path + "/audit.db";
	const std::string wal = db + "-wal";
	std::string error;
	ASSERT_TRUE(audit::start(db, &error)) << error;
	{
		fault::Hold reader(db, "BEGIN; SELECT count(*) FROM events");
		ASSERT_TRUE(reader.held());
		for (int commit = 0; commit < 48; ++commit) {
			ASSERT_EQ(push_simple("dev", std::to_string(commit), 2), 0);
			ASSERT_TRUE(audit::flush(kWait));
		}
		ASSERT_EQ(reader.events(), 0) << "the reader kept its snapshot";
	}
	const auto held = std::filesystem::file_size(wal);
	EXPECT_GT(held, 1u << 20) << "the WAL kept every commit's pages";
	for (int commit = 0; commit < 3; ++commit) {
		ASSERT_EQ(push_simple("dev", "after", 2), 0);
		ASSERT_TRUE(audit::flush(kWait));
	}
	EXPECT_LT(std::filesystem::file_size(wal), 256u << 10) << "the WAL had " << held << " bytes";
	audit::stop();
	audit::Query q;
	q.db_path = db;
	EXPECT_EQ(audit::read(q, &error).size(), 51u) << error;
}

// A host that starts again on a disk with room for SQLite's shared memory but
// not for one more page reads its database without writing to it: the events
// pushed meanwhile wait, and are stored once there is room.
TEST_F(AuditLog, ADatabaseOnANearlyFullDiskStartsAndStoresOnceThereIsRoom)
{
	const std::string disk_path = (dir_ / "disk").string();
	tarq::test::SmallDisk disk(disk_path, "1m");
	if (!disk.mounted())
		GTEST_SKIP() << disk.why();
	const std::string db = disk_path + "/audit.db";
	std::string error;
	ASSERT_TRUE(audit::start(db, &error)) << error;
	for (int i = 0; i < 100; ++i)
		ASSERT_EQ(push_simple("dev", "before", 2), 0);
	audit::stop();

	const std::string filler = disk_path + "/filler";
	{
		std::ofstream out(filler, std::ios::binary);
		const std::string block(4096, 'x');
		while (out.write(block.data(), static_cast<std::streamsize>(block.size())))
			;
	}
	/* The 32 KiB of the WAL index, and less than a WAL frame of a 16 KiB page besides. */
	const auto full = std::filesystem::file_size(filler);
	std::filesystem::resize_file(filler, (full - (32 << 10)) / 4096 * 4096);
	tarq::log::Capture log;
	ASSERT_TRUE(audit::start(db, &error)) << error;
	for (int i = 0; i < 10; ++i)
		ASSERT_EQ(push_simple("dev", "after", 2), 0);
	ASSERT_TRUE(log.wait_for("trying again", kWait)) << "the disk is full";
	std::filesystem::remove(filler);
	ASSERT_TRUE(audit::flush(kWait));
	audit::stop();
	audit::Query q;
	q.db_path = db;
	const auto stored = audit::read(q, &error);
	EXPECT_EQ(error, "");
	ASSERT_EQ(stored.size(), 110u);
	EXPECT_EQ(stored.back().context, "after");
	EXPECT_EQ(log.count("Lost"), 0u);
}

// A transaction that the full disk ends part-way leaves nothing of itself:
// each stored event has all its classifiers and no classifier lacks its
// event, however far each table's rows had gone in when the disk refused.
TEST_F(AuditLog, ABatchTheFullDiskRefusesLeavesNoRowBehind)
{
	audit::Options options;
	options.stop_timeout = 100ms;
	options.warn_interval = 1ms;
	options.max_pages = 24; // a few hundred events fit
	{
		std::string error;
		ASSERT_TRUE(audit::start(db_, options, &error)) << error;
	}
	tarq::log::Capture log;
	/* A first few stored while there is room, whatever size the writer's next batches take. */
	constexpr int kFirst = 50;
	for (int i = 0; i < kFirst; ++i)
		ASSERT_EQ(push_simple("dev", std::to_string(i), 8), 0) << "push " << i;
	ASSERT_TRUE(audit::flush(kWait));
	for (int i = kFirst; i < 2000; ++i)
		ASSERT_EQ(push_simple("dev", std::to_string(i), 8), 0) << "push " << i;
	ASSERT_TRUE(log.wait_for("audit entries wait to be stored", kWait)) << "the disk refused twice";
	audit::stop();

	sqlite3 *db = nullptr;
	ASSERT_EQ(sqlite3_open_v2(db_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
	auto count = [db](const char *sql) {
		sqlite3_stmt *s = nullptr;
		long long n = -1;
		if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK &&
			sqlite3_step(s) == SQLITE_ROW)
			n = sqlite3_column_int64(s, 0);
		sqlite3_finalize(s);
		return n;
	};
	const long long stored = count("SELECT count(*) FROM events");
	const long long partial = count("SELECT count(*) FROM events WHERE "
					"(SELECT count(*) FROM classifiers WHERE event_id = id) != 8");
	const long long orphans =
		count("SELECT count(*) FROM classifiers WHERE event_id NOT IN (SELECT id FROM events)");
	sqlite3_close(db);
	EXPECT_GE(stored, kFirst);
	EXPECT_LT(stored, 2000) << "the disk was full before the end";
	EXPECT_EQ(partial, 0) << "events stored without all their classifiers";
	EXPECT_EQ(orphans, 0) << "classifiers stored without their event";
}

// The number in the first line of the log that contains text, or -1.
long long number_before(const tarq::log::Capture &log, const std::string &text)
{
	for (const auto &line : log.lines()) {
		const size_t at = line.message.find(text);
		if (at == std::string::npos)
			continue;
		size_t start = at;
		while (start > 0 && line.message[start - 1] == ' ')
			--start;
		size_t digits = start;
		while (digits > 0 && std::isdigit(static_cast<unsigned char>(line.message[digits - 1])))
			--digits;
		if (digits < start)
			return std::stoll(line.message.substr(digits, start - digits));
	}
	return -1;
}

// When the disk refuses the spill file too, what is lost is counted exactly:
// the stored entries and the count the log gives add up to what was pushed.
TEST_F(AuditLog, ASpillTheDiskRefusesIsCountedExactly)
{
	audit::Options options;
	options.queue_limit = 256 << 10;
	options.stop_timeout = 100ms;
	options.busy_timeout = 20ms;
	{
		std::string error;
		ASSERT_TRUE(audit::start(db_, options, &error)) << error;
	}
	// A directory where the spill file would be: it cannot be created.
	std::filesystem::create_directory(audit::spill_path(db_));
	constexpr int kPushes = 1000;
	int refused = 0;
	const std::string stored_series = "tarq_audit_events_stored_total";
	const std::string lost_series[] = {"tarq_audit_events_lost_total{reason=\"queue_full\"}",
		"tarq_audit_events_lost_total{reason=\"spill_refused\"}"};
	const double stored_before = metric(stored_series);
	const double lost_before = metric(lost_series[0]) + metric(lost_series[1]);
	tarq::log::Capture log;
	{
		fault::Hold lock(db_, "BEGIN EXCLUSIVE");
		ASSERT_TRUE(lock.held());
		for (int i = 0; i < kPushes; ++i) {
			if (i % 50 == 0) {
				ASSERT_TRUE(audit::wait_held_at_most(options.queue_limit / 2, kWait))
					<< "push " << i;
			}
			refused += push_simple("dev", std::to_string(i), 8) != 0;
		}
		audit::stop();
	}
	const long long lost = number_before(log, "audit entries in this run");
	std::filesystem::remove(audit::spill_path(db_));
	start();
	ASSERT_TRUE(audit::flush(kWait));
	EXPECT_GT(lost, 0);
	EXPECT_EQ(static_cast<long long>(read_all().size()) + lost, kPushes)
		<< "refused at push: " << refused;
	/* The metrics count what the store holds and what the log says was lost. */
	EXPECT_EQ(metric(stored_series) - stored_before, static_cast<double>(read_all().size()));
	EXPECT_EQ(metric(lost_series[0]) + metric(lost_series[1]) - lost_before, static_cast<double>(lost));
	EXPECT_TRUE(log.contains("cannot create the audit spill file")) << "the reason is given";
}

// A crash during an append leaves part of a record at the end of the spill
// file: the next start cuts it off, says how much, and stores the whole ones.
TEST_F(AuditLog, ATornRecordAtTheEndOfTheSpillFileIsCutAndSaid)
{
	audit::Options options;
	options.stop_timeout = 0ms; // every entry goes to the spill file at the stop
	{
		std::string error;
		ASSERT_TRUE(audit::start(db_, options, &error)) << error;
	}
	{
		fault::Hold lock(db_, "BEGIN EXCLUSIVE");
		ASSERT_TRUE(lock.held());
		for (int i = 0; i < 5; ++i)
			ASSERT_EQ(push_simple("dev", std::to_string(i), 3), 0);
		audit::stop();
	}
	ASSERT_TRUE(std::filesystem::exists(audit::spill_path(db_)));
	std::ofstream(audit::spill_path(db_), std::ios::app) << std::string("\x40\x00\x00\x00torn", 8);
	tarq::log::Capture log;
	start();
	ASSERT_TRUE(audit::flush(kWait));
	EXPECT_TRUE(log.contains("ends in 8 bytes that are no whole record")) << "said";
	std::vector<std::string> contexts;
	for (const auto &e : read_all())
		contexts.push_back(e.context);
	EXPECT_EQ(contexts, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}
