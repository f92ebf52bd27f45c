/*
 * What the objects (host/core/obj2.cc) and their containers
 * (host/core/obj2_container.cc) share: the header in front of every object
 * and the reference count's change, inline because every container
 * operation changes counts. Internal to those two files.
 */
#ifndef TARQ_HOST_OBJ2_OBJECT_H
#define TARQ_HOST_OBJ2_OBJECT_H

#include <atomic>
#include <cstdint>

#include "tarq/obj2.h"

namespace tarq::obj2 {

struct Kind; /* an interned allocation site (obj2.cc) */

struct alignas(16) Header {
	std::atomic<int32_t> refs;
	std::atomic<uint32_t> lock; /* 0 free, 1 locked, 2 locked with waiters */
	Kind *kind;
};
static_assert(sizeof(Header) == 16, "the object header stays small");

inline Header *header_of(void *obj)
{
	return static_cast<Header *>(obj) - 1;
}

/* Says which object's count went wrong, and where, then aborts. */
[[noreturn]] void reference_bug(const Header *header, int before, int delta, const char *file, int line,
	const char *func);

/* Runs the object's destructor and frees it: its last reference went. */
void destroy(Header *header);

/* Changes obj's count by delta (0 reads it); the count before. */
inline int adjust(void *obj, int delta, const char *file, int line, const char *func)
{
	Header *header = header_of(obj);
	if (delta == 0) {
		return header->refs.load(std::memory_order_acquire);
	}
	const int before = header->refs.fetch_add(delta, std::memory_order_acq_rel);
	const long after = static_cast<long>(before) + delta;
	if (before <= 0 || after < 0) {
		reference_bug(header, before, delta, file, line, func);
	}
	if (after == 0) {
		destroy(header);
	}
	return before;
}

/* Frees an object whose payload was never built, without its destructor. */
void free_unbuilt(void *obj);

/* The destructor of every container, which also marks an object as one (obj2_container.cc). */
void container_destroy(void *obj);

/* Locks (or unlocks) a container's own recursive lock, when it has one. */
void container_lock(void *obj, bool lock);

} // namespace tarq::obj2

#endif /* TARQ_HOST_OBJ2_OBJECT_H */
