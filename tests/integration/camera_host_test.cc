/*
 * tarq-host itself with pelcane.so and a camera: a clip made for the run,
 * and a live H.264 stream over RTSP from GStreamer's RTSP server
 * (tests/support/rtsp_server.py) that is stopped and started again while the
 * camera reconnects. The host's log file tells what happened; every wait is
 * bounded, and tarq-host must exit 0 on SIGTERM with nothing left over.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/camera_clips.h"
#include "tests/support/rtsp_server.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tarq::test::Child;
using tarq::test::eventually;
using tarq::test::read_file;
using tarq::test::RtspServer;

class CameraHost : public testing::Test {
protected:
	void TearDown() override
	{
		std::error_code ec;
		fs::remove_all(clips_.path() + "/var", ec);
	}

	/* Starts tarq-host with pelcane.so and one camera. */
	std::unique_ptr<Child> start_host(int level, const std::string &camera_lines)
	{
		conf_ = clips_.path() + "/tarq.conf";
		log_ = clips_.path() + "/host.log";
		fs::remove(log_);
		std::ofstream out(conf_);
		out << "[general]\nmodule_dir = " TARQ_BUILD_DIR "/modules\nmodules = pelcane.so\n"
		    << "var_dir = " << clips_.path() << "/var\nlog_file = " << log_ << "\n"
		    << "[debug]\nlevel = " << level << "\n"
		    << "[device:cam-1]\ninterface = Camera\nPROCESSORS = Decoder\n"
		    << camera_lines;
		out.close();
		return std::make_unique<Child>(
			std::vector<std::string>{TARQ_BUILD_DIR "/host/tarq-host", "-c", conf_});
	}

	std::string log() const { return read_file(log_); }
	bool log_has(const std::string &text) const { return log().find(text) != std::string::npos; }
	size_t log_count(const std::string &text) const
	{
		std::string l = log();
		size_t n = 0;
		for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1))
			n++;
		return n;
	}

	/* Checks a clean exit: status 0, the camera destroyed, nothing left over. */
	void expect_clean_exit(Child &host, const char *name)
	{
		ASSERT_TRUE(host.stop()) << name << ": tarq-host did not stop\n" << log();
		ASSERT_TRUE(WIFEXITED(host.status())) << name << "\n" << log();
		EXPECT_EQ(WEXITSTATUS(host.status()), 0) << name << "\n" << log();
		EXPECT_TRUE(log_has("Device cam-1 (Camera): destroyed")) << name << "\n" << log();
		EXPECT_FALSE(log_has("outstanding")) << name << ": leftovers\n" << log();
	}

	tarq::test::ClipDir clips_;
	std::string conf_;
	std::string log_;
};

/* Pictures of stream 1 in the last "Camera cam-1: ..." count line with this lead, or -1. */
long pictures_in(const std::string &log, const std::string &lead)
{
	std::regex line(lead + " [^\\n]*stream 1: ([0-9]+) frames, ([0-9]+) pictures");
	long pictures = -1;
	for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
		pictures = std::stol((*it)[2]);
	return pictures;
}

TEST_F(CameraHost, DecodesAClipThroughPelcane)
{
	/* Two seconds at 25 fps with a key frame a second: KEY_1FPS gives two pictures. */
	std::string url = clips_.make({"clip.mp4", "libx264", 50, 25});
	ASSERT_FALSE(url.empty());
	static const struct {
		const char *name;
		int level;
		std::vector<std::string> shown;
		std::vector<std::string> hidden;
	} cases[] = {
		{"level 4", 4,
			{"vae_active=0, decoder_rate_full=KEY_1FPS, decoder_rate_review=NONE, pool_size=2",
				"Creating decoder for stream 1 H264 (160x120)",
				"[cam-1] Processor attached!"},
			{"(re)Creating"}},
		{"level 1", 1, {"[cam-1] Processor attached!"}, {"vae_active=", "Creating decoder"}},
	};
	for (const auto &c : cases) {
		auto host = start_host(c.level, "URL = " + url + "\n");
		ASSERT_TRUE(host->running()) << c.name;
		ASSERT_TRUE(eventually([&] { return log_has("Camera cam-1: so far"); })) << c.name << "\n"
											 << log();
		expect_clean_exit(*host, c.name);
		for (const auto &text : c.shown)
			EXPECT_TRUE(log_has(text)) << c.name << ": " << text << "\n" << log();
		for (const auto &text : c.hidden)
			EXPECT_FALSE(log_has(text)) << c.name << ": " << text << "\n" << log();
		EXPECT_EQ(pictures_in(log(), "Camera cam-1: in all"), 2) << c.name << "\n" << log();
	}
}

/*
 * A live stream: decoded at FULL (an active engine), the server goes away,
 * the camera says it lost the stream and retries with the runner's growing
 * pause; the server comes back on the same port and the camera reconnects
 * and decodes on. Then the server freezes: the read times out after
 * RTSP_TIMEOUT, and once the server thaws the camera reconnects again.
 */
TEST_F(CameraHost, DecodesALiveRtspStreamAndReconnects)
{
	auto server = std::make_unique<RtspServer>(clips_.path(), 0);
	const int port = server->port();
	ASSERT_GT(port, 0) << "the RTSP server did not start";
	const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/test";
	auto host = start_host(4,
		"URL = " + url +
			"\nRTSP_TIMEOUT = 2\n"
			"VAE_ENGINES = {\"od\":{\"active\":true}}\n");
	ASSERT_TRUE(host->running());
	ASSERT_TRUE(eventually([&] { return log_has("Creating decoder for stream 1 H264"); })) << log();
	ASSERT_TRUE(log_has("decoder_rate_full=FULL")) << log();
	/* Pictures first: a slow machine may take a while from the decoder's creation to its first picture. */
	ASSERT_TRUE(eventually([&] { return log_count("Camera cam-1: stream 1: pictures arriving") >= 1; }))
		<< log();

	ASSERT_TRUE(server->stop());
	ASSERT_TRUE(eventually([&] { return log_has("Camera cam-1: stream 1 lost"); })) << log();
	ASSERT_TRUE(eventually([&] { return log_has("Device cam-1 (Camera): start returned -1"); })) << log();
	const long before = pictures_in(log(), "Camera cam-1: so far");
	EXPECT_GT(before, 0) << log();

	server = std::make_unique<RtspServer>(clips_.path(), port);
	ASSERT_EQ(server->port(), port) << "the RTSP server did not start again on its port";
	ASSERT_TRUE(eventually([&] { return log_has("Camera cam-1: reconnected to " + url); })) << log();
	EXPECT_TRUE(log_has("running again (restart")) << log();
	/* The sink says when pictures arrive after each connection. */
	ASSERT_TRUE(eventually([&] { return log_count("Camera cam-1: stream 1: pictures arriving") >= 2; }))
		<< log();

	/* A frozen server: the read times out, and the camera reconnects once it thaws. */
	server->signal(SIGSTOP);
	ASSERT_TRUE(eventually([&] { return log_count("Camera cam-1: stream 1 lost") >= 2; })) << log();
	EXPECT_TRUE(log_has("nothing received within 2 s; reconnecting")) << log();
	server->signal(SIGCONT);
	ASSERT_TRUE(eventually([&] { return log_count("Camera cam-1: stream 1: pictures arriving") >= 3; }))
		<< log();
	expect_clean_exit(*host, "rtsp");
	const long after = pictures_in(log(), "Camera cam-1: in all");
	EXPECT_GT(after, before) << "no picture after the reconnect\n" << log();
	EXPECT_EQ(log_count("Processor attached!"), 1u) << "the attachment outlives the reconnect";
	server->stop();
}

} // namespace
