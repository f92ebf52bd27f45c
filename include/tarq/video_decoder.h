/*
 * Video decoders.
 *
 * A decoder turns the encoded frames of one stream into pictures (AVFrame),
 * attached to the frames they belong to. Supported codecs: H.264, HEVC, MJPEG
 * (LOWRES_MJPG decodes as MJPEG) and MPEG-4 part 2; any other codec fails
 * creation.
 *
 * Conventions:
 * - A decoder is used by one thread at a time; different decoders share
 *   nothing and may run in parallel.
 * - The frame passed to decode is lent; the decoder takes no reference to it.
 * - Downstream holds back the frames a decoder answered -11, in order, up to
 *   its reorder depth; a -11 with that many held passes the oldest on
 *   without its picture and holds the new one. A picture comes out on the
 *   frame being decoded and belongs to it or to one of the frames held: the
 *   decode's result says which (below), so every picture reaches its own
 *   frame, in the order the stream shows them. A picture whose frame is no
 *   longer held is dropped.
 * - rate FULL decodes every frame. KEY_1FPS decodes key frames, at most one
 *   per second of stream time, each alone (no delay); any other frame costs no
 *   decoding work and answers 0 without a picture. NONE decodes nothing.
 * - pool_size bounds the pictures of this decoder that have been handed out
 *   and are still alive; the decoder's own reference pictures do not count.
 *   While downstream holds pool_size of them, frames are still decoded (so the
 *   references stay whole) but answer 0 without a picture. 0 or less: no bound.
 * - mv nonzero exports motion vectors as AV_FRAME_DATA_MOTION_VECTORS side
 *   data of the pictures. H.264 and MPEG-4 part 2 give them on P and B frames;
 *   HEVC and MJPEG give none with this FFmpeg.
 * - Failures are written to the log with the reason.
 */
#ifndef TARQ_VIDEO_DECODER_H
#define TARQ_VIDEO_DECODER_H

#include "tarq/compiler.h"
#include "tarq/frame.h"

TARQ_BEGIN_DECLS

enum tarq_decoder_rate {
	TARQ_DECODER_RATE_FULL = 0,
	TARQ_DECODER_RATE_KEY_1FPS = 1,
	TARQ_DECODER_RATE_NONE = 2,
};

struct tarq_video_decoder;

/* A new decoder, or NULL on failure (logged). objid, lent, prefixes its log messages. */
struct tarq_video_decoder *tarq_video_decoder_create(const char *objid, enum tarq_codec codec,
	enum tarq_decoder_rate rate, int pool_size, int mv);

/*
 * 0 or more: decoded; a picture, if one came out, is attached to frame as its
 * TARQ_FRAMEDATA_DECODED data. The result is the place of the picture's own
 * frame among the frames held downstream, oldest first, followed by frame
 * itself: 0 with none held is frame's own picture, 0 with frames held the
 * oldest one's. -11 (-EAGAIN): the frame was taken in, no picture yet. Any
 * other negative value: failure; the decoder stays usable.
 */
int tarq_video_decoder_decode(struct tarq_video_decoder *decoder, struct tarq_frame *frame);

/*
 * The frames downstream holds back at most: how many pictures the stream may
 * come out behind its frames (B-frames), at least 1. Known once the stream's
 * parameters are read, so it may grow during the first decodes: read it after
 * each decode. 1 for NULL.
 */
int tarq_video_decoder_reorder_depth(const struct tarq_video_decoder *decoder);

/* Releases *decoder and sets it to NULL; NULL and *NULL are accepted. */
void tarq_video_decoder_destroy(struct tarq_video_decoder **decoder);

TARQ_END_DECLS

#endif /* TARQ_VIDEO_DECODER_H */
