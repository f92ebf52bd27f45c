/*
 * The Camera device's streams, run by the device runner as the host runs
 * it: each stream opens, fails, pauses and reconnects on its own, and says
 * where it stands to the sink (and so to `camera list` and snapshots). A
 * bad or lost second stream never stops the main one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/camera/camera.h"
#include "host/core/config.h"
#include "host/core/logger.h"
#include "host/core/module.h"
#include "host/devices/device_runner.h"
#include "tarq/frame.h"
#include "tests/support/camera_clips.h"
#include "tests/support/rtsp_server.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {

using namespace std::chrono_literals;
using tarq::pipeline::SinkCounts;
using tarq::pipeline::StreamState;

constexpr auto kBound = 20s;
const char kObjid[] = "cam-1";

class CameraStreams : public testing::Test {
protected:
	void SetUp() override { ASSERT_TRUE(tarq::camera::register_interface()); }
	void TearDown() override
	{
		runner_.reset();
		sink_.reset();
		tarq::camera::unregister_interface();
		tarq::modules::unload_all();
		tarq::config::reset();
	}

	/* Starts one camera with these lines (and sections before it); false when it did not start. */
	bool start(const std::string &lines, const std::string &sections = "")
	{
		const std::string path = clips_.path() + "/tarq.conf";
		std::ofstream(path) << "[general]\nvar_dir = " << clips_.path() << "/var\n"
				    << sections << "[device:" << kObjid << "]\ninterface = Camera\n"
				    << lines;
		std::string error;
		if (!tarq::config::load(path, &error, {{}, {tarq::camera::config_check()}})) {
			ADD_FAILURE() << error;
			return false;
		}
		runner_ = std::make_unique<tarq::DeviceRunner>();
		if (runner_->start_all() != 1) {
			return false;
		}
		sink_ = tarq::camera::sink_of(kObjid);
		return sink_ != nullptr;
	}

	/* Waits until the stream has counted at least n more frames than it has now. */
	bool frames_go_on(int stream, uint64_t n)
	{
		const uint64_t from = sink_->counts(stream).frames;
		return sink_->wait_for(
			stream, [&](const SinkCounts &c) { return c.frames >= from + n; }, kBound);
	}

	bool state_becomes(int stream, StreamState state)
	{
		return tarq::test::eventually([&] { return sink_->state(stream) == state; }, kBound);
	}

	tarq::test::ClipDir clips_;
	std::unique_ptr<tarq::DeviceRunner> runner_;
	std::shared_ptr<tarq::pipeline::FrameSink> sink_;
};

/*
 * A second stream that cannot be opened, or holds no video: stream 1 plays
 * on with no restart, stream 2 says why (once) and keeps trying on its own.
 */
TEST_F(CameraStreams, ABadSecondStreamLeavesTheMainStreamGoing)
{
	const std::string url = clips_.make({"main.mp4", "libx264", 10, 5});
	ASSERT_FALSE(url.empty());
	std::string error;
	const std::string audio_only = clips_.path() + "/tone.m4a";
	ASSERT_TRUE(tarq::test::run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
				    "sine=frequency=440:sample_rate=48000:duration=0.2 -c:a aac '" +
			audio_only + "'",
		audio_only + ".log", &error))
		<< error;
	static const struct {
		const char *name;
		std::string url2;
		StreamState state;
		const char *policy; /* no processor: NONE once it is plain that nothing decodes */
		const char *said;
	} cases[] = {
		{"missing file", "/nonexistent/second.mp4", StreamState::lost, "NONE",
			"stream 2: cannot open"},
		{"audio only", audio_only, StreamState::no_video, "no video", "holds no video stream"},
	};
	for (const auto &c : cases) {
		tarq::log::Capture capture;
		ASSERT_TRUE(start("URL = " + url + "\nLOOP = yes\nONVIF_PROFILE_2 = " + c.url2 + "\n"))
			<< c.name;
		ASSERT_TRUE(state_becomes(TARQ_STREAM_REVIEW, c.state)) << c.name;
		/* Two passes of stream 1 (0.4 s each) span stream 2's second try, 1 s after its first. */
		ASSERT_TRUE(frames_go_on(TARQ_STREAM_FULL, 30)) << c.name;
		EXPECT_EQ(sink_->state(TARQ_STREAM_FULL), StreamState::open) << c.name;
		EXPECT_EQ(runner_->restarts(kObjid), 0u) << c.name << ": stream 1 was restarted";
		EXPECT_EQ(sink_->counts(TARQ_STREAM_REVIEW).frames, 0u) << c.name;
		auto view = tarq::camera::find(kObjid);
		ASSERT_TRUE(view) << c.name;
		EXPECT_EQ(tarq::camera::policy_of(*view, TARQ_STREAM_REVIEW), c.policy) << c.name;
		size_t said = 0;
		for (const auto &line : capture.lines()) {
			said += line.message.find(c.said) != std::string::npos ? 1 : 0;
		}
		if (c.state == StreamState::no_video) {
			EXPECT_EQ(said, 1u) << c.name << ": said once, however often it is tried";
		} else {
			EXPECT_GE(said, 1u) << c.name;
		}
		runner_.reset();
		sink_.reset();
		tarq::config::reset();
	}
}

/*
 * A live second stream whose server goes away: stream 2 is lost while
 * stream 1 plays on without a restart; the server comes back and stream 2
 * reconnects by itself after its pause.
 */
TEST_F(CameraStreams, ALostSecondStreamReconnectsOnItsOwn)
{
	const std::string url = clips_.make({"main.mp4", "libx264", 10, 5});
	ASSERT_FALSE(url.empty());
	auto server = std::make_unique<tarq::test::RtspServer>(clips_.path(), 0);
	const int port = server->port();
	ASSERT_GT(port, 0) << "the RTSP server did not start";
	ASSERT_TRUE(start("URL = " + url +
		"\nLOOP = yes\nRTSP_TIMEOUT = 1\nONVIF_PROFILE_2 = rtsp://127.0.0.1:" + std::to_string(port) +
		"/test\n"));
	ASSERT_TRUE(state_becomes(TARQ_STREAM_REVIEW, StreamState::open));
	ASSERT_TRUE(frames_go_on(TARQ_STREAM_REVIEW, 5));

	ASSERT_TRUE(server->stop());
	ASSERT_TRUE(state_becomes(TARQ_STREAM_REVIEW, StreamState::lost));
	ASSERT_TRUE(frames_go_on(TARQ_STREAM_FULL, 15)) << "stream 1 goes on while stream 2 is lost";
	EXPECT_EQ(sink_->state(TARQ_STREAM_FULL), StreamState::open);

	server = std::make_unique<tarq::test::RtspServer>(clips_.path(), port);
	ASSERT_EQ(server->port(), port) << "the RTSP server did not start again on its port";
	ASSERT_TRUE(state_becomes(TARQ_STREAM_REVIEW, StreamState::open));
	ASSERT_TRUE(frames_go_on(TARQ_STREAM_REVIEW, 5)) << "stream 2 decodes again after its reconnect";
	EXPECT_EQ(runner_->restarts(kObjid), 0u) << "the camera itself never restarted";
	runner_.reset();
	EXPECT_TRUE(server->stop());
}

/*
 * A size change mid-stream (640x360 to 1280x720 on a site; smaller here):
 * every frame says the size of its own picture, so pelcane sees the change
 * and makes its decoder anew ("Frame size changed", at debug level 4).
 */
TEST_F(CameraStreams, FramesCarryTheirSizeThroughAChangeAndPelcaneFollows)
{
	std::string error;
	ASSERT_TRUE(tarq::modules::load(TARQ_BUILD_DIR "/modules/pelcane.so", &error)) << error;
	for (const char *file : {"switch.h264", "switch.ts", "switch.mp4"}) {
		const std::string url = clips_.make_switch(file, "160x120", "320x240", 10, &error);
		ASSERT_FALSE(url.empty()) << file << ": " << error;
		tarq::log::Capture capture;
		std::mutex mutex;
		std::vector<std::pair<int, int>> sizes; /* frame's width, its picture's width */
		ASSERT_TRUE(start("URL = " + url +
				"\nPROCESSORS = Decoder\nVAE_ENGINES = {\"od\":{\"active\":true}}\n",
			"[debug]\nlevel = 4\n"))
			<< file;
		sink_->set_observer([&](tarq_frame *frame) {
			auto *picture = static_cast<const AVFrame *>(
				tarq_frame_get_data(frame, TARQ_FRAMEDATA_DECODED, nullptr));
			if (picture != nullptr) {
				std::lock_guard guard(mutex);
				sizes.emplace_back(tarq_frame_get_width(frame), picture->width);
			}
		});
		ASSERT_TRUE(runner_->wait_for(
			kObjid,
			[](const tarq::DeviceStatus &s) { return s.state == tarq::DeviceState::ended; },
			kBound))
			<< file;
		runner_.reset();
		sink_.reset();
		bool changed = false;
		for (const auto &line : capture.lines()) {
			changed |= line.message.find(
					   "Frame size changed for stream 1 from 160x120 to 320x240") !=
				std::string::npos;
		}
		EXPECT_TRUE(changed) << file << ": pelcane did not see the change";
		std::lock_guard guard(mutex);
		size_t large = 0;
		for (const auto &[frame, picture] : sizes) {
			EXPECT_EQ(frame, picture)
				<< file << ": a frame that says another size than its picture";
			large += picture == 320 ? 1 : 0;
		}
		EXPECT_GE(large, 9u) << file; /* pelcane may still hold the last one at the end */
		tarq::config::reset();
	}
}

} // namespace
