/*
 * FFmpeg's own messages (libavcodec, libavformat, libavutil) in the host's
 * log instead of on stderr, so that a decoder's complaint about a stream
 * reaches the configured log beside the lines of the camera it concerns.
 *
 * route() is called by the media services before their first FFmpeg call
 * (a decoder's creation, a source's opening); it is safe on any thread and
 * takes effect once.
 */
#ifndef TARQ_HOST_FFMPEG_LOG_H
#define TARQ_HOST_FFMPEG_LOG_H

namespace tarq::ffmpeg_log {

/*
 * Sends FFmpeg's messages to tarq_log from now on: panic, fatal and error as
 * error, warning as warning, info as notice, verbose and below as debug.
 * FFmpeg still decides which messages it writes (av_log_set_level; info and
 * above by default). A message FFmpeg writes in pieces becomes one line.
 */
void route();

} // namespace tarq::ffmpeg_log

#endif /* TARQ_HOST_FFMPEG_LOG_H */
