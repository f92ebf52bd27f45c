/*
 * Video decoders, the host's side: the decoder object behind the C handle,
 * and the slot where a factory may stand in for libavcodec (the scripted
 * decoders of unit tests, host/testing/scripted_decoder.h). The libavcodec
 * decoder is in host/media/libav_decoder.h.
 *
 * Threads: a decoder is used by one thread at a time. Pictures handed out may
 * be released on any thread; the slot may be used from any thread.
 */
#ifndef TARQ_HOST_VIDEO_DECODER_H
#define TARQ_HOST_VIDEO_DECODER_H

#include <string>

#include "host/core/slot.h"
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

/* What makes the decoders of tarq_video_decoder_create while it is in the slot. */
class DecoderFactory {
public:
	virtual ~DecoderFactory() = default;
	/* A new decoder, or nullptr: the create fails. */
	virtual tarq_video_decoder *create(const CreateArgs &args) = 0;
};

/* Creates go to the newest factory installed here; to libavcodec while there is none. */
detail::Slot<DecoderFactory> &decoder_slot();

/* "FULL", "KEY_1FPS", "NONE", or "?" */
const char *rate_name(tarq_decoder_rate rate);

} // namespace tarq::video

#endif /* TARQ_HOST_VIDEO_DECODER_H */
