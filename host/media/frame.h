/*
 * Frames, the host's side: making a frame from a demuxed packet (the camera
 * source) and reading what only the host reads (timestamp, payload packet).
 *
 * A frame made from an AVPacket takes over the packet's reference, so the
 * payload is never copied between the demuxer and the decoder. Frames are
 * not locked: one thread at a time changes a frame's slots (include/tarq/frame.h).
 */
#ifndef TARQ_HOST_FRAME_H
#define TARQ_HOST_FRAME_H

#include <cstddef>
#include <cstdint>

#include "tarq/frame.h"

struct AVPacket;

namespace tarq::frames {

/* What a frame says about itself. timestamp_us: presentation time in µs of stream time. */
struct Info {
	tarq_frame_type type = TARQ_FRAME_VIDEO;
	tarq_stream_num stream = TARQ_STREAM_FULL;
	tarq_codec codec = TARQ_CODEC_UNKNOWN;
	bool key = false;
	int width = 0;
	int height = 0;
	int64_t timestamp_us = 0;
};

/*
 * A new frame, with one reference for the caller, or nullptr when memory ran
 * out. packet's reference moves into the frame and *packet is left blank, as
 * av_packet_move_ref leaves it; a packet without a buffer of its own is copied.
 * packet nullptr: a frame without payload.
 */
tarq_frame *create(const Info &info, AVPacket *packet);

/* A new frame whose payload is a copy of size bytes at data (tests, small payloads). */
tarq_frame *create(const Info &info, const void *data, size_t size);

Info info(const tarq_frame *frame);
int64_t timestamp_us(const tarq_frame *frame);

/*
 * The encoded payload as a packet, lent: the frame's own packet while its
 * ENCODED slot holds it, else nullptr (no payload, or the slot was set with
 * tarq_frame_set_data).
 */
const AVPacket *packet(const tarq_frame *frame);

} // namespace tarq::frames

#endif /* TARQ_HOST_FRAME_H */
