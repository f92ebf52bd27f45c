/*
 * Small portability helpers shared by every host header.
 *
 * All tarq headers are plain C11 that also compile as C++20. They declare the
 * host's functions with C linkage; a module binds to them when the host loads it.
 */
#ifndef TARQ_COMPILER_H
#define TARQ_COMPILER_H

#ifdef __cplusplus
#define TARQ_BEGIN_DECLS extern "C" {
#define TARQ_END_DECLS }
#else
#define TARQ_BEGIN_DECLS
#define TARQ_END_DECLS
#endif

#if defined(__GNUC__) || defined(__clang__)
#define TARQ_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#define TARQ_EXPORT __attribute__((visibility("default")))
#else
#define TARQ_PRINTF(fmt_index, first_arg)
#define TARQ_EXPORT
#endif

#endif /* TARQ_COMPILER_H */
