/*
 * Video decoders, the host's side: the decoder object behind the C handle,
 * shared by the libavcodec decoder and the scripted decoder of unit tests.
 *
 * The libavcodec decoder hands a picture out only for a frame that is its
 * own or held downstream, with the picture's pts set to that frame's
 * timestamp. It keeps the list of frames downstream holds by the rule of
 * tarq/video_decoder.h (frames answered -11, up to the reorder depth, the
 * oldest pushed out by a -11 with the list full; a frame whose picture is
 * handed out leaves it, the frame just decoded joining it), so that the
 * result of each decode can name the picture's frame; a picture whose frame
 * has gone on is dropped.
 *
 * Parameters must come in-band: Annex B H.264 and HEVC with their parameter
 * sets at each key frame, MPEG-4 part 2 with its VOL header at each key frame
 * (the dump_extra bitstream filter). The decoder is created before any frame
 * is seen, so it never reads a container's extradata.
 *
 * Threads: a decoder is used by one thread at a time. Pictures handed out may
 * be released on any thread.
 */
#ifndef TARQ_HOST_VIDEO_DECODER_H
#define TARQ_HOST_VIDEO_DECODER_H

#include <string>

#include "tarq/video_decoder.h"

struct tarq_video_decoder {
	tarq_video_decoder() = default;
	virtual ~tarq_video_decoder() = default;
	tarq_video_decoder(const tarq_video_decoder &) = delete;
	tarq_video_decoder &operator=(const tarq_video_decoder &) = delete;

	virtual int decode(tarq_frame *frame) = 0;
	/* tarq_video_decoder_reorder_depth: at least 1. */
	virtual int reorder_depth() const { return 1; }
};

namespace tarq::video {

/* The arguments of one tarq_video_decoder_create. */
struct CreateArgs {
	std::string objid;
	tarq_codec codec = TARQ_CODEC_UNKNOWN;
	tarq_decoder_rate rate = TARQ_DECODER_RATE_FULL;
	int pool_size = 0;
	int mv = 0;
};

/* A libavcodec decoder, whatever scripted decoders are installed; nullptr on failure (logged). */
tarq_video_decoder *create_libav(const CreateArgs &args);

/* "FULL", "KEY_1FPS", "NONE", or "?" */
const char *rate_name(tarq_decoder_rate rate);

} // namespace tarq::video

#endif /* TARQ_HOST_VIDEO_DECODER_H */
