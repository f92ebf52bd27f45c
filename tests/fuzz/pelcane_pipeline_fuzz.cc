/*
 * libFuzzer target: frames through pelcane's pipeline (decoder_process) with
 * the host's scripted decoder. The first byte sets the rates of the full and
 * review streams (two bits each: FULL, KEY_1FPS, NONE, NONE) and bits 4-5 the
 * decoders' reorder depth (1 to 4); each following
 * pair of bytes is one frame and the decoder's answer to it:
 *   byte 1: bits 0-2 stream (0 LOW, 1 FULL, 2 REVIEW, 3 stream 3, 4 audio,
 *           5 audio on stream 1, 6 stream 10, 7 FULL), bit 3 key frame,
 *           bits 4-5 codec (H264, HEVC, MJPG, UNKNOWN), bits 6-7 reported
 *           size (640x480, 1280x720, 0x0, 640x0)
 *   byte 2: bits 0-1 the answer (picture, no picture, -11, failure), bit 2 a
 *           picture of 320x240 rather than the frame's size, bit 3 the next
 *           decoder creation fails, bits 4-5 the place of the picture's
 *           frame among those held
 *
 * After every frame: null comes back only with errno 0 and the frame held;
 * anything else is the frame itself or one that its stream held, and then
 * the frame is held in its place; a held frame goes on without a picture
 * only on a -11; no stream holds more than its depth plus the frames held for
 * a replaced decoder; a
 * frame that is not decoded is never given to a decoder; every live decoder
 * sits in a slot. At the end no picture is on two frames, and destroy leaves
 * no decoder, host object or tracked block behind.
 *
 * Threads: libFuzzer's one thread.
 */
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "host/core/logger.h"
#include "host/media/frame.h"
#include "host/testing/scripted_decoder.h"
#include "tarq/config.h"
#include "tarq/obj2.h"

#include "decoder.h"
#include "fuzz_support.h"

namespace {

using tarq::video::ScriptStep;

constexpr size_t max_frames = 512;

const tarq_decoder_rate rates[] = {TARQ_DECODER_RATE_FULL, TARQ_DECODER_RATE_KEY_1FPS, TARQ_DECODER_RATE_NONE,
	TARQ_DECODER_RATE_NONE};
const tarq_codec codecs[] = {TARQ_CODEC_H264, TARQ_CODEC_HEVC, TARQ_CODEC_MJPG, TARQ_CODEC_UNKNOWN};
const int sizes[][2] = {{640, 480}, {1280, 720}, {0, 0}, {640, 0}};

tarq::frames::Info frame_info(uint8_t b, int64_t timestamp_us)
{
	tarq::frames::Info info;
	static const struct {
		tarq_frame_type type;
		int stream;
	} streams[] = {
		{TARQ_FRAME_VIDEO, TARQ_STREAM_LOW},
		{TARQ_FRAME_VIDEO, TARQ_STREAM_FULL},
		{TARQ_FRAME_VIDEO, TARQ_STREAM_REVIEW},
		{TARQ_FRAME_VIDEO, 3},
		{TARQ_FRAME_AUDIO, TARQ_STREAM_AUDIO},
		{TARQ_FRAME_AUDIO, TARQ_STREAM_FULL},
		{TARQ_FRAME_VIDEO, TARQ_STREAM_AUDIO},
		{TARQ_FRAME_VIDEO, TARQ_STREAM_FULL},
	};
	info.type = streams[b & 7].type;
	info.stream = static_cast<tarq_stream_num>(streams[b & 7].stream);
	info.key = b & 8;
	info.codec = codecs[(b >> 4) & 3];
	info.width = sizes[b >> 6][0];
	info.height = sizes[b >> 6][1];
	info.timestamp_us = timestamp_us;
	return info;
}

ScriptStep step(uint8_t b)
{
	const bool small = b & 4;
	switch (b & 3) {
	case 0:
		return small ? ScriptStep::picture(320, 240) : ScriptStep::picture_for((b >> 4) & 3);
	case 1:
		return ScriptStep::no_picture();
	case 2:
		return ScriptStep::again();
	default:
		return ScriptStep::fail(-22);
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	/* Decode failures and creation messages would drown libFuzzer's own output. */
	tarq::log::set_file("/dev/null");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	fuzz::LeakCheck leaks;
	tarq::video::ScriptedDecoders decoders;
	tarq_category *cfg = tarq_category_new("", "", -1);
	void *impl = nullptr;
	if (decoder_init(nullptr, cfg, "5e", nullptr, &impl) != 0)
		fuzz::fail("init failed");
	auto *dec = static_cast<decoder_processor *>(impl);
	dec->decoder_rate[TARQ_STREAM_FULL] = rates[data[0] & 3];
	dec->decoder_rate[TARQ_STREAM_REVIEW] = rates[(data[0] >> 2) & 3];
	decoders.set_reorder_depth(1 + ((data[0] >> 4) & 3));

	/* The input's frames, each with the fuzzer's own reference, kept to the end. */
	std::vector<tarq_frame *> frames;
	size_t failed = 0; /* creates that were told to fail */
	bool armed = false;
	for (size_t at = 1; at + 1 < size && frames.size() < max_frames; at += 2) {
		const tarq::frames::Info info =
			frame_info(data[at], static_cast<int64_t>(frames.size()) * 40000);
		tarq_frame *frame = tarq::frames::create(info, nullptr, 0);
		if (!frame)
			fuzz::fail("no frame");
		frames.push_back(frame);
		decoders.set_fallback(step(data[at + 1]));
		if (data[at + 1] & 8) {
			decoders.fail_creates(1);
			armed = true;
		}
		const size_t creates = decoders.create_count();

		const int sn = info.stream;
		const bool decoded_stream = info.type != TARQ_FRAME_AUDIO &&
			(sn == TARQ_STREAM_FULL || sn == TARQ_STREAM_REVIEW) &&
			dec->decoder_rate[sn] != TARQ_DECODER_RATE_NONE;
		std::vector<tarq_frame *> held;
		if (decoded_stream)
			held.assign(dec->queued_frame[sn], dec->queued_frame[sn] + dec->queued_count[sn]);
		const size_t decodes = decoders.decode_count();
		errno = EINVAL;
		tarq_frame *out = decoder_process(dec, frame);

		if (!decoded_stream && (out != frame || decoders.decode_count() != decodes))
			fuzz::fail("a frame of a stream without decoding was not passed on untouched");
		const bool now_held = decoded_stream && dec->queued_count[sn] > 0 &&
			dec->queued_frame[sn][dec->queued_count[sn] - 1] == frame;
		if (decoded_stream && dec->queued_count[sn] > decoder_hold_max)
			fuzz::fail("a stream holds more than it has room for");
		if (out == nullptr) {
			if (errno != 0)
				fuzz::fail("null came back with errno set");
			if (!now_held || dec->queued_count[sn] != static_cast<int>(held.size()) + 1)
				fuzz::fail("null came back but the frame was not held besides the others");
		} else if (out != frame) {
			if (std::find(held.begin(), held.end(), out) == held.end() || !now_held ||
				dec->queued_count[sn] != static_cast<int>(held.size()))
				fuzz::fail(
					"a frame came back that was neither given nor held, or took no place");
			const bool again =
				decoders.decode_count() > decodes && decoders.decodes().back().result == -11;
			if (!again && !tarq_frame_get_data(out, TARQ_FRAMEDATA_DECODED, nullptr))
				fuzz::fail(
					"a held frame came back without a picture, not pushed out by a -11");
			ao2_cleanup(out); /* the record's reference, passed to us */
		}
		if (decoders.create_count() > creates) {
			if (decoders.create_count() != creates + 1)
				fuzz::fail("two decoders made for one frame");
			failed += armed;
			armed = false;
		}
		size_t slots = 0;
		for (int s = 0; s < decoder_streams; s++)
			slots += dec->decoder[s] != nullptr;
		if (decoders.create_count() - failed - decoders.destroy_count() != slots)
			fuzz::fail("a decoder is alive outside the slots, or a slot's decoder was destroyed");
	}

	std::set<const void *> pictures;
	for (tarq_frame *frame : frames)
		if (const void *picture = tarq_frame_get_data(frame, TARQ_FRAMEDATA_DECODED, nullptr))
			if (!pictures.insert(picture).second)
				fuzz::fail("one picture on two frames");
	decoder_destroy(dec);
	if (decoders.create_count() - failed != decoders.destroy_count())
		fuzz::fail("destroy left a decoder alive");
	tarq_category_destroy(cfg);
	for (tarq_frame *frame : frames)
		ao2_cleanup(frame);
	return 0;
}
