/*
 * FFmpeg's own messages (libavcodec, libavformat, libavutil) in the host's
 * log instead of on stderr, so that a decoder's complaint about a stream
 * reaches the configured log beside the lines of the camera it concerns.
 *
 * route() is called by the media services before their first FFmpeg call
 * (a decoder's creation, a source's opening); it is safe on any thread and
 * takes effect once.
 *
 * A damaged stream makes FFmpeg say the same thing many times a second, so
 * the same message from the same FFmpeg context (one camera's demuxer or
 * decoder: the "[h264 @ 0x...]" prefix names it) is written at most once a
 * second. The times it came meanwhile are counted, and once that second is
 * over the count follows as "<its last text> ... repeated N times", with the
 * next FFmpeg line of any kind or at flush(). "The same message" is the same
 * format string, so "error while decoding MB 12 4" and "... MB 30 2" count
 * as one.
 */
#ifndef TARQ_HOST_FFMPEG_LOG_H
#define TARQ_HOST_FFMPEG_LOG_H

#include <chrono>
#include <functional>

namespace tarq::ffmpeg_log {

/*
 * Sends FFmpeg's messages to tarq_log from now on: panic, fatal and error as
 * error, warning as warning, info as notice, verbose and below as debug.
 * FFmpeg still decides which messages it writes (av_log_set_level; info and
 * above by default). A message FFmpeg writes in pieces becomes one line.
 */
void route();

/* Writes the counts of every message held back so far ("... repeated N times"); any thread. */
void flush();

/* The clock that times the once-a-second rule; tests give one of their own, {} restores it. */
using Clock = std::function<std::chrono::steady_clock::time_point()>;
void use_clock(Clock clock);

} // namespace tarq::ffmpeg_log

#endif /* TARQ_HOST_FFMPEG_LOG_H */
