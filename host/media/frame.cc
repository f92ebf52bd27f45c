/*
 * Frames: ao2 objects with the frame's description and one data slot per
 * tarq_framedata_type. The encoded payload is kept as an AVPacket, so the
 * decoder sends it by reference. Each slot releases what it holds when it is
 * replaced or the frame dies; DECODED holds an AVFrame and frees it with
 * av_frame_free.
 *
 * Frames carry no lock (AO2_ALLOC_OPT_LOCK_NOLOCK): a frame's slots are
 * changed by one thread at a time, while its reference count is safe on any.
 */
#include "host/media/frame.h"

#include <cstring>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
}

#include "tarq/obj2.h"
#include "tarq/utils.h"

namespace {

constexpr int slot_count = TARQ_FRAMEDATA_USER + 1;

struct Slot {
	void *data = nullptr;
	size_t size = 0;
	void (*release)(void *data) = nullptr;
};

} // namespace

struct tarq_frame {
	tarq::frames::Info info;
	/* The payload as received; the ENCODED slot points into it while packet_in_slot. */
	AVPacket *packet = nullptr;
	bool packet_in_slot = false;
	Slot slots[slot_count];
};

namespace {

void free_picture(void *data)
{
	AVFrame *picture = static_cast<AVFrame *>(data);
	av_frame_free(&picture);
}

void free_tracked(void *data)
{
	__tarq_free(data, __FILE__, __LINE__, __func__);
}

void release_slot(tarq_frame *frame, int type)
{
	Slot &slot = frame->slots[type];
	if (type == TARQ_FRAMEDATA_ENCODED && frame->packet_in_slot) {
		frame->packet_in_slot = false; /* the packet itself goes with the frame */
	} else if (slot.data != nullptr) {
		slot.release(slot.data);
	}
	slot = Slot{};
}

void frame_destroy(void *obj)
{
	tarq_frame *frame = static_cast<tarq_frame *>(obj);
	for (int type = 0; type < slot_count; ++type) {
		release_slot(frame, type);
	}
	av_packet_free(&frame->packet);
	frame->~tarq_frame();
}

tarq_frame *frame_alloc(const tarq::frames::Info &info, const char *func)
{
	void *mem = __ao2_alloc(sizeof(tarq_frame), frame_destroy, AO2_ALLOC_OPT_LOCK_NOLOCK, "", __FILE__,
		__LINE__, func);
	if (mem == nullptr) {
		return nullptr;
	}
	tarq_frame *frame = new (mem) tarq_frame;
	frame->info = info;
	return frame;
}

/* Puts the frame's packet into its ENCODED slot. */
void show_packet(tarq_frame *frame)
{
	frame->slots[TARQ_FRAMEDATA_ENCODED] =
		Slot{frame->packet->data, static_cast<size_t>(frame->packet->size), nullptr};
	frame->packet_in_slot = true;
}

bool valid_slot(int type)
{
	return type >= 0 && type < slot_count;
}

} // namespace

namespace tarq::frames {

tarq_frame *create(const Info &info, AVPacket *packet)
{
	tarq_frame *frame = frame_alloc(info, __func__);
	if (frame == nullptr || packet == nullptr) {
		return frame;
	}
	frame->packet = av_packet_alloc();
	if (frame->packet == nullptr) {
		__ao2_ref(frame, -1, "", __FILE__, __LINE__, __func__);
		return nullptr;
	}
	if (packet->buf != nullptr) {
		av_packet_move_ref(frame->packet, packet);
	} else if (av_packet_ref(frame->packet, packet) < 0) { /* copies an unowned payload */
		__ao2_ref(frame, -1, "", __FILE__, __LINE__, __func__);
		return nullptr;
	} else {
		av_packet_unref(packet);
	}
	show_packet(frame);
	return frame;
}

tarq_frame *create(const Info &info, const void *data, size_t size)
{
	tarq_frame *frame = frame_alloc(info, __func__);
	if (frame == nullptr) {
		return nullptr;
	}
	frame->packet = av_packet_alloc();
	if (frame->packet == nullptr || av_new_packet(frame->packet, static_cast<int>(size)) < 0) {
		__ao2_ref(frame, -1, "", __FILE__, __LINE__, __func__);
		return nullptr;
	}
	if (size > 0) {
		memcpy(frame->packet->data, data, size);
	}
	show_packet(frame);
	return frame;
}

Info info(const tarq_frame *frame)
{
	return frame->info;
}

int64_t timestamp_us(const tarq_frame *frame)
{
	return frame->info.timestamp_us;
}

const AVPacket *packet(const tarq_frame *frame)
{
	return frame->packet_in_slot ? frame->packet : nullptr;
}

} // namespace tarq::frames

enum tarq_frame_type tarq_frame_get_type(struct tarq_frame *frame)
{
	return frame->info.type;
}

enum tarq_stream_num tarq_frame_get_streamnum(struct tarq_frame *frame)
{
	return frame->info.stream;
}

enum tarq_codec tarq_frame_get_codec(struct tarq_frame *frame)
{
	return frame->info.codec;
}

int tarq_frame_is_key(struct tarq_frame *frame)
{
	return frame->info.key ? 1 : 0;
}

int tarq_frame_get_width(struct tarq_frame *frame)
{
	return frame->info.width;
}

int tarq_frame_get_height(struct tarq_frame *frame)
{
	return frame->info.height;
}

void *tarq_frame_get_data(struct tarq_frame *frame, enum tarq_framedata_type type, size_t *size)
{
	if (size != nullptr) {
		*size = 0;
	}
	if (!valid_slot(type)) {
		return nullptr;
	}
	const Slot &slot = frame->slots[type];
	if (size != nullptr) {
		*size = slot.size;
	}
	return slot.data;
}

int tarq_frame_set_data(struct tarq_frame *frame, enum tarq_framedata_type type, void *data, size_t size,
	void (*release)(void *data))
{
	if (!valid_slot(type)) {
		return -1;
	}
	Slot &slot = frame->slots[type];
	if (data == nullptr) {
		/* The caller has taken the data: empty the slot without releasing it. */
		frame->packet_in_slot = frame->packet_in_slot && type != TARQ_FRAMEDATA_ENCODED;
		slot = Slot{};
		return 0;
	}
	if (slot.data == data && !(type == TARQ_FRAMEDATA_ENCODED && frame->packet_in_slot)) {
		slot.size = size; /* the same data again: releasing it would free what is kept */
		if (release != nullptr) {
			slot.release = release;
		}
		return 0;
	}
	release_slot(frame, type);
	if (release == nullptr) {
		release = type == TARQ_FRAMEDATA_DECODED ? free_picture : free_tracked;
	}
	slot = Slot{data, size, release};
	return 0;
}

const char *tarq_codec_to_string(enum tarq_codec codec)
{
	switch (codec) {
	case TARQ_CODEC_MJPG:
		return "MJPG";
	case TARQ_CODEC_M4V:
		return "M4V";
	case TARQ_CODEC_AAC:
		return "AAC";
	case TARQ_CODEC_H264:
		return "H264";
	case TARQ_CODEC_LOWRES_MJPG:
		return "LOWRES_MJPG";
	case TARQ_CODEC_HEVC:
		return "HEVC";
	case TARQ_CODEC_UNKNOWN:
	case TARQ_CODEC_LATEST:
		break;
	}
	return "UNKNOWN";
}
