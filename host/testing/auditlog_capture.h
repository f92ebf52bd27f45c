/*
 * The push's side of the audit log's Captures (the tests' view of pushes,
 * declared in host/audit/auditlog.h). Safe on any thread.
 */
#ifndef TARQ_HOST_AUDITLOG_CAPTURE_H
#define TARQ_HOST_AUDITLOG_CAPTURE_H

#include "host/audit/auditlog_entry.h"

namespace tarq::auditlog {

/*
 * Copies e into every live Capture; false when there is none. One atomic
 * load while no Capture lives; may throw std::bad_alloc otherwise.
 */
bool deliver_to_captures(const tarq_auditentry *e);

} // namespace tarq::auditlog

#endif /* TARQ_HOST_AUDITLOG_CAPTURE_H */
