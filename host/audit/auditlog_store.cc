/*
 * The audit log's store (see host/audit/auditlog_store.h): schema, bulk insert,
 * checkpoints and the writer's transactions.
 *
 * The writer thread owns the connection and its statements between open and
 * destruction, the checkpoint thread a connection of its own; readers open
 * their own, which WAL lets run beside the writer.
 */
#include "host/audit/auditlog_store.h"

#include <pthread.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "host/audit/sqlite.h"
#include "tarq/logger.h"

namespace tarq::auditlog {
namespace {

using sqlite::Database;
using sqlite::Statement;

/* How long a connection waits on another's lock before SQLite answers busy. */
constexpr int kBusyMs = 5000;

/*
 * SQLite's own busy handler sleeps these steps (ms) until its timeout; this
 * one pauses through the store's Limits, which may end the wait at once (a
 * stop, say), so that nothing is held for the whole wait.
 */
int busy_wait(void *arg, int count)
{
	const auto &limits = *static_cast<const Store::Limits *>(arg);
	static constexpr int kSteps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
	constexpr int kLast = sizeof kSteps / sizeof kSteps[0] - 1;
	int waited = 0;
	for (int i = 0; i < std::min(count, kLast); ++i) {
		waited += kSteps[i];
	}
	if (count > kLast) {
		waited += (count - kLast) * kSteps[kLast];
	}
	const std::chrono::milliseconds step(kSteps[std::min(count, kLast)]);
	if (waited + step.count() > limits.busy_timeout.count()) {
		return 0;
	}
	const auto &pause = limits.pause_or_give_up;
	if (!pause) {
		std::this_thread::sleep_for(step);
		return 1;
	}
	return pause(step) ? 0 : 1;
}

constexpr int kSchemaVersion = 2;

constexpr const char *kSchema = R"(
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY,
  objid TEXT NOT NULL,
  source INTEGER NOT NULL,
  type INTEGER NOT NULL,
  context TEXT NOT NULL,
  created_us INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS classifiers (
  event_id INTEGER NOT NULL,
  position INTEGER NOT NULL,
  name TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (event_id, position)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS witnesses (
  event_id INTEGER NOT NULL,
  position INTEGER NOT NULL,
  device TEXT NOT NULL,
  PRIMARY KEY (event_id, position)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS snapshots (
  event_id INTEGER NOT NULL,
  position INTEGER NOT NULL,
  device TEXT NOT NULL,
  retry INTEGER NOT NULL,
  picture TEXT,
  picture_us INTEGER,
  failure TEXT,
  PRIMARY KEY (event_id, position)
) WITHOUT ROWID;
)";

std::int64_t to_us(const timeval &tv)
{
	return static_cast<std::int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

/* Reads PRAGMA user_version; -1 with *error on failure. */
int schema_version(Database &db, std::string *error)
{
	Statement s;
	if (!s.prepare(db, "PRAGMA user_version", error)) {
		return -1;
	}
	if (s.step() != SQLITE_ROW) {
		*error = db.errmsg();
		return -1;
	}
	return static_cast<int>(s.column_int(0));
}

/*
 * Inserts rows into one table. SQLite's cost per statement execution is most
 * of the cost of a small insert, so rows are gathered and go in `rows` at a
 * time through one multi-row INSERT; the rest of a batch goes through the
 * one-row twin. Texts are lent: they must live until finish().
 *
 * The statements are INSERT OR ROLLBACK: a multi-row INSERT that may abort
 * half-way needs a statement journal, which SQLite keeps in a temporary file
 * and writes every touched page to (a sixth of the writer's time). A failure
 * ends the whole transaction instead, which the writer rolls back anyway.
 */
class BulkInsert {
public:
	struct Value {
		const char *text;
		int size; /* -1: the value is number */
		std::int64_t number;
	};
	static Value of(std::int64_t n) { return {nullptr, -1, n}; }
	static Value of(std::string_view s) { return {s.data(), static_cast<int>(s.size()), 0}; }

	/* head: "INSERT OR ROLLBACK INTO table (column, ...)" naming the columns. */
	bool prepare(Database &db, const char *head, int columns, int rows, std::string *error)
	{
		columns_ = columns;
		rows_ = rows;
		pending_.reserve(static_cast<size_t>(columns * rows));
		return many_.prepare(db, values(head, columns, rows).c_str(), error) &&
			one_.prepare(db, values(head, columns, 1).c_str(), error);
	}

	bool add(std::initializer_list<Value> row)
	{
		pending_.insert(pending_.end(), row);
		if (pending_.size() < static_cast<size_t>(columns_ * rows_)) {
			return true;
		}
		const bool ok = run(many_, 0, rows_);
		pending_.clear();
		return ok;
	}

	/*
	 * Stores what add() gathered, or drops it when store is false (after a
	 * failure, which ended the transaction: the rows would go in on their
	 * own); the inserter is empty afterwards either way.
	 */
	bool finish(bool store)
	{
		bool ok = store;
		const int rows = static_cast<int>(pending_.size()) / columns_;
		for (int r = 0; r < rows && ok; ++r) {
			ok = run(one_, r * columns_, 1);
		}
		pending_.clear();
		return ok;
	}

private:
	static std::string values(const char *head, int columns, int rows)
	{
		std::string sql = head;
		sql += " VALUES ";
		for (int r = 0; r < rows; ++r) {
			sql += r ? ",(" : "(";
			for (int c = 0; c < columns; ++c) {
				sql += c ? ",?" : "?";
			}
			sql += ')';
		}
		return sql;
	}

	bool run(Statement &s, int first, int rows)
	{
		sqlite3_stmt *stmt = s.get();
		const int n = rows * columns_;
		for (int i = 0; i < n; ++i) {
			const Value &v = pending_[static_cast<size_t>(first + i)];
			if (v.size >= 0) {
				sqlite3_bind_text(stmt, i + 1, v.text, v.size, SQLITE_STATIC);
			} else {
				sqlite3_bind_int64(stmt, i + 1, v.number);
			}
		}
		return s.run() == SQLITE_DONE;
	}

	int columns_ = 1;
	int rows_ = 1;
	std::vector<Value> pending_;
	Statement many_, one_;
};

/*
 * Copies the WAL back into the database on a thread and connection of its
 * own. Left to SQLite, each checkpoint runs inside the writer's commit: it
 * copies every page and waits for two fsyncs while pushes pile up. Here a
 * passive checkpoint follows each commit on this thread, beside the writer.
 * SQLite only starts the WAL over when a transaction begins with every frame
 * copied, which never happens while the writer is always busy; so past
 * kWalResetBytes, or a quarter of the disk's free space, the writer waits for
 * this thread and copies the last transaction's frames itself, and the next
 * transaction starts the WAL over.
 */
class Checkpointer {
public:
	bool start(const std::string &path, std::string *error)
	{
		std::string reason;
		if (!db_.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, kBusyMs, &reason)) {
			*error = "cannot open audit database '" + path + "': " + reason;
			return false;
		}
		/*
		 * A connection sees the WAL once it has read the database; until then
		 * it takes the file for one without a WAL and has nothing to copy.
		 */
		std::string why;
		if (!db_.exec("SELECT count(*) FROM sqlite_schema", &why)) {
			*error = "cannot read the audit database for checkpoints: " + why;
			return false;
		}
		try {
			thread_ = std::thread([this] { run(); });
			/* Named by its maker, so that it has its name from the start. */
			pthread_setname_np(thread_.native_handle(), "tarq-audit-ckpt");
		} catch (const std::system_error &e) {
			*error = std::string("cannot start the audit log's checkpoints: ") + e.what();
			return false;
		}
		return true;
	}

	~Checkpointer()
	{
		if (!thread_.joinable()) {
			return;
		}
		{
			std::lock_guard lock(mu_);
			stopping_ = true;
		}
		wake_.notify_one();
		thread_.join();
	}

	/* Returns once no checkpoint runs here. */
	void wait_idle()
	{
		std::unique_lock lock(mu_);
		idle_.wait(lock, [&] { return !wanted_ && !running_; });
	}

	/* From the writer thread, after a commit; does not wait. */
	void request()
	{
		{
			std::lock_guard lock(mu_);
			if (wanted_) {
				return;
			}
			wanted_ = true;
		}
		wake_.notify_one();
	}

private:
	void run()
	{
		bool warned = false;
		std::unique_lock lock(mu_);
		for (;;) {
			wake_.wait(lock, [&] { return wanted_ || stopping_; });
			if (stopping_) {
				return;
			}
			wanted_ = false;
			running_ = true;
			lock.unlock();
			const int rc = sqlite3_wal_checkpoint_v2(db_.get(), nullptr,
				SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
			/* Busy only means another checkpoint ran; the next commit asks again. */
			if (rc != SQLITE_OK && rc != SQLITE_BUSY && !warned) {
				warned = true;
				tarq_log_warning("Audit log checkpoint failed: %s\n", db_.errmsg());
			}
			lock.lock();
			running_ = false;
			if (!wanted_) {
				idle_.notify_all();
			}
		}
	}

	Database db_;
	std::thread thread_;
	std::mutex mu_;
	std::condition_variable wake_;
	std::condition_variable idle_;
	bool wanted_ = false;
	bool running_ = false;
	bool stopping_ = false;
};

constexpr std::uint64_t kWalResetBytes = 64u << 20;

} // namespace

/* The writer's side of the database: the connection and its statements. */
struct Store::Impl {
	bool open(const std::string &path, Limits limits, std::string *error)
	{
		limits_ = std::move(limits);
		path_ = path;
		std::string reason;
		if (!db_.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, kBusyMs,
			    &reason)) {
			*error = "cannot open audit database '" + path + "': " + reason;
			return false;
		}
		std::string why;
		const int version = schema_version(db_, &why);
		if (version < 0) {
			return fail("cannot read the schema of", why, error);
		}
		if (version > kSchemaVersion) {
			*error = "audit database '" + path + "' has schema version " +
				std::to_string(version) + "; this host knows version " +
				std::to_string(kSchemaVersion);
			return false;
		}
		/*
		 * Larger pages mean fewer page splits and headers per row; it only
		 * takes effect on a new file, before the journal mode is set.
		 */
		if (!db_.exec("PRAGMA page_size=16384", &why)) {
			return fail("cannot set the page size of", why, error);
		}
		/* journal_mode answers with the mode in force, which is not WAL on some file systems. */
		{
			Statement wal;
			if (!wal.prepare(db_, "PRAGMA journal_mode=WAL", &why) || wal.step() != SQLITE_ROW) {
				return fail("cannot set the journal mode of",
					why.empty() ? db_.errmsg() : why, error);
			}
			if (const std::string mode = wal.column_text(0); mode != "wal") {
				return fail("cannot use a write-ahead log for", "journal mode is " + mode,
					error);
			}
		}
		/*
		 * A transaction of kMaxTransaction events stays in the page cache
		 * (about 4 MiB), so no page is written to the WAL twice.
		 */
		if (!db_.exec("PRAGMA synchronous=NORMAL", &why) ||
			!db_.exec("PRAGMA cache_size=-16384", &why) || !db_.exec("BEGIN IMMEDIATE", &why)) {
			return fail("cannot set up", why, error);
		}
		if (!db_.exec(kSchema, &why) || !upgrade(version, &why) ||
			!set_version(version, &why) || !db_.exec("COMMIT", &why)) {
			std::string ignored;
			db_.exec("ROLLBACK", &ignored);
			return fail("cannot create the tables of", why, error);
		}
		/* The WAL file is cut back to this size after each reset. */
		if (!set_wal_limit(kWalResetBytes, &why)) {
			return fail("cannot set up", why, error);
		}
		{
			Statement size;
			if (!size.prepare(db_, "PRAGMA page_size", &why) || size.step() != SQLITE_ROW) {
				return fail("cannot read the page size of", why.empty() ? db_.errmsg() : why,
					error);
			}
			page_size_ = static_cast<std::uint64_t>(size.column_int(0));
		}
		if (limits_.max_pages > 0 &&
			!db_.exec(("PRAGMA max_page_count=" + std::to_string(limits_.max_pages)).c_str(),
				&why)) {
			return fail("cannot bound the size of", why, error);
		}
		sqlite3_busy_handler(db_.get(), busy_wait, &limits_);
		if (!checkpointer_.start(path, error)) {
			return false;
		}
		sqlite3_wal_hook(db_.get(), on_commit, this);
		return begin_.prepare(db_, "BEGIN IMMEDIATE", error) &&
			commit_.prepare(db_, "COMMIT", error) && rollback_.prepare(db_, "ROLLBACK", error) &&
			last_id_.prepare(db_, "SELECT coalesce(max(id), 0) FROM events", error) &&
			events_.prepare(db_,
				"INSERT OR ROLLBACK INTO events (id, objid, source, type, context, created_us)",
				6, 32, error) &&
			classifiers_.prepare(db_,
				"INSERT OR ROLLBACK INTO classifiers (event_id, position, name, value)", 4,
				128, error) &&
			witnesses_.prepare(db_,
				"INSERT OR ROLLBACK INTO witnesses (event_id, position, device)", 3, 32,
				error) &&
			snapshots_.prepare(db_,
				"INSERT OR ROLLBACK INTO snapshots (event_id, position, device, retry)", 4,
				32, error) &&
			snapshot_result_.prepare(db_,
				"UPDATE snapshots SET picture = ?3, picture_us = ?4, failure = ?5 "
				"WHERE event_id = ?1 AND position = ?2",
				error);
	}

	/* A version 1 file gains the snapshot columns of version 2; version 0 is a new file. */
	bool upgrade(int version, std::string *why)
	{
		if (version != 1) {
			return true;
		}
		tarq_log_notice("Audit database '%s': adding the snapshot columns of schema version %d\n",
			path_.c_str(), kSchemaVersion);
		return db_.exec("ALTER TABLE snapshots ADD COLUMN picture_us INTEGER;"
				"ALTER TABLE snapshots ADD COLUMN failure TEXT;",
			why);
	}

	/* Stores the results in one transaction; false, with nothing stored, on failure. */
	bool apply(std::span<const SnapshotResult> results, std::string *error)
	{
		if (begin_.run() != SQLITE_DONE) {
			*error = std::string("cannot begin a transaction: ") + db_.errmsg();
			return false;
		}
		bool ok = true;
		for (const SnapshotResult &r : results) {
			snapshot_result_.bind(1, r.event_id);
			snapshot_result_.bind(2, static_cast<std::int64_t>(r.position));
			if (r.failure.empty()) {
				snapshot_result_.bind(3, std::string_view(r.picture));
				snapshot_result_.bind(4, r.picture_us);
				sqlite3_bind_null(snapshot_result_.get(), 5);
			} else {
				sqlite3_bind_null(snapshot_result_.get(), 3);
				sqlite3_bind_null(snapshot_result_.get(), 4);
				snapshot_result_.bind(5, std::string_view(r.failure));
			}
			ok = snapshot_result_.run() == SQLITE_DONE;
			if (!ok) {
				break;
			}
		}
		if (!ok || commit_.run() != SQLITE_DONE) {
			*error = db_.errmsg();
			rollback_.run();
			return false;
		}
		fit_wal_to_room();
		return true;
	}

	const std::string &path() const { return path_; }

	/* Stores the batch in one transaction; false, with nothing stored, on failure. */
	bool write(std::span<tarq_auditentry *const> batch, std::string *error)
	{
		if (begin_.run() != SQLITE_DONE) {
			*error = std::string("cannot begin a transaction: ") + db_.errmsg();
			return false;
		}
		/* The writer owns the ids: a batch continues after the last stored event. */
		bool ok = last_id_.step() == SQLITE_ROW;
		std::int64_t id = ok ? last_id_.column_int(0) : 0;
		last_id_.reset();
		first_id_ = id + 1;
		for (const tarq_auditentry *e : batch) {
			if (!ok) {
				break;
			}
			ok = add(*e, ++id);
		}
		/* Every inserter is finished, even after a failure, so that none keeps rows for the next batch. */
		ok = events_.finish(ok);
		ok = classifiers_.finish(ok);
		ok = witnesses_.finish(ok);
		ok = snapshots_.finish(ok);
		if (!ok) {
			*error = db_.errmsg();
			rollback_.run();
			return false;
		}
		if (commit_.run() != SQLITE_DONE) {
			*error = std::string("cannot commit: ") + db_.errmsg();
			rollback_.run();
			return false;
		}
		fit_wal_to_room();
		return true;
	}

	/*
	 * SQLite's WAL hook (which also turns off its automatic checkpoint), on
	 * the writer thread after each commit.
	 */
	static int on_commit(void *arg, sqlite3 *db, const char *, int pages)
	{
		Impl &self = *static_cast<Impl *>(arg);
		Checkpointer &checkpointer = self.checkpointer_;
		const std::uint64_t bytes = static_cast<std::uint64_t>(pages) * self.page_size_;
		self.short_of_room_ = self.short_of_room(bytes);
		if (bytes < kWalResetBytes && !self.short_of_room_) {
			checkpointer.request();
			return SQLITE_OK;
		}
		checkpointer.wait_idle();
		sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
		return SQLITE_OK;
	}

	/*
	 * Whether the WAL takes a quarter of the room left on its disk or more.
	 * Each transaction adds fresh copies of the pages it touched, so a WAL
	 * that never starts over outgrows its rows many times: on a nearly full
	 * disk it would take the room that the rows need.
	 */
	bool short_of_room(std::uint64_t wal_bytes) const
	{
		struct statvfs fs {};
		if (statvfs(path_.c_str(), &fs) != 0) {
			return false;
		}
		return wal_bytes >= static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize / 4;
	}

	/*
	 * Short of room, the WAL file is cut back to one transaction's pages each
	 * time it starts over; else it keeps up to kWalResetBytes, so that the
	 * file system need not find new blocks for it each time. SQLite takes the
	 * pragma after the commit, not inside its WAL hook.
	 */
	void fit_wal_to_room()
	{
		if (short_of_room_ == wal_cut_) {
			return;
		}
		std::string ignored;
		if (set_wal_limit(short_of_room_ ? 0 : kWalResetBytes, &ignored)) {
			wal_cut_ = short_of_room_;
		}
	}

	bool set_wal_limit(std::uint64_t bytes, std::string *why)
	{
		return db_.exec(("PRAGMA journal_size_limit=" + std::to_string(bytes)).c_str(), why);
	}

	/* An up-to-date file is not written to: a start on a full disk still reads it. */
	bool set_version(int version, std::string *why)
	{
		return version == kSchemaVersion ||
			db_.exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str(), why);
	}

	bool fail(const char *what, const std::string &why, std::string *error)
	{
		*error = std::string(what) + " audit database '" + path_ + "': " + why;
		return false;
	}

	bool add(const tarq_auditentry &e, std::int64_t id)
	{
		using V = BulkInsert;
		bool ok = events_.add({V::of(id), V::of(e.view(e.objid)), V::of(e.source), V::of(e.type),
			V::of(e.view(e.context)), V::of(to_us(e.created))});
		std::int64_t positions[3] = {0, 0, 0};
		for (std::uint32_t i = 0; i < e.n_items && ok; ++i) {
			const Item &item = e.items[i];
			const std::int64_t position = positions[static_cast<int>(item.kind)]++;
			switch (item.kind) {
			case Kind::classifier:
				ok = classifiers_.add({V::of(id), V::of(position), V::of(e.view(item.a)),
					V::of(e.view(item.b))});
				break;
			case Kind::witness:
				ok = witnesses_.add({V::of(id), V::of(position), V::of(e.view(item.a))});
				break;
			case Kind::snapshot:
				ok = snapshots_.add({V::of(id), V::of(position), V::of(e.view(item.a)),
					V::of(item.retry)});
				break;
			}
		}
		return ok;
	}

	std::string path_;
	std::int64_t first_id_ = 0; /* of the last batch written */
	std::uint64_t page_size_ = 0;
	bool short_of_room_ = false; /* at the last commit */
	bool wal_cut_ = false;       /* journal_size_limit is 0 */
	Limits limits_;
	Database db_; /* declared before the statements, which must go first */
	Statement begin_, commit_, rollback_, last_id_, snapshot_result_;
	BulkInsert events_, classifiers_, witnesses_, snapshots_;
	Checkpointer checkpointer_; /* stops first, before the writer's connection closes */
};

std::unique_ptr<Store> Store::open(const std::string &path, Limits limits, std::string *error)
{
	auto impl = std::make_unique<Impl>();
	if (!impl->open(path, std::move(limits), error)) {
		return nullptr;
	}
	return std::unique_ptr<Store>(new Store(std::move(impl)));
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl))
{
}

Store::~Store() = default;

const std::string &Store::path() const
{
	return impl_->path();
}

bool Store::write(std::span<tarq_auditentry *const> batch, std::string *error)
{
	return impl_->write(batch, error);
}

std::int64_t Store::first_id() const
{
	return impl_->first_id_;
}

bool Store::apply(std::span<const SnapshotResult> results, std::string *error)
{
	return impl_->apply(results, error);
}

} // namespace tarq::auditlog
