/*
 * URIs: http and https URLs taken apart into their host, port and path.
 *
 * Conventions:
 * - A tarq_uri is a reference-counted object (obj2.h): whoever receives one
 *   releases it with __ao2_ref (-1) or __ao2_cleanup_debug.
 * - The texts that the accessors return are lent: they live as long as the
 *   URI. Accessors accept NULL and then return NULL.
 */
#ifndef TARQ_URI_H
#define TARQ_URI_H

#include "tarq/compiler.h"

TARQ_BEGIN_DECLS

struct tarq_uri;

/*
 * The URL text parsed, or NULL for anything but a whole http or https URL
 * (scheme in any case) with a non-empty host: no relative references, no
 * other schemes, no blanks or stray characters. User information, query and
 * fragment are accepted and not kept.
 */
struct tarq_uri *tarq_uri_parse_http(const char *text);

/* The host as written: a name, an IPv4 address, or an IPv6 address in its brackets ("[::1]"). */
const char *tarq_uri_host(const struct tarq_uri *uri);

/* The port as written (digits only), or NULL when the URL gives none (no ':' or nothing after it). */
const char *tarq_uri_port(const struct tarq_uri *uri);

/* The path as written, from its first '/' up to any query or fragment; "" when there is none. */
const char *tarq_uri_path(const struct tarq_uri *uri);

TARQ_END_DECLS

#endif /* TARQ_URI_H */
