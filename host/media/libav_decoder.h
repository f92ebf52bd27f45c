/*
 * The libavcodec decoder behind tarq_video_decoder_create, with the deleters
 * of libavcodec's objects and av_error, FFmpeg's text for an error code.
 *
 * It hands a picture out only for a frame that is its own or held
 * downstream, with the picture's pts set to that frame's timestamp. It keeps
 * the list of frames downstream holds by the rule of tarq/video_decoder.h
 * (frames answered -11, up to the reorder depth, the oldest pushed out by a
 * -11 with the list full; a frame whose picture is handed out leaves it, the
 * frame just decoded joining it), so that the result of each decode can name
 * the picture's frame; a picture whose frame has gone on is dropped.
 *
 * Parameters must come in-band: Annex B H.264 and HEVC with their parameter
 * sets at each key frame, MPEG-4 part 2 with its VOL header at each key frame
 * (the dump_extra bitstream filter). The decoder is created before any frame
 * is seen, so it never reads a container's extradata.
 *
 * Threads: a decoder is used by one thread at a time; av_error on any thread.
 */
#ifndef TARQ_HOST_LIBAV_DECODER_H
#define TARQ_HOST_LIBAV_DECODER_H

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "host/media/video_decoder.h"

namespace tarq::video {

struct CodecContextFree {
	void operator()(AVCodecContext *ctx) const { avcodec_free_context(&ctx); }
};
struct PacketFree {
	void operator()(AVPacket *pkt) const { av_packet_free(&pkt); }
};
struct PictureFree {
	void operator()(AVFrame *pic) const { av_frame_free(&pic); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using Picture = std::unique_ptr<AVFrame, PictureFree>;

/* FFmpeg's text for err, a negative AVERROR code. */
std::string av_error(int err);

/* The slice threads a decoder of codec runs: up to four where it has them (they add no delay), else one. */
int slice_threads(const AVCodec *codec);

/* A libavcodec decoder, whatever factory is in the slot; nullptr on failure (logged). */
tarq_video_decoder *create_libav(const CreateArgs &args);

} // namespace tarq::video

#endif /* TARQ_HOST_LIBAV_DECODER_H */
