/*
 * The audit log: events with classifiers, witnesses and snapshots.
 *
 * Conventions:
 * - An entry is a reference-counted object (obj2.h); tarq_auditentry_alloc2
 *   gives the caller one reference, which it releases after the push.
 * - The add functions copy every text they are given.
 * - tarq_auditlog_push takes a reference of its own and queues the entry for
 *   the writer; it never waits on disk. An entry is not changed after its push.
 * - Everything pushed is stored before the host exits.
 */
#ifndef TARQ_AUDITLOG_H
#define TARQ_AUDITLOG_H

#include <sys/time.h>

#include "tarq/compiler.h"

TARQ_BEGIN_DECLS

struct tarq_auditentry;

enum tarq_audit_source {
	TARQ_AUDIT_SOURCE_UNKNOWN = 0,
	TARQ_AUDIT_SOURCE_CAMERA = 1,
	TARQ_AUDIT_SOURCE_USER = 2,
	TARQ_AUDIT_SOURCE_SENSOR = 3,
};

/*
 * A new entry about object objid, from source, of the given type, with
 * context (the event's correlation text) and the time it was created; NULL
 * when memory is short. objid and context are copied.
 */
struct tarq_auditentry *tarq_auditentry_alloc2(const char *objid, int source, int type,
	const char *context, const struct timeval *created);

/* Attaches the formatted text under name, after those attached before. 0 on success. */
int tarq_auditentry_add_classifier2(struct tarq_auditentry *entry, const char *name,
	const char *fmt, ...) TARQ_PRINTF(3, 4);

/* Records device as a witness of the event. 0 on success. */
int tarq_auditentry_add_witness(struct tarq_auditentry *entry, const char *device);

/*
 * Asks for a snapshot of device to be attached to the event; retry is how
 * many more times the host tries when no picture is at hand. 0 on success.
 */
int tarq_auditentry_add_snapshot_w_retry(struct tarq_auditentry *entry, const char *device,
	int retry);

/* Queues the entry for storage. 0 on success, -1 when the log is not running. */
int tarq_auditlog_push(struct tarq_auditentry *entry);

TARQ_END_DECLS

#endif /* TARQ_AUDITLOG_H */
