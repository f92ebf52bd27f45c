/*
 * UUIDs.
 *
 * tarq_uuid_generate_time makes an RFC 4122 version-1 UUID from the time it
 * is given (microseconds kept), with a random clock sequence and node. The
 * caller owns it and frees it with __tarq_free.
 */
#ifndef TARQ_UUID_H
#define TARQ_UUID_H

#include <stddef.h>
#include <sys/time.h>

#include "tarq/compiler.h"

TARQ_BEGIN_DECLS

struct tarq_uuid {
	unsigned char bytes[16];
};

/* Text form: 36 characters and a NUL. */
#define TARQ_UUID_STR_LEN 37

/* A new version-1 UUID carrying *tv (the current time when tv is NULL), or NULL. */
struct tarq_uuid *tarq_uuid_generate_time(const struct timeval *tv);

/* Fills *tv with the time the UUID carries. 0 on success, -1 for a non-time UUID. */
int tarq_uuid_get_time(const struct tarq_uuid *uuid, struct timeval *tv);

/* Writes the lower-case text form into buf (size >= TARQ_UUID_STR_LEN); returns buf, or NULL. */
char *tarq_uuid_to_str(const struct tarq_uuid *uuid, char *buf, size_t size);

TARQ_END_DECLS

#endif /* TARQ_UUID_H */
