// The audit log: entries, the push queue, the SQLite writer thread, the reader
// and the Capture (see host/auditlog.h for the design and the schema).
//
// An entry is built by one thread (the module's), then pushed and from then on
// only read, by the writer thread and by Captures; a second push or an add
// after the push is refused. Building an entry is on the detection hot path,
// so its texts live in one arena inside the object: each classifier is one
// vsnprintf straight into the arena when it fits, and one more into a larger
// arena when it does not. Records of classifiers, witnesses and snapshots sit
// in one array in call order, inline for the common sizes.
//
// The writer thread owns the database connection and its statements between
// start and stop, the checkpoint thread a connection of its own; read() opens
// one per call, which WAL lets run beside the writer.
#include "host/auditlog.h"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <thread>
#include <utility>

#include "host/journal.h"
#include "tarq/logger.h"
#include "tarq/obj2.h"

namespace {

// Where a text lies in an entry's arena; size excludes the NUL that follows.
struct Span {
	std::uint32_t offset;
	std::uint32_t size;
};

enum class Kind : std::uint8_t { classifier, witness, snapshot };

// classifier: a name, b value; witness: a device; snapshot: a device, retry.
struct Item {
	Kind kind;
	int retry;
	Span a;
	Span b;
};

// Sized for a sensor detection: eight classifiers and two associated devices
// (witness and snapshot each), objid, context, names and ~300 bytes of values.
constexpr std::uint32_t kInlineItems = 12;
constexpr std::uint32_t kInlineText = 512;
// A bound on one entry's texts, so that offsets stay 32-bit and a runaway
// format cannot take the host's memory.
constexpr std::size_t kMaxText = 64u << 20;

} // namespace

struct tarq_auditentry {
	int source = 0;
	int type = 0;
	timeval created{};
	Span objid{};
	Span context{};
	std::atomic<bool> pushed{false};

	char *text = inline_text;
	std::uint32_t text_used = 0;
	std::uint32_t text_capacity = kInlineText;
	Item *items = inline_items;
	std::uint32_t n_items = 0;
	std::uint32_t items_capacity = kInlineItems;
	std::unique_ptr<char[]> heap_text;
	std::unique_ptr<Item[]> heap_items;

	// Left uninitialised: only what text_used and n_items cover is read.
	Item inline_items[kInlineItems];
	char inline_text[kInlineText];

	std::string_view view(Span s) const { return {text + s.offset, s.size}; }
	const char *c_str(Span s) const { return text + s.offset; }

	// Room for more bytes after text_used; false when memory is short or the bound is hit.
	bool reserve(std::size_t more)
	{
		if (text_used + more <= text_capacity)
			return true;
		const std::size_t need = text_used + more;
		if (need > kMaxText)
			return false;
		const std::size_t capacity = std::min(kMaxText, std::max<std::size_t>(need, 2 * text_capacity));
		std::unique_ptr<char[]> bigger(new (std::nothrow) char[capacity]);
		if (!bigger)
			return false;
		std::memcpy(bigger.get(), text, text_used);
		heap_text = std::move(bigger);
		text = heap_text.get();
		text_capacity = static_cast<std::uint32_t>(capacity);
		return true;
	}

	bool append(std::string_view s, Span *out)
	{
		if (!reserve(s.size() + 1))
			return false;
		std::memcpy(text + text_used, s.data(), s.size());
		text[text_used + s.size()] = '\0';
		*out = {text_used, static_cast<std::uint32_t>(s.size())};
		text_used += static_cast<std::uint32_t>(s.size() + 1);
		return true;
	}

	// 0, or -1 with *why set.
	int append_formatted(const char *fmt, va_list ap, Span *out, const char **why)
	{
		va_list again;
		va_copy(again, ap);
		const std::size_t room = text_capacity - text_used;
		const int n = std::vsnprintf(text + text_used, room, fmt, ap);
		if (n < 0) {
			va_end(again);
			*why = "the format could not be applied";
			return -1;
		}
		if (static_cast<std::size_t>(n) >= room) {
			if (!reserve(static_cast<std::size_t>(n) + 1)) {
				va_end(again);
				*why = "no memory for the text";
				return -1;
			}
			std::vsnprintf(text + text_used, text_capacity - text_used, fmt, again);
		}
		va_end(again);
		*out = {text_used, static_cast<std::uint32_t>(n)};
		text_used += static_cast<std::uint32_t>(n) + 1;
		return 0;
	}

	Item *next_item()
	{
		if (n_items == items_capacity) {
			const std::uint32_t capacity = 2 * items_capacity;
			std::unique_ptr<Item[]> bigger(new (std::nothrow) Item[capacity]);
			if (!bigger)
				return nullptr;
			std::copy(items, items + n_items, bigger.get());
			heap_items = std::move(bigger);
			items = heap_items.get();
			items_capacity = capacity;
		}
		return &items[n_items];
	}
};

namespace tarq::auditlog {
namespace {

constexpr const char *kEntryTag = "audit entry";
constexpr const char *kQueueTag = "audit log queue";
constexpr std::size_t kMaxTransaction = 8192;

// ---- SQLite handles --------------------------------------------------------

class Database {
public:
	Database() = default;
	~Database()
	{
		if (db_)
			sqlite3_close_v2(db_);
	}
	Database(const Database &) = delete;
	Database &operator=(const Database &) = delete;

	bool open(const std::string &path, int flags, std::string *error)
	{
		const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
		if (rc != SQLITE_OK) {
			*error = "cannot open audit database '" + path + "': " +
				(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
			return false;
		}
		sqlite3_extended_result_codes(db_, 1);
		sqlite3_busy_timeout(db_, 5000);
		return true;
	}

	// Runs SQL without results; false with the reason in *error.
	bool exec(const char *sql, std::string *error)
	{
		char *message = nullptr;
		if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK)
			return true;
		*error = message ? message : sqlite3_errmsg(db_);
		sqlite3_free(message);
		return false;
	}

	sqlite3 *get() const { return db_; }
	const char *errmsg() const { return sqlite3_errmsg(db_); }

private:
	sqlite3 *db_ = nullptr;
};

class Statement {
public:
	Statement() = default;
	~Statement() { sqlite3_finalize(stmt_); }
	Statement(const Statement &) = delete;
	Statement &operator=(const Statement &) = delete;

	bool prepare(Database &db, const char *sql, std::string *error)
	{
		if (sqlite3_prepare_v3(db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) ==
			SQLITE_OK)
			return true;
		*error = std::string("cannot prepare '") + sql + "': " + db.errmsg();
		return false;
	}

	sqlite3_stmt *get() const { return stmt_; }

	void bind(int i, std::int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
	void bind(int i, std::string_view v)
	{
		sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
	}

	// Steps once, then resets for the next use. SQLITE_DONE or SQLITE_ROW expected by the caller.
	int run()
	{
		const int rc = sqlite3_step(stmt_);
		sqlite3_reset(stmt_);
		return rc;
	}

	int step() { return sqlite3_step(stmt_); }
	void reset() { sqlite3_reset(stmt_); }

	std::int64_t column_int(int i) const { return sqlite3_column_int64(stmt_, i); }
	std::string column_text(int i) const
	{
		const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, i));
		return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
	}
	bool column_is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

private:
	sqlite3_stmt *stmt_ = nullptr;
};

constexpr int kSchemaVersion = 1;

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
  PRIMARY KEY (event_id, position)
) WITHOUT ROWID;
)";

std::int64_t to_us(const timeval &tv)
{
	return static_cast<std::int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

timeval from_us(std::int64_t us)
{
	std::int64_t sec = us / 1000000;
	std::int64_t rem = us % 1000000;
	if (rem < 0) {
		rem += 1000000;
		--sec;
	}
	timeval tv{};
	tv.tv_sec = static_cast<time_t>(sec);
	tv.tv_usec = static_cast<suseconds_t>(rem);
	return tv;
}

// Reads PRAGMA user_version; -1 with *error on failure.
int schema_version(Database &db, std::string *error)
{
	Statement s;
	if (!s.prepare(db, "PRAGMA user_version", error))
		return -1;
	if (s.step() != SQLITE_ROW) {
		*error = db.errmsg();
		return -1;
	}
	return static_cast<int>(s.column_int(0));
}

// Inserts rows into one table. SQLite's cost per statement execution is most
// of the cost of a small insert, so rows are gathered and go in `rows` at a
// time through one multi-row INSERT; the rest of a batch goes through the
// one-row twin. Texts are lent: they must live until finish().
class BulkInsert {
public:
	struct Value {
		const char *text;
		int size;  // -1: the value is number
		std::int64_t number;
	};
	static Value of(std::int64_t n) { return {nullptr, -1, n}; }
	static Value of(std::string_view s) { return {s.data(), static_cast<int>(s.size()), 0}; }

	// head: "INSERT INTO table (column, ...)" naming the columns.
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
		if (pending_.size() < static_cast<size_t>(columns_ * rows_))
			return true;
		const bool ok = run(many_, 0, rows_);
		pending_.clear();
		return ok;
	}

	// Stores what add() gathered; the inserter is empty afterwards either way.
	bool finish()
	{
		bool ok = true;
		const int rows = static_cast<int>(pending_.size()) / columns_;
		for (int r = 0; r < rows && ok; ++r)
			ok = run(one_, r * columns_, 1);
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
			for (int c = 0; c < columns; ++c)
				sql += c ? ",?" : "?";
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
			if (v.size >= 0)
				sqlite3_bind_text(stmt, i + 1, v.text, v.size, SQLITE_STATIC);
			else
				sqlite3_bind_int64(stmt, i + 1, v.number);
		}
		return s.run() == SQLITE_DONE;
	}

	int columns_ = 1;
	int rows_ = 1;
	std::vector<Value> pending_;
	Statement many_, one_;
};

// Copies the WAL back into the database on a thread and connection of its
// own. Left to SQLite, each checkpoint runs inside the writer's commit: it
// copies every page and waits for two fsyncs while pushes pile up. Here a
// passive checkpoint follows each commit on this thread, beside the writer.
// SQLite only starts the WAL over when a transaction begins with every frame
// copied, which never happens while the writer is always busy; so past
// kWalResetPages the writer waits for this thread and copies the last
// transaction's frames itself, and the next transaction starts the WAL over.
class Checkpointer {
public:
	bool start(const std::string &path, std::string *error)
	{
		if (!db_.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, error))
			return false;
		// A connection sees the WAL once it has read the database; until then
		// it takes the file for one without a WAL and has nothing to copy.
		std::string why;
		if (!db_.exec("SELECT count(*) FROM sqlite_schema", &why)) {
			*error = "cannot read the audit database for checkpoints: " + why;
			return false;
		}
		try {
			thread_ = std::thread([this] { run(); });
		} catch (const std::system_error &e) {
			*error = std::string("cannot start the audit log's checkpoints: ") + e.what();
			return false;
		}
		return true;
	}

	~Checkpointer()
	{
		if (!thread_.joinable())
			return;
		{
			std::lock_guard lock(mu_);
			stopping_ = true;
		}
		wake_.notify_one();
		thread_.join();
	}

	// Returns once no checkpoint runs here.
	void wait_idle()
	{
		std::unique_lock lock(mu_);
		idle_.wait(lock, [&] { return !wanted_ && !running_; });
	}

	// From the writer thread, after a commit; does not wait.
	void request()
	{
		{
			std::lock_guard lock(mu_);
			if (wanted_)
				return;
			wanted_ = true;
		}
		wake_.notify_one();
	}

private:
	void run()
	{
		pthread_setname_np(pthread_self(), "tarq-audit-ckpt");
		bool warned = false;
		std::unique_lock lock(mu_);
		for (;;) {
			wake_.wait(lock, [&] { return wanted_ || stopping_; });
			if (stopping_)
				return;
			wanted_ = false;
			running_ = true;
			lock.unlock();
			const int rc = sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
				nullptr, nullptr);
			// Busy only means another checkpoint ran; the next commit asks again.
			if (rc != SQLITE_OK && rc != SQLITE_BUSY && !warned) {
				warned = true;
				tarq_log_warning("Audit log checkpoint failed: %s\n", db_.errmsg());
			}
			lock.lock();
			running_ = false;
			if (!wanted_)
				idle_.notify_all();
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

// 64 MiB of WAL in 16 KiB pages.
constexpr int kWalResetPages = 4096;

// The writer's side of the database: the connection and its statements.
class Store {
public:
	bool open(const std::string &path, std::string *error)
	{
		path_ = path;
		if (!db_.open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
			    error))
			return false;
		std::string why;
		const int version = schema_version(db_, &why);
		if (version < 0)
			return fail("cannot read the schema of", why, error);
		if (version > kSchemaVersion) {
			*error = "audit database '" + path + "' has schema version " + std::to_string(version) +
				"; this host knows version " + std::to_string(kSchemaVersion);
			return false;
		}
		// Larger pages mean fewer page splits and headers per row; it only
		// takes effect on a new file, before the journal mode is set.
		if (!db_.exec("PRAGMA page_size=16384", &why))
			return fail("cannot set the page size of", why, error);
		// journal_mode answers with the mode in force, which is not WAL on some file systems.
		{
			Statement wal;
			if (!wal.prepare(db_, "PRAGMA journal_mode=WAL", &why) || wal.step() != SQLITE_ROW)
				return fail("cannot set the journal mode of", why.empty() ? db_.errmsg() : why,
					error);
			if (const std::string mode = wal.column_text(0); mode != "wal")
				return fail("cannot use a write-ahead log for", "journal mode is " + mode, error);
		}
		// A transaction of kMaxTransaction events stays in the page cache
		// (about 4 MiB), so no page is written to the WAL twice.
		if (!db_.exec("PRAGMA synchronous=NORMAL", &why) ||
			!db_.exec("PRAGMA cache_size=-16384", &why) ||
			!db_.exec("BEGIN IMMEDIATE", &why))
			return fail("cannot set up", why, error);
		if (!db_.exec(kSchema, &why) ||
			!db_.exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str(), &why) ||
			!db_.exec("COMMIT", &why)) {
			std::string ignored;
			db_.exec("ROLLBACK", &ignored);
			return fail("cannot create the tables of", why, error);
		}
		// The WAL file is cut back to this size after each reset.
		if (!db_.exec("PRAGMA journal_size_limit=67108864", &why))
			return fail("cannot set up", why, error);
		if (!checkpointer_.start(path, error))
			return false;
		sqlite3_wal_hook(db_.get(), on_commit, this);
		return begin_.prepare(db_, "BEGIN IMMEDIATE", error) &&
			commit_.prepare(db_, "COMMIT", error) &&
			rollback_.prepare(db_, "ROLLBACK", error) &&
			last_id_.prepare(db_, "SELECT coalesce(max(id), 0) FROM events", error) &&
			events_.prepare(db_, "INSERT INTO events (id, objid, source, type, context, created_us)",
				6, 32, error) &&
			classifiers_.prepare(db_,
				"INSERT INTO classifiers (event_id, position, name, value)", 4, 128, error) &&
			witnesses_.prepare(db_, "INSERT INTO witnesses (event_id, position, device)", 3, 32,
				error) &&
			snapshots_.prepare(db_, "INSERT INTO snapshots (event_id, position, device, retry)", 4,
				32, error);
	}

	const std::string &path() const { return path_; }

	// Stores the batch in one transaction; false, with nothing stored, on failure.
	bool write(std::span<tarq_auditentry *const> batch, std::string *error)
	{
		if (begin_.run() != SQLITE_DONE) {
			*error = std::string("cannot begin a transaction: ") + db_.errmsg();
			return false;
		}
		// The writer owns the ids: a batch continues after the last stored event.
		bool ok = last_id_.step() == SQLITE_ROW;
		std::int64_t id = ok ? last_id_.column_int(0) : 0;
		last_id_.reset();
		for (const tarq_auditentry *e : batch) {
			if (!ok)
				break;
			ok = add(*e, ++id);
		}
		// Every inserter is finished, even after a failure, so that none keeps rows for the next batch.
		ok = events_.finish() && ok;
		ok = classifiers_.finish() && ok;
		ok = witnesses_.finish() && ok;
		ok = snapshots_.finish() && ok;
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
		return true;
	}

private:
	// SQLite's WAL hook (which also turns off its automatic checkpoint), on
	// the writer thread after each commit.
	static int on_commit(void *arg, sqlite3 *db, const char *, int pages)
	{
		Checkpointer &checkpointer = static_cast<Store *>(arg)->checkpointer_;
		if (pages < kWalResetPages) {
			checkpointer.request();
			return SQLITE_OK;
		}
		checkpointer.wait_idle();
		sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
		return SQLITE_OK;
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
	Database db_;  // declared before the statements, which must go first
	Statement begin_, commit_, rollback_, last_id_;
	BulkInsert events_, classifiers_, witnesses_, snapshots_;
	Checkpointer checkpointer_;  // stops first, before the writer's connection closes
};

// ---- Captures --------------------------------------------------------------

} // namespace

struct Capture::State {
	mutable std::mutex mu;
	mutable std::condition_variable cv;
	std::vector<Entry> entries;
};

namespace {

class Captures {
public:
	void add(Capture::State *s)
	{
		std::lock_guard lock(mu_);
		states_.push_back(s);
		count_.store(states_.size(), std::memory_order_release);
	}

	void remove(Capture::State *s)
	{
		std::lock_guard lock(mu_);
		states_.erase(std::remove(states_.begin(), states_.end(), s), states_.end());
		count_.store(states_.size(), std::memory_order_release);
	}

	// Copies e into every live Capture; false when there is none.
	bool deliver(const tarq_auditentry *e)
	{
		if (count_.load(std::memory_order_acquire) == 0)
			return false;
		Entry copy = copy_of(e);
		std::lock_guard lock(mu_);
		for (Capture::State *s : states_) {
			{
				std::lock_guard state_lock(s->mu);
				s->entries.push_back(copy);
			}
			s->cv.notify_all();
		}
		return !states_.empty();
	}

private:
	std::mutex mu_;
	std::vector<Capture::State *> states_;
	std::atomic<std::size_t> count_{0};
};

// ---- The log: queue, writer thread, start and stop -------------------------

class Log {
public:
	bool start(const std::string &path, std::string *error);
	void stop();
	bool flush(std::chrono::milliseconds timeout);
	bool running();
	enum class Queued { yes, not_running, no_memory };
	// Queues e with a reference of its own.
	Queued enqueue(tarq_auditentry *e);
	void note_not_running(const tarq_auditentry *e);
	std::string last_path();

	Captures captures;

private:
	void run();
	void store(std::span<tarq_auditentry *const> batch);

	std::mutex control_mu_;  // serialises start and stop
	std::thread thread_;
	std::unique_ptr<Store> store_;  // the writer thread's while it runs

	std::mutex mu_;  // guards what follows
	std::condition_variable wake_;    // the writer waits here
	std::condition_variable stored_;  // flush waits here
	std::vector<tarq_auditentry *> queue_;
	bool accepting_ = false;
	bool stopping_ = false;
	bool writer_idle_ = false;
	std::uint64_t pushed_ = 0;
	std::uint64_t done_ = 0;  // stored, or given up on
	std::string last_path_;

	std::atomic<bool> warned_not_running_{false};
	std::atomic<std::uint64_t> lost_while_stopped_{0};
};

Log &the_log()
{
	// Never destroyed: a push or an exit handler may come after static destructors.
	static Log *log = new Log;
	return *log;
}

bool Log::start(const std::string &path, std::string *error)
{
	std::string ignored;
	if (!error)
		error = &ignored;
	std::lock_guard control(control_mu_);
	if (thread_.joinable()) {
		*error = "the audit log is running already, on '" + store_->path() + "'";
		return false;
	}
	auto store = std::make_unique<Store>();
	if (!store->open(path, error))
		return false;
	store_ = std::move(store);
	{
		std::lock_guard lock(mu_);
		accepting_ = true;
		stopping_ = false;
		last_path_ = path;
	}
	try {
		thread_ = std::thread([this] { run(); });
	} catch (const std::system_error &e) {
		std::lock_guard lock(mu_);
		accepting_ = false;
		store_.reset();
		*error = std::string("cannot start the audit log writer: ") + e.what();
		return false;
	}
	warned_not_running_.store(false, std::memory_order_relaxed);
	if (const std::uint64_t lost = lost_while_stopped_.exchange(0); lost > 0)
		tarq_log_warning("%llu audit entries were pushed while the audit log was not running and "
				 "are not stored\n",
			static_cast<unsigned long long>(lost));
	static std::once_flag at_exit_once;
	std::call_once(at_exit_once, [] { std::atexit([] { the_log().stop(); }); });
	return true;
}

void Log::stop()
{
	std::lock_guard control(control_mu_);
	if (!thread_.joinable())
		return;
	{
		std::lock_guard lock(mu_);
		accepting_ = false;
		stopping_ = true;
	}
	wake_.notify_all();
	thread_.join();
	store_.reset();
}

bool Log::running()
{
	std::lock_guard lock(mu_);
	return accepting_;
}

std::string Log::last_path()
{
	std::lock_guard lock(mu_);
	return last_path_;
}

Log::Queued Log::enqueue(tarq_auditentry *e)
{
	std::unique_lock lock(mu_);
	if (!accepting_)
		return Queued::not_running;
	try {
		queue_.push_back(e);
	} catch (const std::bad_alloc &) {
		lock.unlock();
		tarq_log_error("tarq_auditlog_push: no memory to queue the entry about '%s'\n",
			e->c_str(e->objid));
		return Queued::no_memory;
	}
	__ao2_ref(e, +1, kQueueTag, TARQ_LOG_POS);
	++pushed_;
	// Only the first push after the writer fell asleep pays for a wake-up.
	const bool wake = writer_idle_;
	writer_idle_ = false;
	lock.unlock();
	if (wake)
		wake_.notify_one();
	return Queued::yes;
}

void Log::note_not_running(const tarq_auditentry *e)
{
	lost_while_stopped_.fetch_add(1, std::memory_order_relaxed);
	if (!warned_not_running_.exchange(true, std::memory_order_relaxed))
		tarq_log_error("The audit log is not running: the entry about '%s' (context '%s') and "
			       "those pushed after it until the log starts are not stored\n",
			e->c_str(e->objid), e->c_str(e->context));
}

bool Log::flush(std::chrono::milliseconds timeout)
{
	std::unique_lock lock(mu_);
	const std::uint64_t target = pushed_;
	return stored_.wait_for(lock, timeout, [&] { return done_ >= target; });
}

void Log::run()
{
	pthread_setname_np(pthread_self(), "tarq-audit");
	std::vector<tarq_auditentry *> batch;
	for (;;) {
		{
			std::unique_lock lock(mu_);
			while (queue_.empty() && !stopping_) {
				writer_idle_ = true;
				wake_.wait(lock);
			}
			writer_idle_ = false;
			if (queue_.empty())
				return;  // stopping, and everything is stored
			batch.swap(queue_);
		}
		// A bounded transaction keeps the WAL small and gives memory back
		// early when a long queue built up.
		for (std::size_t first = 0; first < batch.size(); first += kMaxTransaction) {
			const std::span<tarq_auditentry *const> part(batch.data() + first,
				std::min(kMaxTransaction, batch.size() - first));
			store(part);
			for (tarq_auditentry *e : part)
				__ao2_ref(e, -1, kQueueTag, TARQ_LOG_POS);
			{
				std::lock_guard lock(mu_);
				done_ += part.size();
			}
			stored_.notify_all();
		}
		batch.clear();
	}
}

// Retries a failing batch with a growing pause; the entries stay queued in
// order meanwhile. Once stopping, gives up after a few more tries.
void Log::store(std::span<tarq_auditentry *const> batch)
{
	std::chrono::milliseconds pause(100);
	bool failing = false;
	for (int tries_while_stopping = 0;;) {
		std::string error;
		if (store_->write(batch, &error)) {
			if (failing)
				tarq_log_notice("The audit log stores to '%s' again\n", store_->path().c_str());
			return;
		}
		if (!failing)
			tarq_log_error("Cannot store %zu audit entries in '%s': %s; trying again\n",
				batch.size(), store_->path().c_str(), error.c_str());
		failing = true;
		std::unique_lock lock(mu_);
		if (stopping_ && ++tries_while_stopping > 3) {
			tarq_log_error("Lost %zu audit entries: '%s' would not store them: %s\n", batch.size(),
				store_->path().c_str(), error.c_str());
			return;
		}
		if (!stopping_) {
			wake_.wait_for(lock, pause, [&] { return stopping_; });
			pause = std::min(pause * 2, std::chrono::milliseconds(5000));
		}
	}
}

// ---- Reading ---------------------------------------------------------------

bool read_children(Database &db, std::vector<Entry> &entries, std::string *error)
{
	Statement classifiers, witnesses, snapshots;
	if (!classifiers.prepare(db,
		    "SELECT name, value FROM classifiers WHERE event_id = ?1 ORDER BY position", error) ||
		!witnesses.prepare(db, "SELECT device FROM witnesses WHERE event_id = ?1 ORDER BY position",
			error) ||
		!snapshots.prepare(db,
			"SELECT device, retry, picture FROM snapshots WHERE event_id = ?1 ORDER BY position",
			error))
		return false;
	for (Entry &e : entries) {
		classifiers.bind(1, e.id);
		while (classifiers.step() == SQLITE_ROW)
			e.classifiers.push_back({classifiers.column_text(0), classifiers.column_text(1)});
		classifiers.reset();
		witnesses.bind(1, e.id);
		while (witnesses.step() == SQLITE_ROW)
			e.witnesses.push_back(witnesses.column_text(0));
		witnesses.reset();
		snapshots.bind(1, e.id);
		while (snapshots.step() == SQLITE_ROW) {
			Snapshot s{snapshots.column_text(0), static_cast<int>(snapshots.column_int(1)), {}};
			if (!snapshots.column_is_null(2))
				s.picture = snapshots.column_text(2);
			e.snapshots.push_back(std::move(s));
		}
		snapshots.reset();
	}
	return true;
}

} // namespace

// ---- Public host API -------------------------------------------------------

std::optional<std::string> Entry::classifier(std::string_view name) const
{
	for (const Classifier &c : classifiers)
		if (c.name == name)
			return c.value;
	return std::nullopt;
}

bool start(const std::string &db_path, std::string *error)
{
	return the_log().start(db_path, error);
}

void stop() { the_log().stop(); }

bool running() { return the_log().running(); }

bool flush(std::chrono::milliseconds timeout) { return the_log().flush(timeout); }

std::vector<Entry> read(const Query &query, std::string *error)
{
	std::string ignored;
	if (!error)
		error = &ignored;
	const std::string path = query.db_path.empty() ? the_log().last_path() : query.db_path;
	if (path.empty()) {
		*error = "no audit database to read: the audit log was never started";
		return {};
	}
	Database db;
	if (!db.open(path, SQLITE_OPEN_READONLY, error))
		return {};
	std::string sql = "SELECT id, objid, source, type, context, created_us FROM events WHERE id > ?1";
	if (!query.objid.empty())
		sql += " AND objid = ?2";
	if (!query.context.empty())
		sql += " AND context = ?3";
	sql += " ORDER BY id LIMIT ?4";
	Statement events;
	if (!events.prepare(db, sql.c_str(), error))
		return {};
	events.bind(1, query.after_id);
	if (!query.objid.empty())
		events.bind(2, query.objid);
	if (!query.context.empty())
		events.bind(3, query.context);
	events.bind(4, query.limit ? static_cast<std::int64_t>(query.limit) : -1);
	std::vector<Entry> entries;
	int rc;
	while ((rc = events.step()) == SQLITE_ROW) {
		Entry e;
		e.id = events.column_int(0);
		e.objid = events.column_text(1);
		e.source = static_cast<int>(events.column_int(2));
		e.type = static_cast<int>(events.column_int(3));
		e.context = events.column_text(4);
		e.created = from_us(events.column_int(5));
		entries.push_back(std::move(e));
	}
	if (rc != SQLITE_DONE) {
		*error = "cannot read audit database '" + path + "': " + db.errmsg();
		return {};
	}
	if (!read_children(db, entries, error)) {
		*error = "cannot read audit database '" + path + "': " + *error;
		return {};
	}
	return entries;
}

Entry copy_of(const tarq_auditentry *e)
{
	Entry out;
	out.objid = e->view(e->objid);
	out.source = e->source;
	out.type = e->type;
	out.context = e->view(e->context);
	out.created = e->created;
	for (std::uint32_t i = 0; i < e->n_items; ++i) {
		const Item &item = e->items[i];
		switch (item.kind) {
		case Kind::classifier:
			out.classifiers.push_back({std::string(e->view(item.a)), std::string(e->view(item.b))});
			break;
		case Kind::witness:
			out.witnesses.emplace_back(e->view(item.a));
			break;
		case Kind::snapshot:
			out.snapshots.push_back({std::string(e->view(item.a)), item.retry, {}});
			break;
		}
	}
	return out;
}

Capture::Capture() : state_(std::make_unique<State>()) { the_log().captures.add(state_.get()); }

Capture::~Capture() { the_log().captures.remove(state_.get()); }

std::vector<Entry> Capture::entries() const
{
	std::lock_guard lock(state_->mu);
	return state_->entries;
}

std::size_t Capture::size() const
{
	std::lock_guard lock(state_->mu);
	return state_->entries.size();
}

bool Capture::wait_for(std::size_t n, std::chrono::milliseconds timeout) const
{
	std::unique_lock lock(state_->mu);
	return state_->cv.wait_for(lock, timeout, [&] { return state_->entries.size() >= n; });
}

} // namespace tarq::auditlog

// ---- The module-facing C API -----------------------------------------------

namespace {

using tarq::auditlog::kEntryTag;
using tarq::auditlog::the_log;

void entry_destructor(void *obj) { static_cast<tarq_auditentry *>(obj)->~tarq_auditentry(); }

// An entry that may still be changed; logs why not otherwise.
bool changeable(const tarq_auditentry *e, const char *function)
{
	if (!e) {
		tarq_log_error("%s: no entry\n", function);
		return false;
	}
	if (e->pushed.load(std::memory_order_relaxed)) {
		tarq_log_error("%s: the entry about '%s' (context '%s') was pushed already and is not "
			       "changed\n",
			function, e->c_str(e->objid), e->c_str(e->context));
		return false;
	}
	return true;
}

int refuse(const tarq_auditentry *e, const char *function, const char *what, const char *why)
{
	tarq_log_error("%s: cannot add %s to the entry about '%s': %s\n", function, what,
		e->c_str(e->objid), why);
	return -1;
}

} // namespace

extern "C" {

struct tarq_auditentry *tarq_auditentry_alloc2(const char *objid, int source, int type,
	const char *context, const struct timeval *created)
{
	if (!objid) {
		tarq_log_error("tarq_auditentry_alloc2: no object id\n");
		return nullptr;
	}
	void *mem = __ao2_alloc(sizeof(tarq_auditentry), entry_destructor, AO2_ALLOC_OPT_LOCK_NOLOCK,
		kEntryTag, TARQ_LOG_POS);
	if (!mem)
		return nullptr;
	// Default-initialised on purpose: the inline arrays need no zeroing.
	auto *e = new (mem) tarq_auditentry;
	e->source = source;
	e->type = type;
	if (created) {
		e->created = *created;
	} else {
		gettimeofday(&e->created, nullptr);
	}
	if (!e->append(objid, &e->objid) || !e->append(context ? context : "", &e->context)) {
		tarq_log_error("tarq_auditentry_alloc2: no memory for the texts of the entry about '%.64s'\n",
			objid);
		__ao2_ref(e, -1, kEntryTag, TARQ_LOG_POS);
		return nullptr;
	}
	return e;
}

int tarq_auditentry_add_classifier2(struct tarq_auditentry *e, const char *name, const char *fmt,
	...)
{
	if (!changeable(e, __func__))
		return -1;
	if (!name || !fmt)
		return refuse(e, __func__, "a classifier", name ? "no format" : "no name");
	Item *item = e->next_item();
	if (!item)
		return refuse(e, __func__, "a classifier", "no memory");
	const std::uint32_t mark = e->text_used;
	Span name_span{};
	Span value_span{};
	if (!e->append(name, &name_span))
		return refuse(e, __func__, "a classifier", "no memory for the name");
	const char *why = "no memory for the text";
	int rc = -1;
	// A template without conversions is its own text; copying it costs a
	// fraction of a printf (three of a sensor event's eight are such).
	if (const char *end = strchrnul(fmt, '%'); *end == '\0') {
		if (e->append({fmt, static_cast<size_t>(end - fmt)}, &value_span))
			rc = 0;
	} else {
		va_list ap;
		va_start(ap, fmt);
		rc = e->append_formatted(fmt, ap, &value_span, &why);
		va_end(ap);
	}
	if (rc != 0) {
		e->text_used = mark;
		return refuse(e, __func__, name, why);
	}
	*item = {Kind::classifier, 0, name_span, value_span};
	++e->n_items;
	return 0;
}

int tarq_auditentry_add_witness(struct tarq_auditentry *e, const char *device)
{
	if (!changeable(e, __func__))
		return -1;
	if (!device)
		return refuse(e, __func__, "a witness", "no device name");
	Item *item = e->next_item();
	Span span{};
	if (!item || !e->append(device, &span))
		return refuse(e, __func__, "a witness", "no memory");
	*item = {Kind::witness, 0, span, {}};
	++e->n_items;
	tarq::journal::note("tarq_auditentry_add_witness", device);
	return 0;
}

int tarq_auditentry_add_snapshot_w_retry(struct tarq_auditentry *e, const char *device, int retry)
{
	if (!changeable(e, __func__))
		return -1;
	if (!device)
		return refuse(e, __func__, "a snapshot", "no device name");
	if (retry < 0)
		return refuse(e, __func__, "a snapshot", "a negative retry count");
	Item *item = e->next_item();
	Span span{};
	if (!item || !e->append(device, &span))
		return refuse(e, __func__, "a snapshot", "no memory");
	*item = {Kind::snapshot, retry, span, {}};
	++e->n_items;
	// "<device>:<retry>" without a printf, as the note costs next to nothing
	// while nobody records; a name past 176 bytes is cut in the note only.
	char detail[192];
	const std::string_view name = e->view(span);
	const std::string_view shown = name.substr(0, sizeof detail - 16);
	std::memcpy(detail, shown.data(), shown.size());
	detail[shown.size()] = ':';
	char *end = std::to_chars(detail + shown.size() + 1, detail + sizeof detail, retry).ptr;
	tarq::journal::note("tarq_auditentry_add_snapshot_w_retry",
		{detail, static_cast<std::size_t>(end - detail)});
	return 0;
}

int tarq_auditlog_push(struct tarq_auditentry *e)
{
	if (!e) {
		tarq_log_error("tarq_auditlog_push: no entry\n");
		return -1;
	}
	tarq::journal::note("tarq_auditlog_push", e->view(e->context));
	if (e->pushed.exchange(true, std::memory_order_relaxed)) {
		tarq_log_error("tarq_auditlog_push: the entry about '%s' (context '%s') was pushed "
			       "already\n",
			e->c_str(e->objid), e->c_str(e->context));
		return -1;
	}
	tarq::auditlog::Log &log = the_log();
	bool captured = false;
	try {
		captured = log.captures.deliver(e);
	} catch (const std::bad_alloc &) {
		tarq_log_error("tarq_auditlog_push: no memory to capture the entry about '%s'\n",
			e->c_str(e->objid));
	}
	const auto queued = log.enqueue(e);
	if (queued == tarq::auditlog::Log::Queued::yes || captured)
		return 0;
	if (queued == tarq::auditlog::Log::Queued::not_running)
		log.note_not_running(e);
	return -1;
}

} // extern "C"
