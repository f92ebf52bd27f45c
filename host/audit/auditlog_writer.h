/*
 * The audit log's writer: the push queue and the thread ("tarq-audit") that
 * stores it through the Store. host/audit/auditlog.cc hands it the control
 * calls of host/audit/auditlog.h (start, stop, running, flush; see there) and
 * the pushes. Safe on any thread.
 */
#ifndef TARQ_HOST_AUDITLOG_WRITER_H
#define TARQ_HOST_AUDITLOG_WRITER_H

#include <chrono>
#include <cstddef>
#include <string>

#include "host/audit/auditlog.h"
#include "host/audit/auditlog_entry.h"

namespace tarq::auditlog::writer {

bool start(const std::string &db_path, const Options &options, std::string *error);
void stop();
void stop(std::chrono::steady_clock::time_point deadline);
bool running();
bool flush(std::chrono::milliseconds timeout);
bool wait_held_at_most(std::size_t bytes, std::chrono::milliseconds timeout);
void snapshot_taken(SnapshotResult result);

/* lost: past the queue's limit while the spill file cannot keep up (counted). */
enum class Queued {
	yes,
	not_running,
	no_memory,
	lost
};

/*
 * Queues e with a reference of its own (or hands it to the spill file's
 * thread); never waits on disk.
 */
Queued enqueue(tarq_auditentry *e);

/* Counts an entry pushed while the log was not running; says so once. */
void note_not_running(const tarq_auditentry *e);

/* The database of the running log, or of the last one started; empty if none. */
std::string last_path();

} // namespace tarq::auditlog::writer

#endif /* TARQ_HOST_AUDITLOG_WRITER_H */
