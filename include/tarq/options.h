/*
 * The host's global options and debug levels.
 *
 * option_debug and tarq_options are set by the host when it reads its
 * configuration, before any module is loaded; modules only read them.
 */
#ifndef TARQ_OPTIONS_H
#define TARQ_OPTIONS_H

#include "tarq/compiler.h"

TARQ_BEGIN_DECLS

struct tarq_flags {
	unsigned int flags;
};

/* Per-module debug levels are honoured (tarq_debug_get_by_module). */
#define TARQ_OPT_FLAG_DEBUG_MODULE (1u << 23)  /* 0x800000 */
/* Devices start with their verbose messages on. */
#define TARQ_OPT_FLAG_DEBUG_DEVICES (1u << 30) /* 0x40000000 */

extern struct tarq_flags tarq_options;
/* The host's global debug level. */
extern int option_debug;

#define tarq_opt_test(flag) ((tarq_options.flags & (flag)) != 0)

/*
 * The debug level configured for a module name or a source file. A source
 * file is matched by its base name, so "x/y/tracking.cc" finds "tracking.cc".
 * 0 when nothing is configured for the name.
 */
int tarq_debug_get_by_module(const char *name);

TARQ_END_DECLS

#endif /* TARQ_OPTIONS_H */
