/*
 * Small portability helpers shared by every host header.
 *
 * All tarq headers are plain C11 that also compile as C++20. They declare the
 * host's functions with C linkage; a module binds to them when the host loads it.
 */
#ifndef TARQ_COMPILER_H
#define TARQ_COMPILER_H

/*
 * The host is built with hidden visibility (TARQ_HOST_BUILD): what these
 * headers declare between TARQ_BEGIN_DECLS and TARQ_END_DECLS is its API and
 * keeps default visibility, so the host's definitions need no mark of their own.
 * A module sees plain declarations.
 */
#if defined(TARQ_HOST_BUILD) && (defined(__GNUC__) || defined(__clang__))
#define TARQ_VISIBLE_BEGIN _Pragma("GCC visibility push(default)")
#define TARQ_VISIBLE_END _Pragma("GCC visibility pop")
#else
#define TARQ_VISIBLE_BEGIN
#define TARQ_VISIBLE_END
#endif

#ifdef __cplusplus
#define TARQ_BEGIN_DECLS extern "C" { TARQ_VISIBLE_BEGIN
#define TARQ_END_DECLS TARQ_VISIBLE_END }
#else
#define TARQ_BEGIN_DECLS TARQ_VISIBLE_BEGIN
#define TARQ_END_DECLS TARQ_VISIBLE_END
#endif

/*
 * TARQ_EXPORT: what a module, built with hidden visibility, offers the host
 * beyond its record. The host's own functions need no mark (see above).
 */
#if defined(__GNUC__) || defined(__clang__)
#define TARQ_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#define TARQ_EXPORT __attribute__((visibility("default")))
#else
#define TARQ_PRINTF(fmt_index, first_arg)
#define TARQ_EXPORT
#endif

#endif /* TARQ_COMPILER_H */
