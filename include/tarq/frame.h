/*
 * Media frames.
 *
 * A tarq_frame is one encoded video or audio frame of a device's stream, with
 * data slots for what the pipeline makes of it (the decoded picture, analytics).
 *
 * Conventions:
 * - A frame is an ao2 object: whoever receives a reference releases it with
 *   __ao2_ref(frame, -1, ...) or __ao2_cleanup_debug. A frame handed to a
 *   callback is lent for the call; take a reference to keep it.
 * - The accessors never take a reference and do not accept NULL.
 * - Each data slot owns what it holds and releases it when the data is
 *   replaced or the frame dies. A TARQ_FRAMEDATA_DECODED slot holds an
 *   AVFrame and belongs to exactly one frame at a time: it is moved between
 *   frames (detach with data NULL, then attach elsewhere), never copied.
 * - Pointers returned by tarq_frame_get_data are lent: valid while the frame
 *   lives and the slot is not changed.
 * - Frames are not locked: one thread at a time changes a frame's slots.
 */
#ifndef TARQ_FRAME_H
#define TARQ_FRAME_H

#include <stddef.h>

#include "tarq/compiler.h"
#include "tarq/device.h"

TARQ_BEGIN_DECLS

struct tarq_frame;

enum tarq_frame_type {
	TARQ_FRAME_ANY = -1,
	TARQ_FRAME_VIDEO = 0,
	TARQ_FRAME_AUDIO = 1,
};

enum tarq_framedata_type {
	TARQ_FRAMEDATA_ENCODED = 0,      /* the encoded payload, as received */
	TARQ_FRAMEDATA_DECODED = 1,      /* an AVFrame */
	TARQ_FRAMEDATA_CODEC_CONFIG = 2, /* codec extradata, when the source gives it */
	TARQ_FRAMEDATA_ANALYTICS = 3,
	TARQ_FRAMEDATA_USER = 4,
};

enum tarq_codec {
	TARQ_CODEC_UNKNOWN = -1,
	TARQ_CODEC_MJPG = 0,
	TARQ_CODEC_M4V = 1,
	TARQ_CODEC_AAC = 3,
	TARQ_CODEC_H264 = 4,
	TARQ_CODEC_LOWRES_MJPG = 6,
	TARQ_CODEC_HEVC = 7,
	TARQ_CODEC_LATEST = 8,
};

enum tarq_frame_type tarq_frame_get_type(struct tarq_frame *frame);
/* For video frames 0, 1 or 2; audio frames carry TARQ_STREAM_AUDIO. */
enum tarq_stream_num tarq_frame_get_streamnum(struct tarq_frame *frame);
enum tarq_codec tarq_frame_get_codec(struct tarq_frame *frame);
/* Nonzero for a key frame. */
int tarq_frame_is_key(struct tarq_frame *frame);
/* The picture size the source reports, in pixels; 0 means not given. */
int tarq_frame_get_width(struct tarq_frame *frame);
int tarq_frame_get_height(struct tarq_frame *frame);

/*
 * Lent pointer to the slot's data, or NULL when the slot is empty or type is
 * not a slot. size, when not NULL, receives the data's byte size (0 for an
 * AVFrame, and 0 when the slot is empty).
 */
void *tarq_frame_get_data(struct tarq_frame *frame, enum tarq_framedata_type type, size_t *size);

/*
 * Attaches data to the slot, releasing what it held before.
 * data NULL empties the slot WITHOUT releasing its data: the caller has taken
 * it, e.g. to attach a picture to another frame.
 * size is the data's byte size (0 for an AVFrame).
 * release is how the frame frees the data when it is replaced or the frame
 * dies; NULL means the slot's default: av_frame_free for DECODED, the host's
 * tracked free (__tarq_free) for the others.
 * 0 on success, -1 when type is not a slot.
 */
int tarq_frame_set_data(struct tarq_frame *frame, enum tarq_framedata_type type, void *data,
	size_t size, void (*release)(void *data));

/* Static printable name: "MJPG", "M4V", "AAC", "H264", "LOWRES_MJPG", "HEVC", else "UNKNOWN". */
const char *tarq_codec_to_string(enum tarq_codec codec);

TARQ_END_DECLS

#endif /* TARQ_FRAME_H */
