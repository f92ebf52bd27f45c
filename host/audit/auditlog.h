/*
 * The audit log, host side: the store behind tarq_auditlog_push.
 *
 * Modules build entries with the C API (include/tarq/auditlog.h) and push
 * them; a push takes a reference and appends the entry to a queue under a
 * mutex, so it never waits on disk. One writer thread ("tarq-audit") swaps
 * the queue out, stores what it took in SQLite and drops the references; a
 * second thread ("tarq-audit-ckpt") copies the WAL back into the database
 * beside it. The queue is bounded: past the bound, and at a stop that runs
 * out of time, entries go to a spill file beside the database (a third
 * thread, "tarq-audit-spil", writes it) and are stored from there, in push
 * order. start, stop, flush and read may be called from any thread; push
 * observers (a test's Captures, host/testing/auditlog_capture.h) see every
 * entry pushed.
 *
 * Files: auditlog (this face and the push), auditlog_entry (the entry and
 * the C API that builds it), auditlog_writer (queue and writer thread),
 * auditlog_store (schema, inserts, checkpoints), auditlog_spill,
 * auditlog_read.
 *
 * The database (PRAGMA user_version 2; WAL journal, synchronous=NORMAL, 16 KiB
 * pages). One transaction per batch of at most 8192 events, so a reader never
 * sees half an event:
 *
 *   events       id INTEGER PRIMARY KEY       push order, from 1
 *                objid TEXT NOT NULL          the object the event is about
 *                source INTEGER NOT NULL      enum tarq_audit_source (3: sensor)
 *                type INTEGER NOT NULL        the event type the module gives (81: sensor detection)
 *                context TEXT NOT NULL        correlation text (a sensor track's UUID)
 *                created_us INTEGER NOT NULL  microseconds since the epoch
 *   classifiers  event_id INTEGER NOT NULL    events.id
 *                position INTEGER NOT NULL    0, 1, ... in the order they were added
 *                name TEXT NOT NULL
 *                value TEXT NOT NULL          the formatted text
 *                PRIMARY KEY (event_id, position), WITHOUT ROWID
 *   witnesses    event_id, position, device TEXT NOT NULL
 *                PRIMARY KEY (event_id, position), WITHOUT ROWID
 *   snapshots    event_id, position, device TEXT NOT NULL,
 *                retry INTEGER NOT NULL       more tries when no picture is at hand
 *                picture TEXT                 NULL until the snapshot worker stores the
 *                                             picture; then the JPEG file's path
 *                picture_us INTEGER           when the picture came out of the camera's
 *                                             pipeline (µs since the epoch), with picture
 *                failure TEXT                 why there is no picture ("no such camera",
 *                                             "camera not decoding", "no picture in time", ...)
 *                PRIMARY KEY (event_id, position), WITHOUT ROWID
 *
 * Version 1 lacked picture_us and failure; a start adds them in place.
 *
 * Positions count within each table. There is no secondary index: the
 * writer's rate comes first, and reads by objid or context scan events.
 */
#ifndef TARQ_HOST_AUDITLOG_H
#define TARQ_HOST_AUDITLOG_H

#include <sys/time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/core/observers.h"
#include "tarq/auditlog.h"

namespace tarq::auditlog {

struct Classifier {
	std::string name;
	std::string value;
	bool operator==(const Classifier &) const = default;
};

struct Snapshot {
	std::string device;
	int retry = 0;
	std::optional<std::string> picture;                    /* set once a picture is attached */
	std::optional<std::int64_t> picture_us = std::nullopt; /* set with picture */
	std::optional<std::string> failure = std::nullopt;     /* set when there is none */
	bool operator==(const Snapshot &) const = default;
};

/* A snapshot that a stored event asks for, as the writer hands it on. */
struct SnapshotRequest {
	std::int64_t event_id = 0;
	int position = 0;
	std::string device;
	int retry = 0;
	timeval created{};
};

/* What came of a request: a picture (its path and time) or a failure. */
struct SnapshotResult {
	std::int64_t event_id = 0;
	int position = 0;
	std::string picture; /* empty on failure */
	std::int64_t picture_us = 0;
	std::string failure;
	/* A later change to a row already answered (retention's mark), not the answer to a request. */
	bool later = false;
};

/*
 * Takes the snapshots that stored events ask for (host/camera/snapshot.h). The
 * writer calls take() on its thread once the events are stored, and hurry()
 * when it stops: every request still pending is then tried once, at once, or
 * given up with a reason. Each request comes back once, through
 * snapshot_taken(), which the writer applies to its row.
 */
class SnapshotTaker {
public:
	virtual ~SnapshotTaker() = default;
	virtual void take(std::vector<SnapshotRequest> requests) = 0;
	virtual void hurry() = 0;
};

/* Hands a result to the writer, which stores it in the request's row. Any thread. */
void snapshot_taken(SnapshotResult result);

/* One event as stored (read) or as pushed (Capture; id 0 there). */
struct Entry {
	std::int64_t id = 0;
	std::string objid;
	int source = 0;
	int type = 0;
	std::string context;
	timeval created{};
	std::vector<Classifier> classifiers; /* in the order they were added */
	std::vector<std::string> witnesses;
	std::vector<Snapshot> snapshots;

	/* The value of the first classifier called name, or nullopt. */
	std::optional<std::string> classifier(std::string_view name) const;
};

struct Options {
	/* How long a stop may go on storing; what is left then goes to the spill file. */
	std::chrono::milliseconds stop_timeout{10000};
	/*
	 * Bytes of entries held in memory at most, counted as the heap holds
	 * them. Past half of it, entries go to the spill file until the database
	 * takes them again. A site's targets all update on the same second, so
	 * a second's events arrive within some 50 ms: at 200,000 a second (about
	 * 190 MB of entries) half of the default still holds them while the
	 * database keeps up.
	 */
	std::size_t queue_limit = std::size_t{512} << 20;
	/*
	 * While the database refuses writes, a warning this often says how many
	 * entries wait and why.
	 */
	std::chrono::milliseconds warn_interval{60000};
	/*
	 * How long one write waits on another connection's lock before it is
	 * tried again after a pause.
	 */
	std::chrono::milliseconds busy_timeout{5000};
	/* A bound on the database's size in 16 KiB pages; 0 for none. */
	int max_pages = 0;
	/*
	 * Takes the snapshots of stored events; must outlive stop(). None: the
	 * rows keep their requests with neither picture nor failure.
	 */
	SnapshotTaker *snapshots = nullptr;
};

/* Where the log keeps what it could not store: beside the database. */
std::string spill_path(const std::string &db_path);

/*
 * Opens (creating when needed) the database at db_path and starts the writer;
 * the entries that an earlier run left in the spill file are stored before
 * anything pushed now. False, with the reason in *error, when the file cannot
 * be opened or holds another schema, when the spill file cannot be read, or
 * when the log is running already.
 */
bool start(const std::string &db_path, std::string *error);
bool start(const std::string &db_path, const Options &options, std::string *error);

/*
 * Stores what it can of everything pushed so far within options' stop_timeout
 * (and the time to write the rest to the spill file), stops the writer and
 * closes the database. Pushes made afterwards return -1 until the next start.
 * Safe when not running. tarq-host calls it before it exits; an exit()
 * elsewhere runs it too.
 */
void stop();
/*
 * The same within a deadline that the caller shares with the rest of its
 * shutdown: a stop that begins past it stores nothing more and writes what
 * is left straight to the spill file.
 */
void stop(std::chrono::steady_clock::time_point deadline);

bool running();

/*
 * Waits until everything pushed before the call (and what an earlier run
 * kept in the spill file) is stored, or could not be: see the log. False when
 * timeout ran out first. True at once when not running.
 */
bool flush(std::chrono::milliseconds timeout);

/*
 * Waits until the log holds at most bytes of entries in memory (queued, in
 * hand or on their way to the spill file); false on timeout.
 */
bool wait_held_at_most(std::size_t bytes, std::chrono::milliseconds timeout);

struct Query {
	std::string objid;         /* only this object's events when not empty */
	std::string context;       /* only events with this context when not empty */
	std::int64_t after_id = 0; /* only ids above this */
	std::size_t limit = 0;     /* at most this many, 0 for all */
	bool newest = false;       /* with limit: the newest ones (still oldest first) */
	std::string db_path;       /* empty: the running database, or the last one started */
};

/*
 * Stored events matching query, oldest first. Entries pushed but not yet
 * stored are not seen: flush first. Empty with *error set on failure.
 */
std::vector<Entry> read(const Query &query, std::string *error = nullptr);

/* A copy of a C entry's contents (id 0), as a push observer may keep it. */
Entry copy_of(const tarq_auditentry *entry);

/*
 * Sees every entry pushed while it is registered in push_observers(), in
 * push order, on the pushing thread, whether or not the log is running; a
 * push that only observers receive returns 0. pushed() may throw
 * std::bad_alloc: the push says so and goes on.
 */
class PushObserver {
public:
	virtual ~PushObserver() = default;
	virtual void pushed(const tarq_auditentry *entry) = 0;
};

using PushObservers = detail::Observers<PushObserver>;
PushObservers &push_observers();

} // namespace tarq::auditlog

#endif /* TARQ_HOST_AUDITLOG_H */
