/*
 * pelcane, the "Decoder" frame processor: the attachment's record and the
 * callbacks of its frame-processor table.
 *
 * decoder_init (module.cc) decides the attachment's decoding policy from the
 * device's configuration; the per-frame callbacks (pipeline.cc) run one host
 * decoder per video stream and hand each picture on attached to the frame it
 * belongs to, holding back as many frames as the stream reorders. The host never runs two callbacks of one attachment at once, and
 * attachments share nothing, so none of this takes a lock.
 */
#ifndef PELCANE_DECODER_H
#define PELCANE_DECODER_H

#include <cstdint>

#include "tarq/config.h"
#include "tarq/frame.h"
#include "tarq/frameprocessor.h"
#include "tarq/video_decoder.h"

/* The record's arrays are indexed by the frame's stream number: LOW, FULL, REVIEW. */
constexpr int decoder_streams = 3;

/* Frames a stream may hold back at most: the deepest reorder of the codecs decoded (H.264's 16 pictures). */
constexpr int decoder_hold_max = 16;

/* One per attachment; tracked, zero-filled by decoder_init, freed by decoder_destroy. */
struct decoder_processor {
	char *objid;                                         /* tracked copy; prefixes the messages */
	struct tarq_category *cfg;                           /* the host's, never released here */
	struct tarq_video_decoder *decoder[decoder_streams]; /* null until the stream's first frame */
	enum tarq_decoder_rate decoder_rate[decoder_streams];
	enum tarq_codec codec[decoder_streams]; /* codec of the stream's current decoder */
	int32_t pool_size[decoder_streams];     /* handed to the stream's decoders */
	/* Held back in the order they came, one reference ours each; the first queued_stale were held
	 * for a decoder since replaced, whose pictures will not come. */
	struct tarq_frame *queued_frame[decoder_streams][decoder_hold_max];
	int32_t queued_count[decoder_streams];
	int32_t queued_stale[decoder_streams];
	int32_t frame_width[decoder_streams]; /* of the decoder's first picture; 0 = unknown */
	int32_t frame_height[decoder_streams];
	int32_t mv; /* 0 or 1; handed to every decoder */
};

int decoder_init(struct tarq_frameprocessor *master, struct tarq_category *cfg, const char *objid,
	void *user_data, void **impl);
struct tarq_frame *decoder_process(void *impl, struct tarq_frame *frame);
int decoder_can_skip(void *impl, struct tarq_frame *frame);
int decoder_destroy(void *impl);
void decoder_attached(void *impl);
void decoder_detached(void *impl, struct tarq_frameprocessor *parent, enum tarq_detach_reason reason);

#endif /* PELCANE_DECODER_H */
