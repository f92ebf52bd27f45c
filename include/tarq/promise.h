/*
 * Promises: values that a host thread delivers later.
 *
 * Conventions:
 * - A tarq_promise is a reference-counted object (obj2.h). Whoever receives
 *   one releases it with __ao2_ref or __ao2_cleanup_debug.
 * - The value belongs to the promise and lives as long as it; the caller
 *   never frees it.
 * - Releasing a promise whose value has not come yet is safe: the value is
 *   freed when it comes.
 */
#ifndef TARQ_PROMISE_H
#define TARQ_PROMISE_H

#include <sys/time.h>

#include "tarq/compiler.h"

TARQ_BEGIN_DECLS

struct tarq_promise;

/*
 * Waits at most *timeout (relative; NULL waits without end) for the promise.
 * Returns 0 with *value set once it is resolved (the value may be NULL);
 * -1 with errno ETIMEDOUT and *value unchanged while it is not, and the
 * promise may be waited on again. -1 with EINVAL for a NULL promise or value.
 * A waiter wakes as soon as the promise resolves.
 */
int tarq_promise_get(struct tarq_promise *promise, void **value, const struct timeval *timeout);

TARQ_END_DECLS

#endif /* TARQ_PROMISE_H */
