/*
 * Video decoders, the host's side: the decoder object behind the C handle,
 * shared by the libavcodec decoder and the scripted decoder of unit tests.
 *
 * The libavcodec decoder hands a picture out only on the frame it belongs to,
 * with the picture's pts set to that frame's timestamp. It follows the
 * downstream rule of one held frame per stream: the first frame answered -11
 * (while none is held) is held downstream, and a picture handed out while a
 * frame is held is moved onto that frame, the frame just decoded taking its
 * place. So while a frame is held, only the held frame's picture is handed
 * out; a picture that would land on any other frame is dropped.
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
