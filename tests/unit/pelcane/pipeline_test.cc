/*
 * Tests of pelcane's per-stream decode pipeline: process, can_skip, destroy,
 * attached and detached, on an attachment made by decoder_init, with the
 * host's scripted decoder in place of libavcodec. The scripted decoder counts
 * creates, decodes and destroys and records their arguments; the host's call
 * journal gives the order of creates and destroys; frame references are read
 * from the host's object count.
 *
 * Everything runs on the test's thread.
 */
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include "host/core/journal.h"
#include "host/core/logger.h"
#include "host/core/options.h"
#include "host/media/frame.h"
#include "host/testing/scripted_decoder.h"
#include "tarq/config.h"
#include "tarq/frame.h"
#include "tarq/logger.h"
#include "tarq/obj2.h"

#include "decoder.h"
#include "log_formats.h"

namespace {

using tarq::video::ScriptStep;

constexpr const char *objid = "7c";
constexpr tarq_decoder_rate FULL = TARQ_DECODER_RATE_FULL;
constexpr tarq_decoder_rate KEY = TARQ_DECODER_RATE_KEY_1FPS;
constexpr tarq_decoder_rate NONE = TARQ_DECODER_RATE_NONE;

struct FrameRelease {
	void operator()(tarq_frame *frame) const { ao2_cleanup(frame); }
};
/* One reference of a frame, the test's. */
using Frame = std::unique_ptr<tarq_frame, FrameRelease>;

struct Shape {
	tarq_frame_type type = TARQ_FRAME_VIDEO;
	int stream = TARQ_STREAM_FULL;
	tarq_codec codec = TARQ_CODEC_H264;
	bool key = true;
	int width = 640;
	int height = 480;
};

Frame make_frame(const Shape &shape, int64_t timestamp_us = 0)
{
	tarq::frames::Info info;
	info.type = shape.type;
	info.stream = static_cast<tarq_stream_num>(shape.stream);
	info.codec = shape.codec;
	info.key = shape.key;
	info.width = shape.width;
	info.height = shape.height;
	info.timestamp_us = timestamp_us;
	return Frame(tarq::frames::create(info, nullptr, 0));
}

Shape video(int stream = TARQ_STREAM_FULL, bool key = true, int width = 640, int height = 480,
	tarq_codec codec = TARQ_CODEC_H264)
{
	return Shape{TARQ_FRAME_VIDEO, stream, codec, key, width, height};
}

int refs(tarq_frame *frame)
{
	return ao2_ref(frame, 0);
}

const AVFrame *picture(tarq_frame *frame)
{
	return static_cast<const AVFrame *>(tarq_frame_get_data(frame, TARQ_FRAMEDATA_DECODED, nullptr));
}

/*
 * An attachment made by decoder_init, with the rates of its full and review
 * streams set by the test, at debug level 4 and with a log capture. The
 * scripted decoders are declared first, so the attachment goes before them.
 */
class PelcanePipeline : public ::testing::Test {
protected:
	void SetUp() override
	{
		tarq::options::set_debug(4);
		make({FULL, NONE});
	}
	void TearDown() override { decoder_destroy(dec_); }

	void make(std::vector<tarq_decoder_rate> rates, int pool_size = 30, int mv = 1)
	{
		decoder_destroy(dec_);
		dec_ = nullptr;
		void *impl = nullptr;
		ASSERT_EQ(decoder_init(nullptr, cfg_.get(), objid, nullptr, &impl), 0);
		dec_ = static_cast<decoder_processor *>(impl);
		dec_->decoder_rate[TARQ_STREAM_FULL] = rates[0];
		dec_->decoder_rate[TARQ_STREAM_REVIEW] = rates[1];
		dec_->pool_size[TARQ_STREAM_FULL] = pool_size;
		dec_->pool_size[TARQ_STREAM_REVIEW] = pool_size;
		dec_->mv = mv;
		log_.clear();
	}

	tarq_frame *process(const Frame &frame) { return decoder_process(dec_, frame.get()); }

	/* The stream's oldest held frame, or null. */
	tarq_frame *oldest_held(int sn) const
	{
		return dec_->queued_count[sn] > 0 ? dec_->queued_frame[sn][0] : nullptr;
	}
	std::vector<tarq_frame *> all_held(int sn) const
	{
		return {dec_->queued_frame[sn], dec_->queued_frame[sn] + dec_->queued_count[sn]};
	}

	/* Processes a frame that is to come back as itself. */
	void pass(const Frame &frame, const std::string &what)
	{
		EXPECT_EQ(process(frame), frame.get()) << what;
	}

	std::vector<std::string> messages(int level) const
	{
		std::vector<std::string> lines;
		for (const auto &line : log_.lines())
			if (line.level == level)
				lines.push_back(line.message);
		return lines;
	}

	struct CategoryDestroy {
		void operator()(tarq_category *c) const { tarq_category_destroy(c); }
	};

	tarq::options::Scoped options_;
	tarq::log::Capture log_;
	tarq::video::ScriptedDecoders decoders_;
	std::unique_ptr<tarq_category, CategoryDestroy> cfg_{tarq_category_new("", "", -1)};
	decoder_processor *dec_ = nullptr;
};

/* ---- frames that are not decoded --------------------------------------- */

TEST_F(PelcanePipeline, FramesWithoutADecodedStreamPassUnchanged)
{
	struct Case {
		const char *name;
		Shape shape;
	};
	const Case cases[] = {
		{"audio", {TARQ_FRAME_AUDIO, TARQ_STREAM_AUDIO, TARQ_CODEC_AAC, true, 0, 0}},
		{"audio that claims the full stream",
			{TARQ_FRAME_AUDIO, TARQ_STREAM_FULL, TARQ_CODEC_AAC, true, 0, 0}},
		{"stream at rate NONE", video(TARQ_STREAM_REVIEW)},
		{"stream 0, which has no policy", video(TARQ_STREAM_LOW)},
		{"video stream 3", video(3)},
		{"video stream 10", video(TARQ_STREAM_AUDIO)},
	};
	for (const auto &c : cases) {
		for (int i = 0; i < 3; i++) {
			Frame frame = make_frame(c.shape);
			pass(frame, c.name);
			EXPECT_EQ(refs(frame.get()), 1) << c.name;
			EXPECT_EQ(picture(frame.get()), nullptr) << c.name;
		}
		EXPECT_EQ(decoders_.create_count(), 0u) << c.name;
		EXPECT_EQ(decoders_.decode_count(), 0u) << c.name;
		for (int sn = 0; sn < decoder_streams; sn++) {
			EXPECT_EQ(dec_->decoder[sn], nullptr) << c.name;
			EXPECT_EQ(oldest_held(sn), nullptr) << c.name;
		}
		EXPECT_EQ(dec_->codec[TARQ_STREAM_LOW], 0) << c.name;
		EXPECT_EQ(dec_->codec[TARQ_STREAM_REVIEW], TARQ_CODEC_UNKNOWN) << c.name;
		EXPECT_TRUE(log_.lines().empty()) << c.name;
	}
}

/* ---- decoder creation --------------------------------------------------- */

/* The stream's first frame creates its decoder with the stream's own policy. */
TEST_F(PelcanePipeline, FirstFrameCreatesTheStreamsDecoder)
{
	struct Case {
		const char *name;
		int stream;
		tarq_decoder_rate full, review;
		int pool_size, mv;
		tarq_codec codec;
		const char *message;
	};
	const Case cases[] = {
		{"full stream at FULL", TARQ_STREAM_FULL, FULL, NONE, 30, 1, TARQ_CODEC_H264,
			"Creating decoder for stream 1 H264 (640x480)"},
		{"full stream at KEY_1FPS", TARQ_STREAM_FULL, KEY, NONE, 2, 0, TARQ_CODEC_HEVC,
			"Creating decoder for stream 1 HEVC (640x480)"},
		{"review stream at KEY_1FPS", TARQ_STREAM_REVIEW, FULL, KEY, 2, 1, TARQ_CODEC_MJPG,
			"Creating decoder for stream 2 MJPG (640x480)"},
	};
	for (const auto &c : cases) {
		tarq::video::ScriptedDecoders decoders;
		make({c.full, c.review}, c.pool_size, c.mv);
		Frame frame = make_frame(video(c.stream, true, 640, 480, c.codec));
		pass(frame, c.name);
		ASSERT_EQ(decoders.creates().size(), 1u) << c.name;
		const auto args = decoders.creates()[0];
		EXPECT_EQ(args.objid, objid) << c.name;
		EXPECT_EQ(args.codec, c.codec) << c.name;
		EXPECT_EQ(args.rate, c.stream == TARQ_STREAM_FULL ? c.full : c.review) << c.name;
		EXPECT_EQ(args.pool_size, c.pool_size) << c.name;
		EXPECT_EQ(args.mv, c.mv) << c.name;
		EXPECT_EQ(messages(TARQ_LOG_DEBUG), std::vector<std::string>{c.message}) << c.name;
		EXPECT_EQ(decoders.decode_count(), 1u) << c.name;
		EXPECT_NE(picture(frame.get()), nullptr) << c.name;
		EXPECT_EQ(dec_->codec[c.stream], c.codec) << c.name;
		EXPECT_EQ(dec_->frame_width[c.stream], 640) << c.name;
		EXPECT_EQ(dec_->frame_height[c.stream], 480) << c.name;
		decoder_destroy(dec_);
		dec_ = nullptr;
		EXPECT_EQ(decoders.destroy_count(), 1u) << c.name;
	}
}

/* A decoder that yields each frame's picture at once: nothing is ever held. */
TEST_F(PelcanePipeline, PictureOnItsOwnFrameIsNeverHeld)
{
	for (int i = 0; i < 4; i++) {
		Frame frame = make_frame(video(TARQ_STREAM_FULL, i == 0), i * 40000);
		pass(frame, "frame " + std::to_string(i));
		ASSERT_EQ(decoders_.decode_count(), size_t(i + 1));
		EXPECT_EQ(picture(frame.get()), decoders_.decodes().back().picture) << "frame " << i;
		EXPECT_NE(picture(frame.get()), nullptr) << "frame " << i;
		EXPECT_EQ(refs(frame.get()), 1) << "frame " << i;
		EXPECT_EQ(oldest_held(TARQ_STREAM_FULL), nullptr) << "frame " << i;
	}
	EXPECT_EQ(decoders_.create_count(), 1u);
}

/* ---- holding a frame back ---------------------------------------------- */

TEST_F(PelcanePipeline, FirstFrameTakenInWithoutPictureIsHeld)
{
	decoders_.script({ScriptStep::again(), ScriptStep::picture(), ScriptStep::picture()});
	Frame f1 = make_frame(video(), 0);
	Frame f2 = make_frame(video(TARQ_STREAM_FULL, false), 40000);
	Frame f3 = make_frame(video(TARQ_STREAM_FULL, false), 80000);

	errno = EINVAL;
	EXPECT_EQ(process(f1), nullptr);
	EXPECT_EQ(errno, 0) << "nothing to pass on yet is not a failure";
	EXPECT_EQ(oldest_held(TARQ_STREAM_FULL), f1.get());
	EXPECT_EQ(refs(f1.get()), 2) << "the record holds one reference";
	EXPECT_EQ(dec_->frame_width[TARQ_STREAM_FULL], 0) << "no picture, no size";

	/* f2's picture belongs to the held f1: it moves there, and f2 is held in turn */
	Frame out2(process(f2));
	ASSERT_EQ(out2.get(), f1.get());
	const void *picture2 = decoders_.decodes()[1].picture;
	ASSERT_NE(picture2, nullptr);
	EXPECT_EQ(picture(f1.get()), picture2) << "moved, not copied";
	EXPECT_EQ(picture(f2.get()), nullptr);
	EXPECT_EQ(oldest_held(TARQ_STREAM_FULL), f2.get());
	EXPECT_EQ(refs(f1.get()), 2) << "the test's and the one passed on";
	EXPECT_EQ(refs(f2.get()), 2);
	EXPECT_EQ(dec_->frame_width[TARQ_STREAM_FULL], 640);

	Frame out3(process(f3));
	ASSERT_EQ(out3.get(), f2.get());
	EXPECT_EQ(picture(f2.get()), decoders_.decodes()[2].picture);
	EXPECT_EQ(picture(f1.get()), picture2) << "an earlier picture stays where it was put";
	EXPECT_EQ(oldest_held(TARQ_STREAM_FULL), f3.get());
	EXPECT_EQ(decoders_.create_count(), 1u);
}

/* With a frame held, answers that give no picture to move pass the current frame on, as it is. */
TEST_F(PelcanePipeline, AnswersWhileAFrameIsHeld)
{
	struct Case {
		const char *name;
		ScriptStep step;
		const char *warning; /* or nullptr */
	};
	const Case cases[] = {
		{"no picture", ScriptStep::no_picture(), nullptr},
		{"failure", ScriptStep::fail(-22), "[7c] Decode frame failed"},
		{"failure with -1", ScriptStep::fail(-1), "[7c] Decode frame failed"},
	};
	for (const auto &c : cases) {
		make({FULL, NONE});
		decoders_.script({ScriptStep::again(), c.step});
		Frame held = make_frame(video());
		Frame frame = make_frame(video(TARQ_STREAM_FULL, false));
		EXPECT_EQ(process(held), nullptr) << c.name;
		pass(frame, c.name);
		EXPECT_EQ(refs(frame.get()), 1) << c.name;
		EXPECT_EQ(picture(frame.get()), nullptr) << c.name;
		EXPECT_EQ(oldest_held(TARQ_STREAM_FULL), held.get()) << c.name;
		EXPECT_EQ(refs(held.get()), 2) << c.name;
		EXPECT_NE(dec_->decoder[TARQ_STREAM_FULL], nullptr) << c.name << ": the decoder stays";
		EXPECT_EQ(messages(TARQ_LOG_WARNING),
			c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{})
			<< c.name;
	}
	EXPECT_EQ(decoders_.destroy_count(), decoders_.create_count() - 1) << "only by make()";
}

/*
 * A stream that reorders: the decoder's depth of 3 lets three frames wait;
 * each picture goes to the frame the decode's result places it on, and that
 * frame goes on, in the order the pictures come. -11 with three held passes
 * the oldest on without a picture.
 */
TEST_F(PelcanePipeline, AReorderingStreamHoldsItsDepthAndEachPictureReachesItsFrame)
{
	decoders_.set_reorder_depth(3);
	struct Step {
		ScriptStep answer;
		int out;        /* index of the frame passed on, -1 for none */
		int picture_of; /* index of the frame whose decode gave the picture it carries, -1 for none */
		std::vector<int> held; /* after the step, oldest first */
	};
	const Step steps[] = {
		{ScriptStep::again(), -1, -1, {0}},
		{ScriptStep::again(), -1, -1, {0, 1}},
		{ScriptStep::again(), -1, -1, {0, 1, 2}},
		{ScriptStep::picture_for(0), 0, 3, {1, 2, 3}},
		{ScriptStep::picture_for(1), 2, 4, {1, 3, 4}},
		{ScriptStep::picture_for(3), 5, 5, {1, 3, 4}}, /* past the held ones: its own */
		{ScriptStep::again(), 1, -1, {3, 4, 6}},       /* full: the oldest goes on without */
		{ScriptStep::no_picture(), 7, -1, {3, 4, 6}},
		{ScriptStep::picture_for(2), 6, 8, {3, 4, 8}},
	};
	std::vector<Frame> frames;
	for (size_t i = 0; i < std::size(steps); i++) {
		const Step &step = steps[i];
		decoders_.script({step.answer});
		frames.push_back(make_frame(video(TARQ_STREAM_FULL, i == 0), int64_t(i) * 40000));
		tarq_frame *out = process(frames.back());
		const std::string name = "step " + std::to_string(i);
		ASSERT_EQ(out, step.out < 0 ? nullptr : frames[size_t(step.out)].get()) << name;
		if (out != nullptr) {
			EXPECT_EQ(picture(out),
				step.picture_of < 0 ? nullptr
						    : decoders_.decodes()[size_t(step.picture_of)].picture)
				<< name;
			if (out != frames.back().get()) {
				ao2_cleanup(out); /* the record's reference, passed on */
			}
		}
		std::vector<tarq_frame *> held;
		for (int h : step.held) {
			held.push_back(frames[size_t(h)].get());
		}
		EXPECT_EQ(all_held(TARQ_STREAM_FULL), held) << name;
	}
	const std::vector<int> &last = steps[std::size(steps) - 1].held;
	for (size_t i = 0; i < frames.size(); i++) {
		const bool held = std::find(last.begin(), last.end(), int(i)) != last.end();
		EXPECT_EQ(refs(frames[i].get()), held ? 2 : 1) << "frame " << i;
	}
	EXPECT_EQ(decoders_.create_count(), 1u);
}

/* A frame held while the next is taken in without a picture either: it goes on without its picture. */
TEST_F(PelcanePipeline, AgainWithTheHoldFullPassesTheOldestOn)
{
	decoders_.script({ScriptStep::again(), ScriptStep::again(), ScriptStep::picture()});
	Frame f1 = make_frame(video(), 0);
	Frame f2 = make_frame(video(TARQ_STREAM_FULL, false), 40000);
	Frame f3 = make_frame(video(TARQ_STREAM_FULL, false), 80000);
	EXPECT_EQ(process(f1), nullptr);
	Frame out2(process(f2));
	ASSERT_EQ(out2.get(), f1.get());
	EXPECT_EQ(picture(f1.get()), nullptr);
	EXPECT_EQ(all_held(TARQ_STREAM_FULL), std::vector<tarq_frame *>{f2.get()});
	/* the next picture is the one held now: it is not lost behind a frame that got none */
	Frame out3(process(f3));
	ASSERT_EQ(out3.get(), f2.get());
	EXPECT_EQ(picture(f2.get()), decoders_.decodes()[2].picture);
	EXPECT_TRUE(messages(TARQ_LOG_WARNING).empty());
}

/* With nothing held, a failure or an empty answer passes the frame on; a failure warns. */
TEST_F(PelcanePipeline, AnswersWithNothingHeld)
{
	struct Case {
		const char *name;
		ScriptStep step;
		size_t warnings;
	};
	const Case cases[] = {
		{"failure", ScriptStep::fail(-22), 1},
		{"no picture", ScriptStep::no_picture(), 0},
	};
	for (const auto &c : cases) {
		make({FULL, NONE});
		decoders_.script({c.step});
		Frame frame = make_frame(video());
		pass(frame, c.name);
		EXPECT_EQ(picture(frame.get()), nullptr) << c.name;
		EXPECT_EQ(oldest_held(TARQ_STREAM_FULL), nullptr) << c.name;
		EXPECT_EQ(dec_->frame_width[TARQ_STREAM_FULL], 0) << c.name;
		EXPECT_EQ(messages(TARQ_LOG_WARNING).size(), c.warnings) << c.name;
	}
}

/* ---- re-creation -------------------------------------------------------- */

TEST_F(PelcanePipeline, CodecChangeRecreatesTheDecoderAndTheHeldFrameGoesOnWithoutAPicture)
{
	decoders_.script({ScriptStep::again(), ScriptStep::picture(320, 240)});
	Frame held = make_frame(video());
	EXPECT_EQ(process(held), nullptr);
	log_.clear();

	tarq::journal::Recorder journal;
	Frame hevc = make_frame(video(TARQ_STREAM_FULL, true, 320, 240, TARQ_CODEC_HEVC));
	tarq_frame *out = process(hevc);
	const std::vector<std::string> order = {"tarq_video_decoder_destroy",
		"tarq_video_decoder_create:HEVC"};
	EXPECT_EQ(journal.calls(), order) << "the old decoder goes before the new one is made";
	EXPECT_EQ(decoders_.destroyed(), std::vector<size_t>{0});
	ASSERT_EQ(decoders_.creates().size(), 2u);
	EXPECT_EQ(decoders_.creates()[1].codec, TARQ_CODEC_HEVC);
	EXPECT_EQ(messages(TARQ_LOG_DEBUG),
		std::vector<std::string>{"(re)Creating decoder for stream 1 HEVC (320x240)"});
	/* the new decoder's first picture is its own frame's; the held frame's went with the old decoder */
	ASSERT_EQ(out, hevc.get());
	EXPECT_EQ(picture(hevc.get()), decoders_.decodes()[1].picture);
	EXPECT_EQ(oldest_held(TARQ_STREAM_FULL), held.get()) << "still held";
	EXPECT_EQ(decoders_.decodes()[1].decoder, 1u) << "decoded by the new decoder";
	EXPECT_EQ(dec_->frame_width[TARQ_STREAM_FULL], 320);

	/* the new decoder's first frame taken in without a picture takes its place: it goes on without one */
	decoders_.script({ScriptStep::again()});
	Frame next = make_frame(video(TARQ_STREAM_FULL, false, 320, 240, TARQ_CODEC_HEVC));
	Frame stale(process(next));
	ASSERT_EQ(stale.get(), held.get());
	EXPECT_EQ(picture(held.get()), nullptr);
	EXPECT_EQ(all_held(TARQ_STREAM_FULL), std::vector<tarq_frame *>{next.get()});
}

/* After a learned 640x480, which frames make a new decoder. */
TEST_F(PelcanePipeline, KeyFrameWithANewSizeRecreatesTheDecoder)
{
	struct Case {
		const char *name;
		bool key;
		int width, height;
		const char *message; /* nullptr: no re-creation */
	};
	const Case cases[] = {
		{"key frame, new size", true, 1280, 720,
			"Frame size changed for stream 1 from 640x480 to 1280x720, (re)Creating decoder for H264"},
		{"key frame, new width", true, 1280, 480,
			"Frame size changed for stream 1 from 640x480 to 1280x480, (re)Creating decoder for H264"},
		{"key frame, new height", true, 640, 720,
			"Frame size changed for stream 1 from 640x480 to 640x720, (re)Creating decoder for H264"},
		{"non-key frame, new size", false, 1280, 720, nullptr},
		{"key frame, width 0", true, 0, 720, nullptr},
		{"key frame, height 0", true, 1280, 0, nullptr},
		{"key frame, same size", true, 640, 480, nullptr},
	};
	for (const auto &c : cases) {
		tarq::video::ScriptedDecoders decoders;
		make({FULL, NONE});
		Frame first = make_frame(video());
		pass(first, c.name);
		log_.clear();
		Frame frame = make_frame(video(TARQ_STREAM_FULL, c.key, c.width, c.height));
		pass(frame, c.name);
		EXPECT_EQ(decoders.create_count(), c.message ? 2u : 1u) << c.name;
		EXPECT_EQ(decoders.destroy_count(), c.message ? 1u : 0u) << c.name;
		EXPECT_EQ(decoders.decode_count(), 2u) << c.name;
		EXPECT_EQ(messages(TARQ_LOG_DEBUG),
			c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{})
			<< c.name;
		if (c.message) {
			/* relearned from the new decoder's first picture, which has the frame's size */
			EXPECT_EQ(dec_->frame_width[TARQ_STREAM_FULL], c.width) << c.name;
			EXPECT_EQ(dec_->frame_height[TARQ_STREAM_FULL], c.height) << c.name;
		}
		decoder_destroy(dec_);
		dec_ = nullptr;
	}
}

/* Frames that report a size other than their pictures': every key frame makes a new decoder. */
TEST_F(PelcanePipeline, MismatchedReportedSizeRecreatesAtEveryKeyFrame)
{
	decoders_.set_fallback(ScriptStep::picture(320, 240));
	const bool keys[] = {true, false, true, false, false, true};
	for (bool key : keys) {
		Frame frame = make_frame(video(TARQ_STREAM_FULL, key, 640, 480));
		pass(frame, key ? "key frame" : "non-key frame");
	}
	EXPECT_EQ(decoders_.create_count(), 3u) << "the first frame and the two later key frames";
	EXPECT_EQ(decoders_.destroy_count(), 2u);
	EXPECT_EQ(decoders_.decode_count(), 6u);
	EXPECT_EQ(log_.count("Frame size changed for stream 1 from 320x240 to 640x480"), 2u);
}

/* ---- creation failures and streams without a decoder ------------------- */

TEST_F(PelcanePipeline, FailedCreationPassesFramesUndecodedUntilTheCodecChanges)
{
	decoders_.fail_creates(1);
	Frame f1 = make_frame(video());
	pass(f1, "first frame");
	EXPECT_EQ(messages(TARQ_LOG_ERROR),
		std::vector<std::string>{"[7c] Could not create decoder for stream 1"});
	EXPECT_EQ(dec_->codec[TARQ_STREAM_FULL], TARQ_CODEC_H264) << "set before the attempt";

	/* same codec: neither another attempt nor a decode without a decoder */
	for (bool key : {true, false}) {
		Frame frame = make_frame(video(TARQ_STREAM_FULL, key));
		pass(frame, key ? "key frame" : "non-key frame");
		EXPECT_EQ(picture(frame.get()), nullptr);
	}
	EXPECT_EQ(decoders_.create_count(), 1u);
	EXPECT_EQ(decoders_.decode_count(), 0u);
	EXPECT_TRUE(messages(TARQ_LOG_WARNING).empty()) << "no decode was tried";

	Frame hevc = make_frame(video(TARQ_STREAM_FULL, true, 640, 480, TARQ_CODEC_HEVC));
	pass(hevc, "codec change");
	EXPECT_EQ(messages(TARQ_LOG_DEBUG).back(), "Creating decoder for stream 1 HEVC (640x480)")
		<< "no decoder to re-create";
	EXPECT_EQ(decoders_.create_count(), 2u);
	EXPECT_EQ(decoders_.decode_count(), 1u);
	EXPECT_NE(picture(hevc.get()), nullptr);
}

/* A stream's first frame with the codec the stream starts with makes no decoder, and is not decoded. */
TEST_F(PelcanePipeline, FirstFrameOfUnknownCodecIsNotDecoded)
{
	Frame frame = make_frame(video(TARQ_STREAM_FULL, true, 640, 480, TARQ_CODEC_UNKNOWN));
	pass(frame, "unknown codec");
	EXPECT_EQ(decoders_.create_count(), 0u);
	EXPECT_EQ(decoders_.decode_count(), 0u);
}

/* A failed re-creation for a new size keeps the learned size, so the next such key frame tries again. */
TEST_F(PelcanePipeline, FailedRecreationForASizeTriesAgainAtTheNextKeyFrame)
{
	Frame first = make_frame(video());
	pass(first, "first frame");
	decoders_.fail_creates(1);
	Frame big = make_frame(video(TARQ_STREAM_FULL, true, 1280, 720));
	pass(big, "failed re-creation");
	EXPECT_EQ(dec_->decoder[TARQ_STREAM_FULL], nullptr);
	EXPECT_EQ(dec_->frame_width[TARQ_STREAM_FULL], 640);
	Frame between = make_frame(video(TARQ_STREAM_FULL, false, 1280, 720));
	pass(between, "non-key frame");
	Frame again = make_frame(video(TARQ_STREAM_FULL, true, 1280, 720));
	pass(again, "next key frame");
	EXPECT_EQ(decoders_.create_count(), 3u);
	EXPECT_EQ(decoders_.decode_count(), 2u) << "the first frame and the last; none without a decoder";
	EXPECT_EQ(log_.count("Frame size changed for stream 1 from 640x480 to 1280x720, Creating decoder"),
		1u)
		<< "the second attempt has no decoder to re-create";
	EXPECT_NE(picture(again.get()), nullptr);
}

/* ---- can_skip, destroy, attached, detached ----------------------------- */

TEST_F(PelcanePipeline, CanSkipOnlyFramesOfAKeyFrameStream)
{
	struct Case {
		const char *name;
		Shape shape;
		int expected;
	};
	make({KEY, FULL});
	const Case cases[] = {
		{"KEY_1FPS stream, key frame", video(TARQ_STREAM_FULL, true), 1},
		{"KEY_1FPS stream, non-key frame", video(TARQ_STREAM_FULL, false), 1},
		{"KEY_1FPS stream, typed audio",
			{TARQ_FRAME_AUDIO, TARQ_STREAM_FULL, TARQ_CODEC_AAC, true, 0, 0}, 1},
		{"FULL stream", video(TARQ_STREAM_REVIEW, false), 0},
		{"stream 0", video(TARQ_STREAM_LOW, false), 0},
		{"stream 3", video(3, false), 0},
		{"audio", {TARQ_FRAME_AUDIO, TARQ_STREAM_AUDIO, TARQ_CODEC_AAC, true, 0, 0}, 0},
	};
	for (const auto &c : cases) {
		Frame frame = make_frame(c.shape);
		EXPECT_EQ(decoder_can_skip(dec_, frame.get()), c.expected) << c.name;
	}
	make({NONE, NONE});
	Frame frame = make_frame(video());
	EXPECT_EQ(decoder_can_skip(dec_, frame.get()), 0) << "NONE stream";
	EXPECT_EQ(decoders_.create_count(), 0u);
}

TEST_F(PelcanePipeline, DestroyReleasesHeldFramesAndDecodersOfBothStreams)
{
	make({FULL, KEY});
	decoders_.script({ScriptStep::again(), ScriptStep::again()});
	Frame full = make_frame(video(TARQ_STREAM_FULL));
	Frame review = make_frame(video(TARQ_STREAM_REVIEW));
	EXPECT_EQ(process(full), nullptr);
	EXPECT_EQ(process(review), nullptr);
	EXPECT_EQ(refs(full.get()), 2);
	EXPECT_EQ(refs(review.get()), 2);
	EXPECT_EQ(decoder_destroy(dec_), 0);
	dec_ = nullptr;
	EXPECT_EQ(refs(full.get()), 1) << "dropped, not passed on";
	EXPECT_EQ(refs(review.get()), 1);
	EXPECT_EQ(decoders_.destroyed(), (std::vector<size_t>{0, 1}));
	EXPECT_EQ(decoder_destroy(nullptr), 0);
}

TEST_F(PelcanePipeline, DetachedWarnsUnlessRequested)
{
	struct Case {
		const char *name;
		tarq_detach_reason reason;
		bool warns;
	};
	const Case cases[] = {
		{"requested", TARQ_DETACH_REQUESTED, false},
		{"overflowed", TARQ_DETACH_OVERFLOWED, true},
		{"process failed", TARQ_DETACH_PROCESS_FAILED, true},
		{"user", TARQ_DETACH_USER, true},
	};
	decoders_.script({ScriptStep::again()});
	Frame held = make_frame(video());
	EXPECT_EQ(process(held), nullptr);
	for (const auto &c : cases) {
		log_.clear();
		decoder_detached(dec_, nullptr, c.reason);
		const auto lines = log_.lines();
		ASSERT_EQ(lines.size(), c.warns ? 1u : 0u) << c.name;
		if (c.warns) {
			EXPECT_EQ(lines[0].level, TARQ_LOG_WARNING) << c.name;
			EXPECT_EQ(lines[0].message, "[7c] Oups, we have been detached!") << c.name;
		}
		EXPECT_EQ(oldest_held(TARQ_STREAM_FULL), held.get()) << c.name << ": nothing released";
		EXPECT_EQ(refs(held.get()), 2) << c.name;
	}
	EXPECT_EQ(decoders_.destroy_count(), 0u);
}

/* The pipeline's debug messages by their levels: the host's, or the module's or this file's with per-module debug on. */
TEST_F(PelcanePipeline, DebugMessagesAreGatedByTheirLevels)
{
	struct Case {
		const char *name;
		int debug;
		const char *module_name; /* with per-module debug on, at module_level */
		int module_level;
		bool attached, creation; /* level 1, level 4 */
	};
	const Case cases[] = {
		{"host level 4", 4, nullptr, 0, true, true},
		{"host level 1", 1, nullptr, 0, true, false},
		{"host level 0", 0, nullptr, 0, false, false},
		{"module level 4", 0, "pelcane", 4, true, true},
		{"module level 1", 0, "pelcane", 1, true, false},
		{"file level 4", 0, "pipeline.cc", 4, true, true},
		{"the policy file's level 4", 0, "module.cc", 4, false, false},
	};
	for (const auto &c : cases) {
		tarq::video::ScriptedDecoders decoders;
		make({FULL, NONE});
		tarq::options::set_debug(c.debug);
		tarq::options::clear_module_levels();
		tarq::options::set_flag(TARQ_OPT_FLAG_DEBUG_MODULE, c.module_name != nullptr);
		if (c.module_name)
			tarq::options::set_module_level(c.module_name, c.module_level);
		decoder_attached(dec_);
		Frame frame = make_frame(video());
		pass(frame, c.name);
		EXPECT_EQ(log_.count("[7c] Processor attached!"), c.attached ? 1u : 0u) << c.name;
		EXPECT_EQ(log_.count("Creating decoder for stream 1"), c.creation ? 1u : 0u) << c.name;
		decoder_destroy(dec_);
		dec_ = nullptr;
	}
}

/* The texts the module hands the log, newline and all, with their levels, along one attachment's life. */
TEST_F(PelcanePipeline, MessageFormats)
{
	decoders_.script({ScriptStep::picture(), ScriptStep::fail(-22)});
	pelcane_test::log_formats().clear();
	decoder_attached(dec_);
	Frame first = make_frame(video());
	pass(first, "first frame");
	Frame bigger = make_frame(video(TARQ_STREAM_FULL, true, 1280, 720));
	pass(bigger, "new size, decode fails");
	decoders_.fail_creates(1);
	Frame hevc = make_frame(video(TARQ_STREAM_FULL, true, 1280, 720, TARQ_CODEC_HEVC));
	pass(hevc, "codec change, creation fails");
	decoder_detached(dec_, nullptr, TARQ_DETACH_OVERFLOWED);
	const pelcane_test::LogFormats expected = {
		{TARQ_LOG_DEBUG, "[%s] Processor attached!\n"},
		{TARQ_LOG_DEBUG, "%sCreating decoder for stream %d %s (%dx%d)\n"},
		{TARQ_LOG_DEBUG,
			"Frame size changed for stream %d from %dx%d to %dx%d, %sCreating decoder for %s\n"},
		{TARQ_LOG_WARNING, "[%s] Decode frame failed\n"},
		{TARQ_LOG_DEBUG, "%sCreating decoder for stream %d %s (%dx%d)\n"},
		{TARQ_LOG_ERROR, "[%s] Could not create decoder for stream %d\n"},
		{TARQ_LOG_WARNING, "[%s] Oups, we have been detached!\n"},
	};
	EXPECT_EQ(pelcane_test::log_formats(), expected);
	pelcane_test::log_formats().clear();
}

} // namespace
