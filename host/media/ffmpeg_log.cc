/*
 * FFmpeg's log callback, routed into the host's logger (host/media/ffmpeg_log.h).
 *
 * FFmpeg calls the callback on whichever thread logs (a decoder's, a
 * source's reader) and may write one line in several calls, so each thread
 * joins its own pieces until the newline; the logger then writes the line
 * whole. The "[h264 @ 0x...]" prefix is FFmpeg's own, kept so a line names
 * the context that wrote it. Whole lines then pass the repeat filter, whose
 * table (one mutex) is shared by every thread; the logger is called with it
 * held, so a count never overtakes the line it counts.
 */
#include "host/media/ffmpeg_log.h"

#include <cstdarg>
#include <map>
#include <mutex>
#include <string>
#include <utility>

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
	int level = AV_LOG_TRACE;      /* the most severe level among the pieces */
	int print_prefix = 1;          /* FFmpeg's state: a prefix starts each line */
	const void *context = nullptr; /* of the line's first piece */
	const char *fmt = nullptr;
};

constexpr std::chrono::seconds kWindow{1};
constexpr std::chrono::seconds kForget{10}; /* a quiet message leaves the table */

/* One message of one context: when it was last written, and how often it came since. */
struct Seen {
	std::chrono::steady_clock::time_point written;
	unsigned held_back = 0;
	std::string last; /* the text of the last one held back */
	int level = TARQ_LOG_DEBUG;
};

struct Repeats {
	std::mutex mutex;
	Clock clock; /* empty: steady_clock */
	std::map<std::pair<const void *, std::string>, Seen> seen;
};

Repeats &repeats()
{
	static auto *instance = new Repeats(); /* FFmpeg may log while the process exits */
	return *instance;
}

void write(int level, const std::string &text)
{
	tarq_log(level, __FILE__, __LINE__, "ffmpeg", "%s", text.c_str());
}

/* Writes the counts whose second is over (all with everything), and forgets quiet messages. Mutex held. */
void write_counts(Repeats &r, std::chrono::steady_clock::time_point now, bool everything)
{
	for (auto it = r.seen.begin(); it != r.seen.end();) {
		Seen &s = it->second;
		if (s.held_back > 0 && (everything || now - s.written >= kWindow)) {
			std::string text = s.last;
			if (!text.empty() && text.back() == '\n') {
				text.pop_back();
			}
			write(s.level, text + " ... repeated " + std::to_string(s.held_back) + " times\n");
			s.held_back = 0; /* the message's window stays: its next line starts a new one */
		}
		if (s.held_back == 0 && now - s.written >= kForget) {
			it = r.seen.erase(it);
		} else {
			++it;
		}
	}
}

/* A whole line: written, or held back when its message was written less than a second ago. */
void pass(const void *context, const char *fmt, int level, const std::string &text)
{
	auto &r = repeats();
	std::lock_guard guard(r.mutex);
	const auto now = r.clock ? r.clock() : std::chrono::steady_clock::now();
	write_counts(r, now, false);
	auto [it, fresh] = r.seen.try_emplace({context, fmt != nullptr ? fmt : ""});
	Seen &s = it->second;
	if (!fresh && now - s.written < kWindow) {
		s.held_back++;
		s.last = text;
		s.level = level;
		return;
	}
	s.written = now;
	write(level, text);
}

void to_host_log(void *context, int level, const char *fmt, va_list args)
{
	level &= 0xff; /* the bits above are a colour */
	if (level > av_log_get_level()) {
		return;
	}
	thread_local Pending pending;
	if (pending.text.empty()) {
		pending.context = context;
		pending.fmt = fmt;
	}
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
	pass(pending.context, pending.fmt, host_level(pending.level), pending.text);
	pending.text.clear();
	pending.level = AV_LOG_TRACE;
}

} // namespace

void route()
{
	static std::once_flag once;
	std::call_once(once, [] { av_log_set_callback(to_host_log); });
}

void flush()
{
	auto &r = repeats();
	std::lock_guard guard(r.mutex);
	write_counts(r, r.clock ? r.clock() : std::chrono::steady_clock::now(), true);
}

void use_clock(Clock clock)
{
	auto &r = repeats();
	std::lock_guard guard(r.mutex);
	r.clock = std::move(clock);
}

} // namespace tarq::ffmpeg_log
