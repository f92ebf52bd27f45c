/*
 * The audit log's counters (host/audit/auditlog_metrics.h), registered
 * together at the first use.
 */
#include "host/audit/auditlog_metrics.h"

#include <array>

#include "host/core/metrics.h"

namespace tarq::auditlog::measure {
namespace {

struct Counters {
	metrics::Counter *stored = nullptr;
	std::array<metrics::Counter *, 3> lost{};
};

const Counters &counters()
{
	// C++ runs this initializer once, even when several threads make the first call together, so
	// the series are registered a single time and later calls get the same pointers.
	static const Counters c = [] {
		Counters made;
		made.stored =
			metrics::counter("tarq_audit_events_stored_total", "Events stored in the audit log");
		// In the order of enum Lost, since lost() uses the enum value as the index:
		// Lost::spill_refused is 1 and counts under "spill_refused".
		const char *const reasons[] = {"queue_full", "spill_refused", "not_running"};
		for (std::size_t i = 0; i < made.lost.size(); ++i) {
			made.lost[i] = metrics::counter("tarq_audit_events_lost_total",
				"Events the audit log could not store, by reason", {{"reason", reasons[i]}});
		}
		return made;
	}();
	return c;
}

} // namespace

void announce()
{
	counters();
}

void stored(std::uint64_t n)
{
	if (metrics::Counter *c = counters().stored) {
		c->inc(n);
	}
}

void lost(Lost reason, std::uint64_t n)
{
	if (metrics::Counter *c = counters().lost[static_cast<std::size_t>(reason)]) {
		c->inc(n);
	}
}

} // namespace tarq::auditlog::measure
