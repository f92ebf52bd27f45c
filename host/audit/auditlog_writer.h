/*
 * The audit log's writer: the push queue and the thread ("tarq-audit") that
 * stores it through the Store. The control side (start, stop, running, flush)
 * is declared in host/audit/auditlog.h; this is the push's side. Safe on any thread.
 */
#ifndef TARQ_HOST_AUDITLOG_WRITER_H
#define TARQ_HOST_AUDITLOG_WRITER_H

#include <string>

#include "host/audit/auditlog_entry.h"

namespace tarq::auditlog::writer {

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
