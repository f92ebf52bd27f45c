/*
 * The audit log's face: what host/audit/auditlog.h and tarq_auditlog_push
 * promise, handed to the writer (host/audit/auditlog_writer.h). A push goes
 * to the push observers (a test's Captures) and to the writer's queue
 * without waiting on disk. Safe on any thread.
 */
#include "host/audit/auditlog.h"

#include <new>
#include <utility>

#include "host/audit/auditlog_entry.h"
#include "host/audit/auditlog_writer.h"
#include "host/core/journal.h"
#include "tarq/logger.h"

namespace tarq::auditlog {

PushObservers &push_observers()
{
	/* Never destroyed: a push may come after static destructors. */
	static auto *observers = new PushObservers;
	return *observers;
}

// Every text is copied out of the entry's arena, so the result does not depend on the entry
// staying alive. The single item array is split by kind: order within a kind is kept, but how the
// kinds were interleaved is lost.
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
			out.classifiers.push_back(
				{std::string(e->view(item.a)), std::string(e->view(item.b))});
			break;
		case Kind::witness:
			out.witnesses.emplace_back(e->view(item.a));
			break;
		case Kind::snapshot:
			// The three empty braces leave picture, picture_us and failure unset, since a pushed
			// entry only asks for a snapshot.
			out.snapshots.push_back({std::string(e->view(item.a)), item.retry, {}, {}, {}});
			break;
		}
	}
	return out;
}

std::string spill_path(const std::string &db_path)
{
	return db_path + "-spill";
}

bool start(const std::string &db_path, std::string *error)
{
	return writer::start(db_path, Options{}, error);
}

bool start(const std::string &db_path, const Options &options, std::string *error)
{
	return writer::start(db_path, options, error);
}

void stop()
{
	writer::stop();
}

void stop(std::chrono::steady_clock::time_point deadline)
{
	writer::stop(deadline);
}

void snapshot_taken(SnapshotResult result)
{
	writer::snapshot_taken(std::move(result));
}

bool running()
{
	return writer::running();
}

bool flush(std::chrono::milliseconds timeout)
{
	return writer::flush(timeout);
}

bool wait_held_at_most(std::size_t bytes, std::chrono::milliseconds timeout)
{
	return writer::wait_held_at_most(bytes, timeout);
}

} // namespace tarq::auditlog

extern "C" {

int tarq_auditlog_push(struct tarq_auditentry *e)
{
	if (!e) {
		tarq_log_error("tarq_auditlog_push: no entry\n");
		return -1;
	}
	// Noted ahead of the checks below, so a refused second push is noted too.
	tarq::journal::note("tarq_auditlog_push", e->view(e->context));
	// Test and set are one atomic step, so of two threads pushing the same entry only one gets
	// past. The flag stays set even when the push ends in -1, so the same entry cannot be pushed
	// again.
	if (e->pushed.exchange(true, std::memory_order_relaxed)) {
		tarq_log_error("tarq_auditlog_push: the entry about '%s' (context '%s') was pushed "
			       "already\n",
			e->c_str(e->objid), e->c_str(e->context));
		return -1;
	}
	namespace writer = tarq::auditlog::writer;
	bool captured = false;
	try {
		// If an observer throws, captured stays false even when an earlier observer took the
		// entry, and the result then rests on the queue alone.
		captured = tarq::auditlog::push_observers().for_each(
			[e](tarq::auditlog::PushObserver &o) { o.pushed(e); });
	} catch (const std::bad_alloc &) {
		tarq_log_error("tarq_auditlog_push: no memory to capture the entry about '%s'\n",
			e->c_str(e->objid));
	}
	const auto queued = writer::enqueue(e);
	// One taker is enough: with the log stopped, a captured push returns 0 and skips the
	// not-running note.
	if (queued == writer::Queued::yes || captured) {
		return 0;
	}
	if (queued == writer::Queued::not_running) {
		writer::note_not_running(e);
	}
	return -1;
}

} /* extern "C" */
