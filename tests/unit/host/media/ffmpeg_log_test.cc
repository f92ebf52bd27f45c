/*
 * FFmpeg's messages in the host's log: a decoder's complaint about a stream
 * reaches the log capture, each FFmpeg level lands at the host's matching
 * one, what FFmpeg does not write at its level stays out, and a line written
 * in pieces is one line.
 */
#include "host/media/ffmpeg_log.h"

#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "host/core/logger.h"
#include "host/core/obj2.h"
#include "host/media/frame.h"
#include "tarq/video_decoder.h"

namespace {

using tarq::obj2::Ref;

/* The media side's initialisation: creating a decoder routes FFmpeg's log. */
void create_a_decoder()
{
	tarq_video_decoder *decoder =
		tarq_video_decoder_create("cam", TARQ_CODEC_H264, TARQ_DECODER_RATE_FULL, 0, 0);
	ASSERT_NE(decoder, nullptr);
	tarq_video_decoder_destroy(&decoder);
}

size_t lines_from_ffmpeg(const tarq::log::Capture &capture)
{
	size_t n = 0;
	for (const auto &line : capture.lines()) {
		if (line.function == "ffmpeg") {
			++n;
		}
	}
	return n;
}

TEST(FfmpegLog, ADecodersComplaintAboutAStreamLandsInTheLog)
{
	tarq::log::Capture capture;
	tarq_video_decoder *decoder =
		tarq_video_decoder_create("cam", TARQ_CODEC_H264, TARQ_DECODER_RATE_FULL, 0, 0);
	ASSERT_NE(decoder, nullptr);
	/* An IDR slice whose parameter sets never came. */
	const std::string slice("\x00\x00\x00\x01\x65\x88\x84\x00\x33\xff\xfe\xf6\xf0\xfe\x05\x36", 16);
	tarq::frames::Info info;
	info.codec = TARQ_CODEC_H264;
	info.key = true;
	Ref<tarq_frame> frame(tarq::frames::create(info, slice.data(), slice.size()));
	tarq_video_decoder_decode(decoder, frame.get());
	tarq_video_decoder_destroy(&decoder);

	bool from_h264 = false;
	for (const auto &line : capture.lines()) {
		if (line.function == "ffmpeg" && line.message.starts_with("[h264 @ ")) {
			from_h264 = true;
			EXPECT_GE(line.level, TARQ_LOG_WARNING) << line.message;
		}
	}
	EXPECT_TRUE(from_h264) << "FFmpeg's h264 decoder said nothing into the log";
}

TEST(FfmpegLog, EachLevelLandsAtTheHostsMatchingOne)
{
	create_a_decoder();
	static const struct {
		const char *name;
		int ffmpeg;
		int host; /* -2: not written */
	} cases[] = {
		{"panic", AV_LOG_PANIC, TARQ_LOG_ERROR},
		{"fatal", AV_LOG_FATAL, TARQ_LOG_ERROR},
		{"error", AV_LOG_ERROR, TARQ_LOG_ERROR},
		{"warning", AV_LOG_WARNING, TARQ_LOG_WARNING},
		{"warning in colour", AV_LOG_WARNING | AV_LOG_C(134), TARQ_LOG_WARNING},
		{"info", AV_LOG_INFO, TARQ_LOG_NOTICE},
		{"verbose, above FFmpeg's level", AV_LOG_VERBOSE, -2},
		{"debug, above FFmpeg's level", AV_LOG_DEBUG, -2},
	};
	ASSERT_EQ(av_log_get_level(), AV_LOG_INFO) << "FFmpeg's default level";
	for (const auto &c : cases) {
		tarq::log::Capture capture;
		av_log(nullptr, c.ffmpeg, "a message at %s\n", c.name);
		const auto lines = capture.lines();
		if (c.host == -2) {
			EXPECT_EQ(lines_from_ffmpeg(capture), 0u) << c.name;
			continue;
		}
		ASSERT_EQ(lines.size(), 1u) << c.name;
		EXPECT_EQ(lines[0].function, "ffmpeg") << c.name;
		EXPECT_EQ(lines[0].level, c.host) << c.name;
		EXPECT_EQ(lines[0].message, std::string("a message at ") + c.name) << c.name;
	}

	av_log_set_level(AV_LOG_DEBUG);
	tarq::log::Capture capture;
	av_log(nullptr, AV_LOG_DEBUG, "asked for\n");
	av_log_set_level(AV_LOG_INFO);
	const auto lines = capture.lines();
	ASSERT_EQ(lines.size(), 1u) << "debug, once FFmpeg's level lets it through";
	EXPECT_EQ(lines[0].level, TARQ_LOG_DEBUG);
}

TEST(FfmpegLog, ALineWrittenInPiecesIsOneLine)
{
	create_a_decoder();
	tarq::log::Capture capture;
	const std::string tail(3000, 'z'); /* longer than the first pass's buffer */
	av_log(nullptr, AV_LOG_INFO, "first %d, ", 1);
	av_log(nullptr, AV_LOG_WARNING, "second, ");
	av_log(nullptr, AV_LOG_INFO, "%s\n", tail.c_str());
	av_log(nullptr, AV_LOG_INFO, "next line\n");
	const auto lines = capture.lines();
	ASSERT_EQ(lines.size(), 2u);
	EXPECT_EQ(lines[0].message, "first 1, second, " + tail);
	EXPECT_EQ(lines[0].level, TARQ_LOG_WARNING) << "the most severe piece's level";
	EXPECT_EQ(lines[1].message, "next line");
	EXPECT_EQ(lines[1].level, TARQ_LOG_NOTICE);
}

} // namespace
