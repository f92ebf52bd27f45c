/*
 * Logging.
 *
 * tarq_log writes one line with the time, the level, file:line and the
 * function, to stderr or to the host's log file. It is safe on any thread.
 * __tarq_verbose writes its message unconditionally; the caller decides
 * whether it is wanted (a sensor device writes them while its debug switch is on).
 *
 * Debug messages carry a debug level N. tarq_debug() writes one when the host's
 * debug level (option_debug) is at least N or, with TARQ_OPT_FLAG_DEBUG_MODULE
 * set, when the level configured for the module (TARQ_MODULE_NAME, given by
 * the module's build) or for its source file is at least N.
 */
#ifndef TARQ_LOGGER_H
#define TARQ_LOGGER_H

#include "tarq/compiler.h"
#include "tarq/options.h"

TARQ_BEGIN_DECLS

#define TARQ_LOG_DEBUG 0
#define TARQ_LOG_NOTICE 2
#define TARQ_LOG_WARNING 3
#define TARQ_LOG_ERROR 4
#define TARQ_LOG_VERBOSE (-1)

void tarq_log(int level, const char *file, int line, const char *function, const char *fmt, ...)
	TARQ_PRINTF(5, 6);

void __tarq_verbose(const char *file, int line, const char *function, int level,
	const char *fmt, ...) TARQ_PRINTF(5, 6);

/* Caller position for tarq_log and __tarq_verbose. */
#define TARQ_LOG_POS __FILE__, __LINE__, __func__

#define tarq_log_error(...) tarq_log(TARQ_LOG_ERROR, TARQ_LOG_POS, __VA_ARGS__)
#define tarq_log_warning(...) tarq_log(TARQ_LOG_WARNING, TARQ_LOG_POS, __VA_ARGS__)
#define tarq_log_notice(...) tarq_log(TARQ_LOG_NOTICE, TARQ_LOG_POS, __VA_ARGS__)
#define tarq_verbose(...) __tarq_verbose(TARQ_LOG_POS, TARQ_LOG_VERBOSE, __VA_ARGS__)

#ifndef TARQ_MODULE_NAME
#define TARQ_MODULE_NAME "host"
#endif

/* True when a debug message of the given level is to be written. */
#define TARQ_DEBUG_ATLEAST(level)                                                   \
	(option_debug >= (level) ||                                                 \
		(tarq_opt_test(TARQ_OPT_FLAG_DEBUG_MODULE) &&                       \
			(tarq_debug_get_by_module(TARQ_MODULE_NAME) >= (level) ||   \
				tarq_debug_get_by_module(__FILE__) >= (level))))

#define tarq_debug(level, ...)                                                      \
	do {                                                                        \
		if (TARQ_DEBUG_ATLEAST(level))                                      \
			tarq_log(TARQ_LOG_DEBUG, TARQ_LOG_POS, __VA_ARGS__);        \
	} while (0)

TARQ_END_DECLS

#endif /* TARQ_LOGGER_H */
