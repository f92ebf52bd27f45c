/*
 * pelcane at FULL with the host's real decoders on clips made for the run:
 * streams that reorder their pictures (B-frames) and streams that do not.
 * Each clip's packets go through decoder_process one by one, as the
 * attachment's worker hands them over; the test counts what came back:
 * frames, pictures, and whether each picture sits on its own frame (the
 * decoder stamps a picture with its frame's timestamp).
 *
 * Everything runs on the test's thread.
 */
#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include "host/media/frame.h"
#include "tarq/config.h"
#include "tarq/frame.h"
#include "tarq/obj2.h"
#include "tests/support/clips.h"

#include "decoder.h"

namespace {

struct CategoryDestroy {
	void operator()(tarq_category *c) const { tarq_category_destroy(c); }
};

/* What came out of one clip's frames. */
struct Outcome {
	size_t frames_in = 0;
	size_t frames_out = 0;
	size_t pictures = 0;
	size_t misplaced = 0; /* pictures on a frame they do not belong to */
	size_t held_at_most = 0;
};

/* The clip's frames through a FULL attachment made by decoder_init; the attachment ends after them. */
Outcome decode_clip(const std::vector<tarq::obj2::Ref<tarq_frame>> &frames)
{
	std::unique_ptr<tarq_category, CategoryDestroy> cfg(tarq_category_new("", "", -1));
	/* An active engine without a second profile: the full stream at FULL. */
	tarq_variable_append(cfg.get(), tarq_variable_new("VAE_ENGINES", "{\"od\":{\"active\":true}}", ""));
	void *impl = nullptr;
	Outcome out;
	if (decoder_init(nullptr, cfg.get(), "7c", nullptr, &impl) != 0) {
		ADD_FAILURE() << "init failed";
		return out;
	}
	auto *dec = static_cast<decoder_processor *>(impl);
	EXPECT_EQ(dec->decoder_rate[TARQ_STREAM_FULL], TARQ_DECODER_RATE_FULL);
	size_t held = 0;
	for (const auto &frame : frames) {
		out.frames_in++;
		held++;
		tarq_frame *passed = decoder_process(dec, frame.get());
		if (passed == nullptr) {
			out.held_at_most = std::max(out.held_at_most, held);
			continue;
		}
		held--;
		out.frames_out++;
		auto *pic =
			static_cast<AVFrame *>(tarq_frame_get_data(passed, TARQ_FRAMEDATA_DECODED, nullptr));
		if (pic != nullptr) {
			out.pictures++;
			if (pic->pts != tarq::frames::timestamp_us(passed)) {
				out.misplaced++;
			}
			/* Done with, as a sink is with all but its latest: back to the decoder's pool. */
			tarq_frame_set_data(passed, TARQ_FRAMEDATA_DECODED, nullptr, 0, nullptr);
			av_frame_free(&pic);
		}
		if (passed != frame.get()) {
			ao2_cleanup(passed); /* a frame held earlier: its reference is ours now */
		}
	}
	decoder_destroy(dec);
	return out;
}

TEST(PelcaneReorder, AtFullEveryPictureReachesItsOwnFrame)
{
	tarq::test::TempDir dir("pelcane-reorder");
	ASSERT_FALSE(dir.path().empty());
	struct Case {
		const char *name;
		tarq::test::ClipRecipe recipe;
		size_t held_at_most; /* frames held at once: the stream's reorder depth, one without */
	};
	/* 100 frames at 25 fps, a key frame every 25 */
	const Case cases[] = {
		{"H.264, 3 B-frames", {"h264", 320, 240, 25, 4, 25, 3}, 4},
		{"HEVC, 3 B-frames", {"hevc", 320, 240, 25, 4, 25, 3}, 4},
		{"MPEG-4 part 2, 3 B-frames", {"mpeg4", 320, 240, 25, 4, 25, 3}, 4},
		{"H.264 without B-frames", {"h264", 320, 240, 25, 4, 25, 0}, 1},
		{"HEVC without B-frames", {"hevc", 320, 240, 25, 4, 25, 0}, 1},
		{"MPEG-4 part 2 without B-frames", {"mpeg4", 320, 240, 25, 4, 25, 0}, 1},
		{"MJPEG", {"mjpeg", 320, 240, 25, 4, 25, 0}, 1},
	};
	for (const auto &c : cases) {
		std::string error;
		const std::string path = tarq::test::make_clip(dir, c.recipe.codec, c.recipe, &error);
		ASSERT_FALSE(path.empty()) << c.name << ": " << error;
		const auto frames = tarq::test::read_frames(path, TARQ_STREAM_FULL, &error);
		ASSERT_EQ(frames.size(), 100u) << c.name << ": " << error;
		const Outcome out = decode_clip(frames);
		EXPECT_EQ(out.pictures, out.frames_out) << c.name << ": pictures per frames handed on";
		EXPECT_EQ(out.misplaced, 0u) << c.name;
		/* Only the frames still held when the attachment ends are not handed on. */
		EXPECT_GE(out.frames_out + c.held_at_most, out.frames_in) << c.name;
		EXPECT_LE(out.held_at_most, c.held_at_most) << c.name;
	}
}

} // namespace
