/*
 * The scripted video decoder: creates go to it while it is installed, decodes
 * answer the script in call order and then the fallback, and it records what
 * its callers did.
 */
#include "host/testing/scripted_decoder.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "host/core/journal.h"
#include "host/core/obj2.h"
#include "host/media/frame.h"

namespace {

using tarq::obj2::Ref;
using tarq::video::ScriptedDecoders;
using tarq::video::ScriptStep;

// The caller owns the frame returned, and the tests hand it to a Ref. The default size matters: a
// scripted picture without a size of its own takes the frame's, 320 by 240.
tarq_frame *frame_at(int64_t timestamp_us, int width = 320, int height = 240)
{
	tarq::frames::Info info;
	info.codec = TARQ_CODEC_H264;
	info.width = width;
	info.height = height;
	info.timestamp_us = timestamp_us;
	// One byte of payload is enough, since the answers come from the script and not from the data.
	return tarq::frames::create(info, "x", 1);
}

TEST(ScriptedDecoder, AnswersTheScriptInOrder)
{
	ScriptedDecoders scripted;
	// Each decode uses up one step. Five steps are scripted and six frames are sent below, so the
	// sixth gets the fallback.
	scripted.script({ScriptStep::again(), ScriptStep::picture(), ScriptStep::picture(640, 480),
		ScriptStep::no_picture(), ScriptStep::fail(-22)});
	scripted.set_fallback(ScriptStep::no_picture());
	tarq_video_decoder *decoder =
		tarq_video_decoder_create("cam", TARQ_CODEC_H264, TARQ_DECODER_RATE_FULL, 2, 1);
	ASSERT_NE(decoder, nullptr);

	const struct {
		const char *name;
		// A result of 0 does not say that a picture was attached: "no picture" returns 0 too,
		// which is why the width is checked separately.
		int result;
		int width; /* of the picture attached; 0: none */
		int height;
	} steps[] = {
		{"again", -11, 0, 0},
		{"picture of the frame's size", 0, 320, 240},
		{"picture of a given size", 0, 640, 480},
		{"no picture", 0, 0, 0},
		{"failure", -22, 0, 0},
		{"fallback", 0, 0, 0},
	};
	int64_t ts = 0;
	for (const auto &s : steps) {
		// The timestamps run from 40000 to 240000 in steps of 40000, all different, so that each
		// recorded decode can be matched to its frame.
		Ref<tarq_frame> frame(frame_at(ts += 40000));
		EXPECT_EQ(tarq_video_decoder_decode(decoder, frame.get()), s.result) << s.name;
		// The picture is not returned by the decode call; it is attached to the frame itself and
		// fetched from there, null when there is none.
		auto *picture = static_cast<AVFrame *>(
			tarq_frame_get_data(frame.get(), TARQ_FRAMEDATA_DECODED, nullptr));
		if (s.width == 0) {
			EXPECT_EQ(picture, nullptr) << s.name;
			continue;
		}
		ASSERT_NE(picture, nullptr) << s.name;
		EXPECT_EQ(picture->width, s.width) << s.name;
		EXPECT_EQ(picture->height, s.height) << s.name;
		EXPECT_EQ(picture->pts, ts) << s.name;
	}
	// Destroying takes the address of the pointer and sets the pointer to null.
	tarq_video_decoder_destroy(&decoder);
	EXPECT_EQ(decoder, nullptr);

	const auto decodes = scripted.decodes();
	ASSERT_EQ(decodes.size(), std::size(steps));
	for (size_t i = 0; i < decodes.size(); ++i) {
		// Decoders are numbered by their create call, from 0.
		EXPECT_EQ(decodes[i].decoder, 0u) << steps[i].name;
		EXPECT_EQ(decodes[i].result, steps[i].result) << steps[i].name;
		EXPECT_EQ(decodes[i].timestamp_us, 40000 * static_cast<int64_t>(i + 1)) << steps[i].name;
		EXPECT_EQ(decodes[i].picture != nullptr, steps[i].width != 0) << steps[i].name;
	}
	EXPECT_EQ(scripted.destroy_count(), 1u);
}

TEST(ScriptedDecoder, RecordsCreatesAndDestroys)
{
	tarq::journal::Recorder journal;
	ScriptedDecoders scripted;
	// Only the next create fails. It is still recorded and takes number 0, so `first` is decoder 1
	// and `second` is decoder 2.
	scripted.fail_creates(1);
	EXPECT_EQ(tarq_video_decoder_create("a", TARQ_CODEC_HEVC, TARQ_DECODER_RATE_KEY_1FPS, 2, 0), nullptr);
	tarq_video_decoder *first =
		tarq_video_decoder_create("b", TARQ_CODEC_H264, TARQ_DECODER_RATE_FULL, 30, 1);
	tarq_video_decoder *second =
		tarq_video_decoder_create("c", TARQ_CODEC_MJPG, TARQ_DECODER_RATE_FULL, 2, 0);
	ASSERT_NE(first, nullptr);
	ASSERT_NE(second, nullptr);

	const auto creates = scripted.creates();
	ASSERT_EQ(creates.size(), 3u);
	const struct {
		const char *objid;
		tarq_codec codec;
		tarq_decoder_rate rate;
		int pool_size;
		int mv;
	} expected[] = {
		{"a", TARQ_CODEC_HEVC, TARQ_DECODER_RATE_KEY_1FPS, 2, 0},
		{"b", TARQ_CODEC_H264, TARQ_DECODER_RATE_FULL, 30, 1},
		{"c", TARQ_CODEC_MJPG, TARQ_DECODER_RATE_FULL, 2, 0},
	};
	for (size_t i = 0; i < creates.size(); ++i) {
		EXPECT_EQ(creates[i].objid, expected[i].objid) << i;
		EXPECT_EQ(creates[i].codec, expected[i].codec) << i;
		EXPECT_EQ(creates[i].rate, expected[i].rate) << i;
		EXPECT_EQ(creates[i].pool_size, expected[i].pool_size) << i;
		EXPECT_EQ(creates[i].mv, expected[i].mv) << i;
	}

	/* Decodes say which decoder answered. */
	Ref<tarq_frame> frame(frame_at(0));
	// Decoded in the reverse order of creation, so that the decoder's number cannot be mistaken
	// for the position in the list of decodes. Nothing was scripted, and a decode then returns 0.
	EXPECT_EQ(tarq_video_decoder_decode(second, frame.get()), 0);
	EXPECT_EQ(tarq_video_decoder_decode(first, frame.get()), 0);
	const auto decodes = scripted.decodes();
	ASSERT_EQ(decodes.size(), 2u);
	EXPECT_EQ(decodes[0].decoder, 2u);
	EXPECT_EQ(decodes[1].decoder, 1u);
	EXPECT_EQ(decodes[1].frame, frame.get());

	tarq_video_decoder_destroy(&second);
	tarq_video_decoder_destroy(&first);
	// Neither a pointer already null nor a null address counts as a destroy: the list below holds
	// just two entries.
	tarq_video_decoder_destroy(&first); /* *NULL */
	tarq_video_decoder_destroy(nullptr);
	EXPECT_EQ(scripted.destroyed(), (std::vector<size_t>{2, 1}));
	// The journal takes the failed create too, by codec name, and keeps creates and destroys in
	// the order they were made.
	EXPECT_EQ(journal.calls(),
		(std::vector<std::string>{
			"tarq_video_decoder_create:HEVC",
			"tarq_video_decoder_create:H264",
			"tarq_video_decoder_create:MJPG",
			"tarq_video_decoder_destroy",
			"tarq_video_decoder_destroy",
		}));
}

TEST(ScriptedDecoder, ANewerOneHidesTheOlder)
{
	ScriptedDecoders outer;
	tarq_video_decoder *from_outer = nullptr;
	tarq_video_decoder *from_inner = nullptr;
	{
		ScriptedDecoders inner;
		from_inner = tarq_video_decoder_create("x", TARQ_CODEC_H264, TARQ_DECODER_RATE_FULL, 2, 0);
		EXPECT_EQ(inner.create_count(), 1u);
		// A create goes to the newest instance only and is not passed on to the one it hides.
		EXPECT_EQ(outer.create_count(), 0u);
	}
	from_outer = tarq_video_decoder_create("y", TARQ_CODEC_H264, TARQ_DECODER_RATE_FULL, 2, 0);
	EXPECT_EQ(outer.create_count(), 1u);
	/* A decoder outliving its ScriptedDecoders still decodes and is destroyed safely. */
	Ref<tarq_frame> frame(frame_at(0));
	EXPECT_EQ(tarq_video_decoder_decode(from_inner, frame.get()), 0);
	tarq_video_decoder_destroy(&from_inner);
	tarq_video_decoder_destroy(&from_outer);
	// Only `from_outer` counts here. What happened to `from_inner` after its owner was gone is not
	// credited to the instance that took over.
	EXPECT_EQ(outer.destroy_count(), 1u);
	EXPECT_EQ(outer.decode_count(), 0u);

	/* Destroyed out of order: the newest one still gets the creates. */
	auto *older = new ScriptedDecoders;
	ScriptedDecoders newer;
	delete older;
	tarq_video_decoder *decoder =
		tarq_video_decoder_create("z", TARQ_CODEC_H264, TARQ_DECODER_RATE_FULL, 2, 0);
	EXPECT_EQ(newer.create_count(), 1u);
	tarq_video_decoder_destroy(&decoder);
}

} // namespace
