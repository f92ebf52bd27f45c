/*
 * FFmpeg's messages in the host's log: a decoder's complaint about a stream
 * reaches the log capture, each FFmpeg level lands at the host's matching
 * one, what FFmpeg does not write at its level stays out, a line written
 * in pieces is one line, and a message that repeats is written once a second
 * with its count (on a clock of the test's own).
 */
#include "host/media/ffmpeg_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "host/core/logger.h"
#include "host/core/obj2.h"
#include "host/media/frame.h"
#include "tarq/video_decoder.h"

namespace {

using tarq::obj2::Ref;
using namespace std::chrono_literals;

/* The repeat filter's clock, moved by hand; the real one again when it goes. */
class TestClock {
public:
	TestClock()
	{
		tarq::ffmpeg_log::use_clock([this] { return now_; });
	}
	~TestClock() { tarq::ffmpeg_log::use_clock({}); }
	void advance(std::chrono::milliseconds by) { now_ += by; }

private:
	std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now() + 1h;
};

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
	TestClock clock;
	for (const auto &c : cases) {
		clock.advance(2s); /* each case's line is no repeat of the one before */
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
	TestClock clock;
	clock.advance(20s); /* nothing of an earlier test counts as a repeat */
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

/*
 * The same message of the same context is written once a second; the ones
 * held back meanwhile come as one count after that second, with the next
 * line of FFmpeg's or at a flush. Another context, or another message, is
 * not held back by it.
 */
TEST(FfmpegLog, AMessageThatRepeatsIsWrittenOnceASecondWithItsCount)
{
	create_a_decoder();
	TestClock clock;
	clock.advance(20s);
	/* Two contexts, as FFmpeg sees them: a pointer to their (here absent) class. */
	const AVClass *camera_a = nullptr, *camera_b = nullptr;
	auto messages = [](const tarq::log::Capture &capture) {
		std::vector<std::string> out;
		for (const auto &line : capture.lines()) {
			if (line.function == "ffmpeg") {
				out.push_back(line.message);
			}
		}
		return out;
	};
	{
		tarq::log::Capture capture;
		for (int i = 0; i < 40; ++i) {
			av_log(&camera_a, AV_LOG_ERROR, "error while decoding MB %d %d\n", i, i + 1);
			clock.advance(10ms);
		}
		av_log(&camera_b, AV_LOG_ERROR, "error while decoding MB %d %d\n", 7, 8);
		av_log(&camera_a, AV_LOG_ERROR, "another message\n");
		EXPECT_EQ(messages(capture),
			(std::vector<std::string>{"error while decoding MB 0 1",
				"error while decoding MB 7 8", "another message"}))
			<< "within the second, the repeats of camera A's message are held back";

		clock.advance(700ms); /* 1.1 s since the first line */
		av_log(&camera_a, AV_LOG_ERROR, "error while decoding MB %d %d\n", 50, 51);
		const auto after = messages(capture);
		ASSERT_EQ(after.size(), 5u);
		EXPECT_EQ(after[3], "error while decoding MB 39 40 ... repeated 39 times");
		EXPECT_EQ(after[4], "error while decoding MB 50 51") << "a new second: written again";
		EXPECT_EQ(capture.lines().back().level, TARQ_LOG_ERROR);
	}
	{
		tarq::log::Capture capture;
		av_log(&camera_a, AV_LOG_ERROR, "error while decoding MB %d %d\n", 60, 61);
		av_log(&camera_a, AV_LOG_ERROR, "error while decoding MB %d %d\n", 62, 63);
		EXPECT_TRUE(messages(capture).empty()) << "still within the second of MB 50 51";
		tarq::ffmpeg_log::flush();
		EXPECT_EQ(messages(capture),
			(std::vector<std::string>{"error while decoding MB 62 63 ... repeated 2 times"}));
		tarq::ffmpeg_log::flush();
		EXPECT_EQ(messages(capture).size(), 1u) << "a count is written once";
	}
}

} // namespace
