/*
 * FFmpeg's log callback, routed into the host's logger (host/media/ffmpeg_log.h).
 *
 * FFmpeg calls the callback on whichever thread logs (a decoder's, a
 * source's reader) and may write one line in several calls, so each thread
 * joins its own pieces until the newline; the logger then writes the line
 * whole. The "[h264 @ 0x...]" prefix is FFmpeg's own, kept so a line names
 * the context that wrote it.
 */
#include "host/media/ffmpeg_log.h"

#include <cstdarg>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "tarq/logger.h"

namespace tarq::ffmpeg_log {
namespace {

int host_level(int level)
{
	if (level <= AV_LOG_ERROR) {
		return TARQ_LOG_ERROR;
	}
	if (level <= AV_LOG_WARNING) {
		return TARQ_LOG_WARNING;
	}
	if (level <= AV_LOG_INFO) {
		return TARQ_LOG_NOTICE;
	}
	return TARQ_LOG_DEBUG;
}

/* What this thread has been given of a line that has not ended yet. */
struct Pending {
	std::string text;
	int level = AV_LOG_TRACE; /* the most severe level among the pieces */
	int print_prefix = 1;     /* FFmpeg's state: a prefix starts each line */
};

void to_host_log(void *context, int level, const char *fmt, va_list args)
{
	level &= 0xff; /* the bits above are a colour */
	if (level > av_log_get_level()) {
		return;
	}
	thread_local Pending pending;
	const int prefix = pending.print_prefix; /* the state before this piece, for a second pass */
	va_list copy;
	va_copy(copy, args);
	char buffer[1024];
	const int length =
		av_log_format_line2(context, level, fmt, copy, buffer, sizeof buffer, &pending.print_prefix);
	va_end(copy);
	if (length < 0) {
		return;
	}
	if (static_cast<size_t>(length) < sizeof buffer) {
		pending.text.append(buffer, static_cast<size_t>(length));
	} else {
		std::string whole(static_cast<size_t>(length) + 1, '\0');
		int again = prefix;
		av_log_format_line2(context, level, fmt, args, whole.data(), static_cast<int>(whole.size()),
			&again);
		whole.resize(static_cast<size_t>(length));
		pending.text += whole;
	}
	if (level < pending.level) {
		pending.level = level;
	}
	if (pending.text.empty() || pending.text.back() != '\n') {
		return;
	}
	tarq_log(host_level(pending.level), __FILE__, __LINE__, "ffmpeg", "%s", pending.text.c_str());
	pending.text.clear();
	pending.level = AV_LOG_TRACE;
}

} // namespace

void route()
{
	static std::once_flag once;
	std::call_once(once, [] { av_log_set_callback(to_host_log); });
}

} // namespace tarq::ffmpeg_log
