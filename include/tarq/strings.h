/*
 * tarq_str: a host text with its buffer length, handed out by host services
 * (for example the status text of a gRPC result). Read its text through `str`.
 * A tarq_str is owned by the record that holds it; callers never free it.
 */
#ifndef TARQ_STRINGS_H
#define TARQ_STRINGS_H

#include <stddef.h>

#include "tarq/compiler.h"

TARQ_BEGIN_DECLS

struct tarq_str {
	size_t len;  /* bytes allocated for str */
	size_t used; /* bytes of text in str, without the NUL */
	char str[];  /* NUL-terminated text */
};

TARQ_END_DECLS

#endif /* TARQ_STRINGS_H */
