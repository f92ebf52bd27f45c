/*
 * The audit log's counts for the host's metrics: events stored, and events
 * lost by reason. The writer's state (queue bytes, spill) is read by callback
 * series that the writer registers at its start.
 *
 * Threads: any; an increment is a relaxed atomic operation.
 */
#ifndef TARQ_HOST_AUDITLOG_METRICS_H
#define TARQ_HOST_AUDITLOG_METRICS_H

#include <cstdint>

namespace tarq::auditlog::measure {

/* Why an event was not stored. */
enum class Lost {
	queue_full,    /* past the queue's limit while spilling */
	spill_refused, /* the disk refused the spill file */
	not_running    /* pushed while the log was stopped */
};

/* Every series at zero, before anything is stored or lost. */
void announce();
void stored(std::uint64_t n);
void lost(Lost reason, std::uint64_t n = 1);

} // namespace tarq::auditlog::measure

#endif /* TARQ_HOST_AUDITLOG_METRICS_H */
