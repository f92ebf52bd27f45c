/*
 * Promises, the host side: make a promise and resolve it later from any
 * thread. Modules only wait on them (tarq_promise_get in tarq/promise.h).
 *
 * A promise is an __ao2 object with a mutex and a condition variable of its
 * own: resolve wakes every waiter at once, nobody polls. The value belongs to
 * the promise from resolve on, and its destructor frees it with the promise.
 */
#ifndef TARQ_HOST_PROMISE_H
#define TARQ_HOST_PROMISE_H

#include <functional>

#include "tarq/promise.h"

namespace tarq::promise {

/* Frees a resolved value; runs when the promise's last reference goes. */
using ValueDestructor = void (*)(void *value);

/*
 * A new unresolved promise holding one reference for the caller, or nullptr.
 * value_destructor may be nullptr when values need no freeing. tag names the
 * object in the host's account of live objects: a string literal. The caller's
 * position is the allocation site in that account.
 */
tarq_promise *make(ValueDestructor value_destructor, const char *tag = "promise",
	const char *file = __builtin_FILE(), int line = __builtin_LINE(),
	const char *function = __builtin_FUNCTION());

/*
 * Resolves p with value (which may be nullptr) and wakes every waiter. The
 * promise takes the value in every case: resolving a promise a second time
 * frees the new value at once and returns false.
 */
bool resolve(tarq_promise *p, void *value);

/*
 * Runs hook on the thread that drops p's last reference, before the value is
 * freed: how the maker learns that nobody waits any more (a gRPC call is
 * cancelled then). Set it before p is handed out; a second hook replaces the
 * first.
 */
void on_release(tarq_promise *p, std::function<void()> hook);

/* True once p has been resolved. */
bool resolved(tarq_promise *p);

} // namespace tarq::promise

#endif /* TARQ_HOST_PROMISE_H */
