/*
 * The video decoder's C API (include/tarq/video_decoder.h): create asks the
 * decoder slot first, where a test's scripted decoders may stand, and makes
 * a libavcodec decoder (host/media/libav_decoder.h) otherwise. Each call runs
 * on the caller's thread.
 */
#include "host/media/video_decoder.h"

#include <cerrno>

extern "C" {
#include <libavutil/error.h>
}

#include "host/core/journal.h"
#include "host/media/decoder_census.h"
#include "host/media/libav_decoder.h"

namespace tarq::video {

const char *rate_name(tarq_decoder_rate rate)
{
	switch (rate) {
	case TARQ_DECODER_RATE_FULL:
		return "FULL";
	case TARQ_DECODER_RATE_KEY_1FPS:
		return "KEY_1FPS";
	case TARQ_DECODER_RATE_NONE:
		return "NONE";
	}
	return "?";
}

detail::Slot<DecoderFactory> &decoder_slot()
{
	/* Never destroyed: a decoder may be created after static destructors. */
	static auto *slot = new detail::Slot<DecoderFactory>;
	return *slot;
}

} // namespace tarq::video

struct tarq_video_decoder *tarq_video_decoder_create(const char *objid, enum tarq_codec codec,
	enum tarq_decoder_rate rate, int pool_size, int mv)
{
	tarq::video::CreateArgs args{objid != nullptr ? objid : "", codec, rate, pool_size, mv};
	tarq::journal::note("tarq_video_decoder_create", tarq_codec_to_string(codec));
	tarq::video::census::note_created(args.objid, rate);
	if (auto factory = tarq::video::decoder_slot().current()) {
		return factory->create(args);
	}
	return tarq::video::create_libav(args);
}

int tarq_video_decoder_decode(struct tarq_video_decoder *decoder, struct tarq_frame *frame)
{
	if (decoder == nullptr || frame == nullptr) {
		return AVERROR(EINVAL);
	}
	return decoder->decode(frame);
}

int tarq_video_decoder_reorder_depth(const struct tarq_video_decoder *decoder)
{
	return decoder != nullptr ? decoder->reorder_depth() : 1;
}

void tarq_video_decoder_destroy(struct tarq_video_decoder **decoder)
{
	if (decoder == nullptr || *decoder == nullptr) {
		return;
	}
	tarq::journal::note("tarq_video_decoder_destroy");
	delete *decoder;
	*decoder = nullptr;
}
