/*
 * Reference-counted objects and hash containers.
 *
 * Conventions:
 * - __ao2_alloc returns an object holding one reference for the caller.
 * - Whoever receives a reference releases it (__ao2_ref with -1, or
 *   __ao2_cleanup_debug, which accepts NULL). At zero the destructor runs,
 *   once, and the memory is freed. Dropping below zero aborts: it is a bug.
 * - Every reference operation takes a tag text (most often "") and the
 *   caller's position; the host keeps an account of live objects by tag.
 * - __ao2_find returns a new reference, or NULL. __ao2_link takes a reference
 *   of its own, so the caller keeps (and still releases) its own.
 * - A container holds one reference to each member and drops them all when its
 *   last reference goes.
 * - A container made with AO2_ALLOC_OPT_LOCK_NOLOCK has no lock: its user
 *   guarantees that one thread at a time uses it.
 */
#ifndef TARQ_OBJ2_H
#define TARQ_OBJ2_H

#include <stddef.h>

#include "tarq/compiler.h"

TARQ_BEGIN_DECLS

struct ao2_container;

enum ao2_alloc_opts {
	AO2_ALLOC_OPT_LOCK_MUTEX = 0, /* the object carries a mutex */
	AO2_ALLOC_OPT_LOCK_RWLOCK = 1, /* treated as a mutex by this host */
	AO2_ALLOC_OPT_LOCK_NOLOCK = 2, /* no lock */
	AO2_ALLOC_OPT_LOCK_MASK = 3,
};

enum search_flags {
	OBJ_UNLINK = (1 << 0),   /* unlink what matched */
	OBJ_NODATA = (1 << 1),   /* return no reference */
	OBJ_MULTIPLE = (1 << 2), /* visit every match */
	OBJ_NOLOCK = (1 << 4),   /* the caller holds the container's lock */
	OBJ_SEARCH_OBJECT = (1 << 5), /* arg is an object of the container's kind */
	OBJ_SEARCH_KEY = (1 << 6),    /* arg is a key */
	OBJ_SEARCH_MASK = (OBJ_SEARCH_OBJECT | OBJ_SEARCH_KEY),
};

enum _cb_results {
	CMP_MATCH = 0x1,
	CMP_STOP = 0x2,
};

typedef void (*ao2_destructor_fn)(void *obj);
/* Hash of obj (an object, or a key with OBJ_SEARCH_KEY); must be >= 0. */
typedef int(ao2_hash_fn)(const void *obj, int flags);
typedef int(ao2_sort_fn)(const void *obj_left, const void *obj_right, int flags);
/* Compare or walk callback: CMP_MATCH, CMP_STOP, both, or 0. */
typedef int(ao2_callback_fn)(void *obj, void *arg, int flags);

void *__ao2_alloc(size_t data_size, ao2_destructor_fn destructor_fn, unsigned int options,
	const char *tag, const char *file, int line, const char *func);

/* Adds delta to the count and returns the count before; at zero obj is freed. */
int __ao2_ref(void *obj, int delta, const char *tag, const char *file, int line, const char *func);

/* Drops one reference; NULL is accepted. */
void __ao2_cleanup_debug(void *obj, const char *tag, const char *file, int line, const char *func);

/* Locks of objects made with a lock; no-ops for AO2_ALLOC_OPT_LOCK_NOLOCK. */
int __ao2_lock(void *obj, const char *file, int line, const char *func);
int __ao2_unlock(void *obj, const char *file, int line, const char *func);

/*
 * A hash container of n_buckets buckets. cmp_fn decides matches (NULL matches
 * everything); sort_fn is not used by this host and may be NULL.
 */
struct ao2_container *__ao2_container_alloc_hash(unsigned int ao2_options,
	unsigned int container_options, unsigned int n_buckets, ao2_hash_fn *hash_fn,
	ao2_sort_fn *sort_fn, ao2_callback_fn *cmp_fn, const char *tag, const char *file, int line,
	const char *func);

/* A new reference to the first member matching arg (a key or an object), or NULL. */
void *__ao2_find(struct ao2_container *c, const void *arg, unsigned int flags, const char *tag,
	const char *file, int line, const char *func);

/* Links obj into c, which takes its own reference. 1 on success, 0 on failure. */
int __ao2_link(struct ao2_container *c, void *obj, int flags, const char *tag, const char *file,
	int line, const char *func);

/*
 * Unlinks obj from c, dropping the container's reference. Returns NULL (with
 * OBJ_NODATA) or obj (then still owned by the caller's own reference).
 */
void *__ao2_unlink(struct ao2_container *c, void *obj, int flags, const char *tag,
	const char *file, int line, const char *func);

/*
 * Walks c, calling cb_fn(member, arg, flags) for each member. With
 * OBJ_SEARCH_KEY or OBJ_SEARCH_OBJECT only arg's bucket is walked. Returns a
 * new reference to the first member for which cb_fn gave CMP_MATCH (unless
 * OBJ_NODATA or OBJ_MULTIPLE), or NULL. OBJ_UNLINK unlinks matches. CMP_STOP
 * ends the walk.
 */
void *__ao2_callback(struct ao2_container *c, int flags, ao2_callback_fn *cb_fn, void *arg,
	const char *tag, const char *file, int line, const char *func);

/* Number of members. */
int ao2_container_count(struct ao2_container *c);

#define ao2_alloc(size, destructor) \
	__ao2_alloc((size), (destructor), AO2_ALLOC_OPT_LOCK_MUTEX, "", __FILE__, __LINE__, __func__)
#define ao2_alloc_options(size, destructor, options) \
	__ao2_alloc((size), (destructor), (options), "", __FILE__, __LINE__, __func__)
#define ao2_ref(obj, delta) __ao2_ref((obj), (delta), "", __FILE__, __LINE__, __func__)
#define ao2_t_ref(obj, delta, tag) __ao2_ref((obj), (delta), (tag), __FILE__, __LINE__, __func__)
#define ao2_cleanup(obj) __ao2_cleanup_debug((obj), "", __FILE__, __LINE__, __func__)
#define ao2_t_cleanup(obj, tag) __ao2_cleanup_debug((obj), (tag), __FILE__, __LINE__, __func__)
#define ao2_lock(obj) __ao2_lock((obj), __FILE__, __LINE__, __func__)
#define ao2_unlock(obj) __ao2_unlock((obj), __FILE__, __LINE__, __func__)
#define ao2_container_alloc_hash(ao2_options, container_options, n_buckets, hash_fn, sort_fn, cmp_fn) \
	__ao2_container_alloc_hash((ao2_options), (container_options), (n_buckets), (hash_fn),       \
		(sort_fn), (cmp_fn), "", __FILE__, __LINE__, __func__)
#define ao2_find(c, arg, flags) __ao2_find((c), (arg), (flags), "", __FILE__, __LINE__, __func__)
#define ao2_link(c, obj) __ao2_link((c), (obj), 0, "", __FILE__, __LINE__, __func__)
#define ao2_t_link(c, obj, tag) __ao2_link((c), (obj), 0, (tag), __FILE__, __LINE__, __func__)
#define ao2_unlink(c, obj) __ao2_unlink((c), (obj), 0, "", __FILE__, __LINE__, __func__)
#define ao2_callback(c, flags, cb_fn, arg) \
	__ao2_callback((c), (flags), (cb_fn), (arg), "", __FILE__, __LINE__, __func__)

TARQ_END_DECLS

#endif /* TARQ_OBJ2_H */
