/*
 * pelcane's per-stream decode pipeline: process, can_skip, destroy, attached
 * and detached of one attachment.
 *
 * Each video stream with a rate other than NONE has one host decoder, made on
 * the stream's first frame and made again when the codec changes or a key
 * frame reports a new picture size. A decoder may take a frame in without a
 * picture yet (-11); the stream then holds that frame back, up to the
 * decoder's reorder depth (B-frames come out after the frames decoded after
 * them), and the picture is moved onto its own frame, which the decode's
 * result names, before that frame is passed on. So every picture travels on
 * the frame it belongs to, in the order the stream shows them, and is never
 * copied.
 *
 * The host calls these on its pipeline thread, never two of one attachment at
 * once; all state is the attachment's record, so nothing here takes a lock.
 * process allocates nothing itself.
 */
#include <cerrno>

extern "C" {
#include <libavutil/frame.h>
}

#include "tarq/frame.h"
#include "tarq/logger.h"
#include "tarq/obj2.h"
#include "tarq/utils.h"
#include "tarq/video_decoder.h"

#include "decoder.h"

namespace {

/* The decoder's answer for a frame taken in without a picture yet (-EAGAIN). */
constexpr int decode_again = -11;

/* Only the full and review streams have a policy: stream 0 has none, higher numbers no slot. */
bool has_policy(int sn)
{
	return sn == TARQ_STREAM_FULL || sn == TARQ_STREAM_REVIEW;
}

/* The frames the stream's decoder has downstream hold back at most. */
int reorder_depth(const decoder_processor *dec, int sn)
{
	const int depth = tarq_video_decoder_reorder_depth(dec->decoder[sn]);
	return depth < 1 ? 1 : depth > decoder_hold_max ? decoder_hold_max : depth;
}

/* Holds frame at the end of the stream's queue, with a reference of ours; there is room. */
void hold(decoder_processor *dec, int sn, struct tarq_frame *frame)
{
	__ao2_ref(frame, +1, "", TARQ_LOG_POS);
	dec->queued_frame[sn][dec->queued_count[sn]++] = frame;
}

/* Takes the frame at place i out of the stream's queue, the others keeping their order; our reference with it. */
struct tarq_frame *take_held(decoder_processor *dec, int sn, int i)
{
	struct tarq_frame *held = dec->queued_frame[sn][i];
	for (int j = i; j + 1 < dec->queued_count[sn]; ++j) {
		dec->queued_frame[sn][j] = dec->queued_frame[sn][j + 1];
	}
	dec->queued_frame[sn][--dec->queued_count[sn]] = nullptr;
	if (i < dec->queued_stale[sn]) {
		--dec->queued_stale[sn];
	}
	return held;
}

/*
 * Replaces the stream's decoder. The codec is set by the caller beforehand and
 * stays set on failure, so frames of the same codec do not retry; the slot is
 * then empty and the learned size kept. The frames held stay held, as stale:
 * their pictures went with the old decoder, so they go on without one, first,
 * as the new decoder takes frames in without a picture.
 */
bool create_decoder(decoder_processor *dec, int sn)
{
	if (dec->decoder[sn] != nullptr) {
		tarq_video_decoder_destroy(&dec->decoder[sn]);
		dec->queued_stale[sn] = dec->queued_count[sn];
	}
	dec->decoder[sn] = tarq_video_decoder_create(dec->objid, dec->codec[sn], dec->decoder_rate[sn],
		dec->pool_size[sn], dec->mv);
	if (dec->decoder[sn] == nullptr) {
		tarq_log_error("[%s] Could not create decoder for stream %d\n", dec->objid, sn);
		return false;
	}
	dec->frame_width[sn] = 0;
	dec->frame_height[sn] = 0;
	return true;
}

/* Whether the stream needs a new decoder for this frame; makes it. False when that failed. */
bool ensure_decoder(decoder_processor *dec, int sn, struct tarq_frame *frame)
{
	const enum tarq_codec codec = tarq_frame_get_codec(frame);
	const char *prefix = dec->decoder[sn] != nullptr ? "(re)" : "";
	if (codec != dec->codec[sn]) {
		dec->codec[sn] = codec;
		tarq_debug(4, "%sCreating decoder for stream %d %s (%dx%d)\n", prefix, sn,
			tarq_codec_to_string(codec), tarq_frame_get_width(frame),
			tarq_frame_get_height(frame));
		return create_decoder(dec, sn);
	}
	/* The learned size is the first picture's; a key frame that reports another one starts anew. */
	if (dec->frame_width[sn] == 0 || dec->frame_height[sn] == 0 || !tarq_frame_is_key(frame)) {
		return true;
	}
	const int width = tarq_frame_get_width(frame);
	const int height = tarq_frame_get_height(frame);
	if (width == 0 || height == 0 || (width == dec->frame_width[sn] && height == dec->frame_height[sn])) {
		return true;
	}
	tarq_debug(4, "Frame size changed for stream %d from %dx%d to %dx%d, %sCreating decoder for %s\n", sn,
		dec->frame_width[sn], dec->frame_height[sn], width, height, prefix,
		tarq_codec_to_string(dec->codec[sn]));
	return create_decoder(dec, sn);
}

} // namespace

/*
 * Returns the frame given (the host's reference stands), a frame held earlier
 * (our reference passes to the host), or null with errno 0 while the stream's
 * first frames are held.
 */
struct tarq_frame *decoder_process(void *impl, struct tarq_frame *frame)
{
	auto *dec = static_cast<decoder_processor *>(impl);
	if (tarq_frame_get_type(frame) == TARQ_FRAME_AUDIO) {
		return frame;
	}
	const int sn = tarq_frame_get_streamnum(frame);
	if (!has_policy(sn) || dec->decoder_rate[sn] == TARQ_DECODER_RATE_NONE) {
		return frame;
	}

	/* No decode is ever made without a decoder: the frame goes on undecoded. */
	if (!ensure_decoder(dec, sn, frame) || dec->decoder[sn] == nullptr) {
		return frame;
	}

	const int ret = tarq_video_decoder_decode(dec->decoder[sn], frame);
	if (ret == decode_again) {
		const int fresh = dec->queued_count[sn] - dec->queued_stale[sn];
		if (fresh < reorder_depth(dec, sn)) {
			/* A frame held for a replaced decoder gets no picture: it goes on in this one's place. */
			struct tarq_frame *out = dec->queued_stale[sn] > 0 ? take_held(dec, sn, 0) : nullptr;
			hold(dec, sn, frame);
			if (out == nullptr) {
				errno = 0; /* null with errno 0: nothing to pass on yet, not a failure */
			}
			return out;
		}
		/* The oldest frame's picture has not come while the stream's depth went by: on without it. */
		struct tarq_frame *out = take_held(dec, sn, dec->queued_stale[sn]);
		hold(dec, sn, frame);
		return out;
	}
	if (ret < 0) {
		tarq_log_warning("[%s] Decode frame failed\n", dec->objid);
		return frame;
	}

	auto *avframe = static_cast<AVFrame *>(tarq_frame_get_data(frame, TARQ_FRAMEDATA_DECODED, nullptr));
	if (dec->frame_width[sn] == 0) {
		if (avframe == nullptr) {
			return frame;
		}
		dec->frame_width[sn] = avframe->width;
		dec->frame_height[sn] = avframe->height;
	}
	/* ret places the picture's own frame among the ones held for this decoder, then this one. */
	if (avframe == nullptr || ret >= dec->queued_count[sn] - dec->queued_stale[sn]) {
		return frame;
	}

	/* The picture belongs to a held frame: move it there, and hold this one, whose picture is to come. */
	struct tarq_frame *owner = take_held(dec, sn, dec->queued_stale[sn] + ret);
	tarq_frame_set_data(frame, TARQ_FRAMEDATA_DECODED, nullptr, 0, nullptr);
	tarq_frame_set_data(owner, TARQ_FRAMEDATA_DECODED, avframe, 0, nullptr);
	hold(dec, sn, frame);
	return owner;
}

/* Frames of a stream decoded at key frames may be dropped; of any other stream, or no stream, not. */
int decoder_can_skip(void *impl, struct tarq_frame *frame)
{
	const auto *dec = static_cast<const decoder_processor *>(impl);
	const int sn = tarq_frame_get_streamnum(frame);
	if (sn < 0 || sn >= decoder_streams) {
		return 0;
	}
	return dec->decoder_rate[sn] == TARQ_DECODER_RATE_KEY_1FPS ? 1 : 0;
}

/* Frames still held are dropped, not passed on. */
int decoder_destroy(void *impl)
{
	auto *dec = static_cast<decoder_processor *>(impl);
	if (dec == nullptr) {
		return 0;
	}
	for (int sn = 0; sn < decoder_streams; ++sn) {
		if (dec->decoder[sn] != nullptr) {
			tarq_video_decoder_destroy(&dec->decoder[sn]);
		}
	}
	tarq_free(dec->objid);
	for (int sn = 0; sn < decoder_streams; ++sn) {
		for (int i = 0; i < dec->queued_count[sn]; ++i) {
			__ao2_cleanup_debug(dec->queued_frame[sn][i], "", TARQ_LOG_POS);
		}
	}
	tarq_free(dec);
	return 0;
}

void decoder_attached(void *impl)
{
	tarq_debug(1, "[%s] Processor attached!\n", static_cast<decoder_processor *>(impl)->objid);
}

/* Only writes: the host calls destroy afterwards, which releases everything. */
void decoder_detached(void *impl, struct tarq_frameprocessor *, enum tarq_detach_reason reason)
{
	if (reason != TARQ_DETACH_REQUESTED) {
		tarq_log_warning("[%s] Oups, we have been detached!\n",
			static_cast<decoder_processor *>(impl)->objid);
	}
}
