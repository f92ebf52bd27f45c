/*
 * The device's verbose lines: each begins with the device log prefix
 * "[%08llx]", the object id text read as a hexadecimal number, and is written
 * only while the device's debug switch is on. The id text is read anew for
 * every line, since it is the host's and costs little.
 *
 * Threads: any; debug_enabled is read afresh, without a lock.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "tarq/logger.h"

#include "sintela.h"

unsigned long long sintela_log_prefix(const char *objid)
{
	/* strtoll takes leading blanks, a sign and 0x, stops at the first
	 * non-hexadecimal character and gives 0 without digits. */
	return objid ? static_cast<unsigned long long>(std::strtoll(objid, nullptr, 16)) : 0;
}

void sintela_verbose(const sintela_sensor *dev, const char *file, int line, const char *function,
	const char *fmt, ...)
{
	if (!dev->debug_enabled.load(std::memory_order_relaxed)) {
		return;
	}
	/* Room for the longest line, a detection's (about 1060 characters): two
	 * texts of 127 bytes and two positions of up to 317 characters in %f. */
	char text[2048];
	va_list args;
	va_start(args, fmt);
	std::vsnprintf(text, sizeof text, fmt, args);
	va_end(args);
	__tarq_verbose(file, line, function, TARQ_LOG_VERBOSE, "[%08llx] %s", sintela_log_prefix(dev->objid),
		text);
}
