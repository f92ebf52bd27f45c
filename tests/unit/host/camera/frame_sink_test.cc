/*
 * Tests of the pipeline's sink: counts per stream, the latest pictures kept
 * by reference (never copied), and what it releases.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "host/camera/frame_sink.h"
#include "host/core/obj2.h"
#include "host/media/frame.h"
#include "tarq/obj2.h"

namespace {

using tarq::pipeline::FrameSink;

/* A frame of stream, with a picture when picture is set; *made is the picture. */
tarq_frame *make_frame(int stream, int64_t ts, bool picture, const AVFrame **made = nullptr)
{
	tarq::frames::Info info;
	info.type = stream == TARQ_STREAM_AUDIO ? TARQ_FRAME_AUDIO : TARQ_FRAME_VIDEO;
	info.stream = static_cast<tarq_stream_num>(stream);
	info.codec = TARQ_CODEC_H264;
	info.timestamp_us = ts;
	tarq_frame *frame = tarq::frames::create(info, nullptr);
	if (picture) {
		AVFrame *p = av_frame_alloc();
		p->pts = ts;
		tarq_frame_set_data(frame, TARQ_FRAMEDATA_DECODED, p, 0, nullptr);
		if (made != nullptr) {
			*made = p;
		}
	}
	return frame;
}

TEST(FrameSink, CountsEachStreamAndKeepsItsLatestPictures)
{
	static const struct {
		const char *name;
		size_t hold;
		std::vector<int> pictures_at; /* frame indexes, of 6 on stream 1, that carry a picture */
		std::vector<int> kept;        /* indexes of the frames kept afterwards, oldest first */
	} cases[] = {
		{"latest only", 1, {0, 2, 3}, {3}},
		{"three kept", 3, {0, 1, 2, 4, 5}, {2, 4, 5}},
		{"no pictures", 2, {}, {}},
	};
	for (const auto &c : cases) {
		FrameSink sink("cam-1");
		sink.set_hold(c.hold);
		std::vector<tarq_frame *> frames;
		for (int i = 0; i < 6; ++i) {
			bool picture = std::find(c.pictures_at.begin(), c.pictures_at.end(), i) !=
				c.pictures_at.end();
			tarq_frame *f = make_frame(TARQ_STREAM_FULL, i * 40000, picture);
			frames.push_back(f);
			sink.push(f);
		}
		sink.push(make_frame(TARQ_STREAM_AUDIO, 0, false));
		EXPECT_EQ(sink.counts(TARQ_STREAM_FULL).frames, 6u) << c.name;
		EXPECT_EQ(sink.counts(TARQ_STREAM_FULL).pictures, c.pictures_at.size()) << c.name;
		EXPECT_EQ(sink.counts(TARQ_STREAM_AUDIO).frames, 1u) << c.name;
		EXPECT_EQ(sink.counts(TARQ_STREAM_REVIEW).frames, 0u) << c.name;
		auto latest = sink.latest(TARQ_STREAM_FULL);
		if (c.kept.empty()) {
			EXPECT_FALSE(latest) << c.name;
		} else {
			/* The very frame, not a copy; it holds a reference of its own. */
			EXPECT_EQ(latest.get(), frames[c.kept.back()]) << c.name;
		}
		EXPECT_FALSE(sink.latest(TARQ_STREAM_REVIEW)) << c.name;
		EXPECT_NE(sink.describe().find("stream 1: 6 frames, " + std::to_string(c.pictures_at.size()) +
				  " pictures"),
			std::string::npos)
			<< c.name << ": " << sink.describe();
	}
}

/* A picture read through latest() stays valid after the sink moved on or was cleared. */
TEST(FrameSink, ALatestPictureOutlivesTheSinksHold)
{
	FrameSink sink;
	const AVFrame *first = nullptr;
	sink.push(make_frame(TARQ_STREAM_FULL, 0, true, &first));
	auto kept = sink.latest(TARQ_STREAM_FULL);
	sink.push(make_frame(TARQ_STREAM_FULL, 40000, true));
	sink.clear();
	ASSERT_TRUE(kept);
	EXPECT_EQ(tarq_frame_get_data(kept.get(), TARQ_FRAMEDATA_DECODED, nullptr), first);
	EXPECT_EQ(static_cast<const AVFrame *>(
			  tarq_frame_get_data(kept.get(), TARQ_FRAMEDATA_DECODED, nullptr))
			  ->pts,
		0);
	EXPECT_FALSE(sink.latest(TARQ_STREAM_FULL));
}

/* A lost stream forgets its pictures, and keeps none from before its loss until it is open again. */
TEST(FrameSink, ALostStreamForgetsItsPictureUntilItIsOpenAgain)
{
	using tarq::pipeline::StreamState;
	static const struct {
		const char *name;
		StreamState state;
		bool kept; /* the picture from before, and one pushed after the state was set */
	} cases[] = {
		{"lost", StreamState::lost, false},
		{"open", StreamState::open, true},
		{"ended: the worker knows it is not of now", StreamState::ended, true},
	};
	for (const auto &c : cases) {
		FrameSink sink("cam-1");
		EXPECT_EQ(sink.state(TARQ_STREAM_FULL), StreamState::opening) << c.name;
		sink.push(make_frame(TARQ_STREAM_FULL, 0, true));
		sink.push(make_frame(TARQ_STREAM_REVIEW, 0, true));
		sink.set_state(TARQ_STREAM_FULL, c.state);
		EXPECT_EQ(sink.state(TARQ_STREAM_FULL), c.state) << c.name;
		EXPECT_EQ(static_cast<bool>(sink.latest(TARQ_STREAM_FULL)), c.kept) << c.name;
		EXPECT_TRUE(sink.latest(TARQ_STREAM_REVIEW)) << c.name << ": the other stream keeps its own";
		/* A picture still in a processor's queue when the stream went. */
		sink.push(make_frame(TARQ_STREAM_FULL, 40000, true));
		EXPECT_EQ(static_cast<bool>(sink.latest(TARQ_STREAM_FULL)), c.kept) << c.name;
		EXPECT_EQ(sink.counts(TARQ_STREAM_FULL).pictures, 2u) << c.name << ": still counted";
		sink.set_state(TARQ_STREAM_FULL, StreamState::open);
		sink.push(make_frame(TARQ_STREAM_FULL, 80000, true));
		EXPECT_TRUE(sink.latest(TARQ_STREAM_FULL)) << c.name << ": kept again once open";
	}
}

} // namespace
