/*
 * The format texts of pelcane's log calls, exactly as the module passes them
 * to tarq_log (a trailing newline included, or its absence), which the log
 * capture cannot show: it keeps formatted lines without their newline.
 *
 * A test program links with -Wl,--wrap=tarq_log and includes this header in
 * one of its files. The wrapper keeps the level and format of every call made
 * from the module's sources, then passes the formatted message on to the host.
 *
 * Threads: the test's only.
 */
#ifndef PELCANE_TEST_LOG_FORMATS_H
#define PELCANE_TEST_LOG_FORMATS_H

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace pelcane_test {

/* Level and format of each of the module's calls, in order. */
using LogFormats = std::vector<std::pair<int, std::string>>;

inline LogFormats &log_formats()
{
	static LogFormats formats;
	return formats;
}

} // namespace pelcane_test

extern "C" {
void __real_tarq_log(int level, const char *file, int line, const char *function, const char *fmt, ...);

void __wrap_tarq_log(int level, const char *file, int line, const char *function, const char *fmt, ...)
{
	if (strstr(file, "modules/decoder/") != nullptr)
		pelcane_test::log_formats().emplace_back(level, fmt);
	va_list args;
	va_start(args, fmt);
	va_list again;
	va_copy(again, args);
	const int length = vsnprintf(nullptr, 0, fmt, args);
	std::string text(length > 0 ? size_t(length) : 0, '\0');
	vsnprintf(text.data(), text.size() + 1, fmt, again);
	va_end(again);
	va_end(args);
	__real_tarq_log(level, file, line, function, "%s", text.c_str());
}
}

#endif /* PELCANE_TEST_LOG_FORMATS_H */
