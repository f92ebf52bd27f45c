/*
 * Tracked memory and small text helpers.
 *
 * Conventions:
 * - Every tracked allocation, copy and release names its caller's source
 *   position (file, line, function); the macros below pass it.
 * - Memory from __tarq_calloc, __tarq_strdup and tarq_str_replace is owned by
 *   the caller and released with __tarq_free. __tarq_free accepts NULL.
 * - The host keeps an account of outstanding blocks by allocation site, so a
 *   leak names the line that made it.
 */
#ifndef TARQ_UTILS_H
#define TARQ_UTILS_H

#include <stddef.h>

#include "tarq/compiler.h"

TARQ_BEGIN_DECLS

/* Zero-filled memory for count elements of size bytes, or NULL. */
void *__tarq_calloc(size_t count, size_t size, const char *file, int line, const char *func);

/* A tracked copy of text, or NULL when text is NULL or memory is short. */
char *__tarq_strdup(const char *text, const char *file, int line, const char *func);

/* Releases a tracked block; NULL is accepted. */
void __tarq_free(void *ptr, const char *file, int line, const char *func);

/*
 * A tracked copy of text in which every occurrence of search is replaced by
 * replacement, scanning left to right without overlaps. An empty search text
 * replaces nothing. NULL when text is NULL or memory is short.
 */
char *tarq_str_replace(const char *text, const char *search, const char *replacement);

#define tarq_calloc(count, size) __tarq_calloc((count), (size), __FILE__, __LINE__, __func__)
#define tarq_strdup(text) __tarq_strdup((text), __FILE__, __LINE__, __func__)
#define tarq_free(ptr) __tarq_free((ptr), __FILE__, __LINE__, __func__)

TARQ_END_DECLS

#endif /* TARQ_UTILS_H */
