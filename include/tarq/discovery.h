/*
 * Discovery items: the host's record of a probed or discovered device.
 *
 * Conventions:
 * - A tarq_discovery_item is a reference-counted object (obj2.h) made by
 *   tarq_discovery_item_alloc; whoever receives one releases it with __ao2_ref
 *   or __ao2_cleanup_debug. Its destructor frees the string fields, attrs, the
 *   stream vectors and jpg.
 * - The string fields are set only through tarq_string_field_set, never by
 *   assignment; they read as "" until set.
 */
#ifndef TARQ_DISCOVERY_H
#define TARQ_DISCOVERY_H

#include <stddef.h>

#include "tarq/compiler.h"
#include "tarq/config.h"

TARQ_BEGIN_DECLS

/* The host's pool of an item's string fields. */
struct tarq_string_field_pool;

struct tarq_string_field_mgr {
	const char *last_alloc; /* the field text set most recently */
};

struct tarq_vector {
	void **elems;
	size_t max;
	size_t current;
};

struct tarq_discovery_item {
	struct tarq_string_field_pool *__field_mgr_pool;
	const char *interface;
	const char *model;
	const char *manufacturer;
	const char *firmware;
	const char *serial;
	const char *addr;
	const char *name;
	struct tarq_string_field_mgr __field_mgr;
	struct tarq_category *attrs;  /* further attributes, owned by the item */
	struct tarq_vector vstreams;  /* video streams */
	struct tarq_vector astreams;  /* audio streams */
	unsigned char *jpg;           /* snapshot picture, tracked memory owned by the item */
	size_t jpg_size;
	struct tarq_discovery_item *entry; /* next item of a discovery result */
};

struct tarq_discovery_result {
	struct tarq_discovery_item *first;
	struct tarq_discovery_item *last;
};

/* A new item with empty fields and an empty attrs category, or NULL. */
struct tarq_discovery_item *tarq_discovery_item_alloc(void);

/*
 * Sets the string field at *field of the item whose pool and manager are given
 * to a copy of value. 0 on success; -1 when there is no room, the field then
 * keeping its value.
 */
int __tarq_string_field_ptr_set(struct tarq_string_field_pool **pool,
	struct tarq_string_field_mgr *mgr, const char **field, const char *value);

#define tarq_string_field_set(item, field, value) \
	__tarq_string_field_ptr_set(&(item)->__field_mgr_pool, &(item)->__field_mgr, &(item)->field, (value))

TARQ_END_DECLS

#endif /* TARQ_DISCOVERY_H */
