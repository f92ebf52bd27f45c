/*
 * Tests of the camera's libavformat source on clips made for the run with
 * the ffmpeg program: what the packets carry (Annex B with parameter sets at
 * every key frame), timestamps, looping, pacing against deadlines, and stops
 * that cut a wait short. Clips are short (a few tenths of a second) because
 * a file plays at its own rate.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include "host/camera/camera_source.h"
#include "tests/support/camera_clips.h"
#include "tests/support/rtsp_server.h"

namespace {

using namespace std::chrono_literals;
using tarq::camera::Packet;
using tarq::camera::Source;
using tarq::camera::SourceOptions;
using tarq::camera::Stopper;

/* NAL unit types found in an Annex B payload; HEVC types when hevc. */
std::vector<int> nal_types(const AVPacket &p, bool hevc)
{
	std::vector<int> types;
	for (int i = 0; i + 3 < p.size; ++i) {
		if (p.data[i] == 0 && p.data[i + 1] == 0 && p.data[i + 2] == 1) {
			int b = p.data[i + 3];
			types.push_back(hevc ? (b >> 1) & 0x3f : b & 0x1f);
			i += 2;
		}
	}
	return types;
}

/* An MPEG-4 part 2 payload that starts with its video object layer header. */
bool has_vol(const AVPacket &p)
{
	for (int i = 0; i + 3 < p.size; ++i) {
		if (p.data[i] == 0 && p.data[i + 1] == 0 && p.data[i + 2] == 1 && p.data[i + 3] >= 0x20 &&
			p.data[i + 3] <= 0x2f) {
			return true;
		}
	}
	return false;
}

bool has(const std::vector<int> &v, int x)
{
	return std::find(v.begin(), v.end(), x) != v.end();
}

bool starts_with_start_code(const AVPacket &p)
{
	return p.size > 4 && p.data[0] == 0 && p.data[1] == 0 &&
		(p.data[2] == 1 || (p.data[2] == 0 && p.data[3] == 1));
}

class CameraSource : public testing::Test {
protected:
	tarq::test::ClipDir clips_;
};

/* Every packet of a clip, with the time it was handed out. */
struct Read {
	std::vector<Packet> packets;
	std::vector<std::chrono::steady_clock::time_point> at;
	Source::Read last = Source::Read::packet;
	std::string error;
};

Read read_all(Source &source, size_t limit = 10000)
{
	Read r;
	while (r.packets.size() < limit) {
		Packet p;
		r.last = source.next(&p, &r.error);
		if (r.last != Source::Read::packet) {
			break;
		}
		r.at.push_back(std::chrono::steady_clock::now());
		r.packets.push_back(std::move(p));
	}
	return r;
}

TEST_F(CameraSource, ClipsComeOutWithParameterSetsAtEveryKeyFrame)
{
	static const struct {
		const char *name;
		tarq::test::Clip clip;
		AVCodecID codec;
		int sps; /* NAL type that must lead a key frame; 0: MPEG-4's VOL; -1: nothing to check */
	} cases[] = {
		{"H.264 in mp4", {"h264.mp4", "libx264", 10, 5}, AV_CODEC_ID_H264, 7},
		{"H.264 in TS", {"h264.ts", "libx264", 10, 5}, AV_CODEC_ID_H264, 7},
		{"H.264 raw", {"h264.h264", "libx264", 10, 5}, AV_CODEC_ID_H264, 7},
		{"HEVC in mkv", {"hevc.mkv", "libx265", 10, 5}, AV_CODEC_ID_HEVC, 32},
		{"MPEG-4 in avi", {"m4v.avi", "mpeg4", 10, 5}, AV_CODEC_ID_MPEG4, 0},
		{"MPEG-4 in mkv (global header)", {"m4v.mkv", "mpeg4", 10, 5}, AV_CODEC_ID_MPEG4, 0},
		{"MJPEG in mkv", {"mjpeg.mkv", "mjpeg", 10, 1}, AV_CODEC_ID_MJPEG, -1},
	};
	for (const auto &c : cases) {
		std::string path = clips_.make(c.clip);
		ASSERT_FALSE(path.empty()) << c.name;
		Stopper stopper;
		SourceOptions o;
		o.url = path;
		Source source(o, stopper);
		std::string error;
		ASSERT_TRUE(source.open(&error)) << c.name << ": " << error;
		Read r = read_all(source);
		EXPECT_EQ(r.last, Source::Read::end) << c.name << ": " << r.error;
		ASSERT_EQ(r.packets.size(), 10u) << c.name;
		int keys = 0;
		for (size_t i = 0; i < r.packets.size(); ++i) {
			const Packet &p = r.packets[i];
			EXPECT_EQ(p.codec, c.codec) << c.name << " #" << i;
			EXPECT_EQ(p.width, 160) << c.name << " #" << i;
			EXPECT_EQ(p.height, 120) << c.name << " #" << i;
			if (i > 0) {
				EXPECT_GT(p.dts_us, r.packets[i - 1].dts_us) << c.name << " #" << i;
			}
			keys += static_cast<int>(p.key);
			if (c.sps < 0) {
				continue;
			}
			if (c.sps == 0) {
				if (p.key) {
					EXPECT_TRUE(has_vol(*p.packet))
						<< c.name << " #" << i << ": key frame without VOL";
				}
				continue;
			}
			EXPECT_TRUE(starts_with_start_code(*p.packet)) << c.name << " #" << i;
			if (p.key) {
				EXPECT_TRUE(has(nal_types(*p.packet, c.codec == AV_CODEC_ID_HEVC), c.sps))
					<< c.name << " #" << i << ": key frame without parameter sets";
			}
		}
		EXPECT_EQ(keys, 10 / c.clip.gop) << c.name;
		/* 25 fps: 40 ms between frames, whatever the container's clock. */
		EXPECT_EQ(r.packets.back().dts_us - r.packets.front().dts_us, 9 * 40000) << c.name;
	}
}

TEST_F(CameraSource, LoopingShiftsEachPassByTheClipsLength)
{
	std::string path = clips_.make({"loop.mp4", "libx264", 5, 5});
	ASSERT_FALSE(path.empty());
	Stopper stopper;
	SourceOptions o;
	o.url = path;
	o.loop = true;
	Source source(o, stopper);
	std::string error;
	ASSERT_TRUE(source.open(&error)) << error;
	Read r = read_all(source, 15);
	ASSERT_EQ(r.packets.size(), 15u) << r.error;
	EXPECT_EQ(source.pass(), 3);
	for (size_t i = 1; i < r.packets.size(); ++i) {
		EXPECT_GT(r.packets[i].pts_us, r.packets[i - 1].pts_us) << "#" << i;
		EXPECT_GT(r.packets[i].dts_us, r.packets[i - 1].dts_us) << "#" << i;
	}
	for (size_t i = 5; i < r.packets.size(); ++i) {
		EXPECT_EQ(r.packets[i].pts_us - r.packets[i - 5].pts_us, 200000) << "#" << i;
	}
	EXPECT_TRUE(r.packets[5].key);
	EXPECT_TRUE(r.packets[10].key);
}

/* A file plays at its rate: no packet is handed out before its deadline. */
TEST_F(CameraSource, PacketsWaitForTheirDeadlines)
{
	std::string path = clips_.make({"paced.mp4", "libx264", 10, 5});
	ASSERT_FALSE(path.empty());
	Stopper stopper;
	SourceOptions o;
	o.url = path;
	Source source(o, stopper);
	std::string error;
	ASSERT_TRUE(source.open(&error)) << error;
	/* The source's clock starts during the first read, so no earlier than this. */
	const auto before = std::chrono::steady_clock::now();
	Read r = read_all(source);
	ASSERT_EQ(r.packets.size(), 10u) << r.error;
	for (size_t i = 1; i < r.packets.size(); ++i) {
		auto due = std::chrono::microseconds(r.packets[i].dts_us - r.packets[0].dts_us);
		EXPECT_GE(r.at[i] - before, due) << "#" << i << " came early";
	}
}

TEST_F(CameraSource, AStopCutsAWaitShort)
{
	/* One frame a minute: without the stop the second packet would take 60 s. */
	tarq::test::Clip slow{"slow.mp4", "libx264", 3, 1};
	slow.rate = "1/60";
	std::string path = clips_.make(slow);
	ASSERT_FALSE(path.empty());
	Stopper stopper;
	SourceOptions o;
	o.url = path;
	Source source(o, stopper);
	std::string error;
	ASSERT_TRUE(source.open(&error)) << error;
	Packet first;
	ASSERT_EQ(source.next(&first, &error), Source::Read::packet) << error;
	auto second = std::async(std::launch::async, [&] {
		Packet p;
		std::string e;
		return source.next(&p, &e);
	});
	stopper.stop();
	ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
	EXPECT_EQ(second.get(), Source::Read::stopped);
}

/*
 * Live RTSP streams: every packet holds a picture, key frames carry SPS and
 * PPS, whether the server sends them in band, only in the SDP, or in packets
 * of their own; and the first packets, which come without timestamps, get one
 * from their arrival, so timestamps always increase.
 */
TEST_F(CameraSource, RtspPacketsArePicturesWithParameterSetsAndTimestamps)
{
	static const struct {
		const char *name;
		bool in_band;
		bool sliced;
	} cases[] = {
		{"parameter sets in band", true, false},
		{"parameter sets only in the SDP", false, false},
		{"parameter sets in packets of their own", true, true},
	};
	for (const auto &c : cases) {
		tarq::test::RtspServer server(clips_.path(), 0, c.in_band, c.sliced);
		ASSERT_GT(server.port(), 0) << c.name << ": the RTSP server did not start";
		Stopper stopper;
		SourceOptions o;
		o.url = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/test";
		Source source(o, stopper);
		std::string error;
		ASSERT_TRUE(source.open(&error)) << c.name << ": " << error;
		/* 30 frames: past a key frame after the first (one every 25). */
		Read r = read_all(source, 30);
		ASSERT_EQ(r.packets.size(), 30u) << c.name << ": " << r.error;
		int keys = 0;
		for (size_t i = 0; i < r.packets.size(); ++i) {
			const Packet &p = r.packets[i];
			EXPECT_EQ(p.codec, AV_CODEC_ID_H264) << c.name << " #" << i;
			EXPECT_EQ(p.width, 320) << c.name << " #" << i;
			if (i > 0) {
				EXPECT_GT(p.dts_us, r.packets[i - 1].dts_us) << c.name << " #" << i;
			}
			auto types = nal_types(*p.packet, false);
			std::string listed;
			for (int t : types) {
				listed += " " + std::to_string(t);
			}
			EXPECT_TRUE(has(types, 1) || has(types, 5))
				<< c.name << " #" << i << ": no picture; NAL types" << listed << ", pts "
				<< p.pts_us;
			if (p.key) {
				keys++;
				EXPECT_TRUE(has(types, 7) && has(types, 8) && has(types, 5))
					<< c.name << " #" << i << ": key frame without SPS, PPS and IDR";
			}
		}
		EXPECT_GE(keys, 2) << c.name;
		EXPECT_TRUE(server.stop()) << c.name;
		/* The server went away: the next read fails (and does not hang). */
		Packet p;
		Source::Read last = Source::Read::packet;
		for (int i = 0; i < 1000 && last == Source::Read::packet; ++i) {
			last = source.next(&p, &error);
		}
		EXPECT_EQ(last, Source::Read::failed) << c.name << ": " << error;
	}
}

TEST_F(CameraSource, OpenFailuresNameTheUrl)
{
	static const struct {
		const char *name;
		std::string url;
	} cases[] = {
		{"missing file", "/nonexistent/clip.mp4"},
		{"not media", "/etc/hostname"},
		{"nobody listening", "rtsp://127.0.0.1:1/stream"},
	};
	for (const auto &c : cases) {
		Stopper stopper;
		SourceOptions o;
		o.url = c.url;
		o.io_timeout = 2s;
		Source source(o, stopper);
		std::string error;
		EXPECT_FALSE(source.open(&error)) << c.name;
		EXPECT_NE(error.find(c.url), std::string::npos) << c.name << ": " << error;
		Packet p;
		EXPECT_EQ(source.next(&p, &error), Source::Read::failed) << c.name;
	}
}

/* Each packet carries the stream's current size: a change mid-stream shows at its first picture. */
TEST_F(CameraSource, ASizeChangeMidStreamShowsOnEveryPacketAfterIt)
{
	for (const char *file : {"switch.h264", "switch.ts", "switch.mp4"}) {
		std::string error;
		const std::string path = clips_.make_switch(file, "160x120", "320x240", 5, &error);
		ASSERT_FALSE(path.empty()) << file << ": " << error;
		Stopper stopper;
		SourceOptions o;
		o.url = path;
		Source source(o, stopper);
		ASSERT_TRUE(source.open(&error)) << file << ": " << error;
		Read r = read_all(source);
		ASSERT_EQ(r.packets.size(), 10u) << file << ": " << r.error;
		for (size_t i = 0; i < r.packets.size(); ++i) {
			const int width = i < 5 ? 160 : 320;
			EXPECT_EQ(r.packets[i].width, width) << file << " #" << i;
			EXPECT_EQ(r.packets[i].height, width * 3 / 4) << file << " #" << i;
		}
	}
}

/* A TCP port whose backlog takes connections that nobody ever answers. */
class SilentServer {
public:
	SilentServer()
	{
		fd_ = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t size = sizeof a;
		if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), size) == 0 &&
			listen(fd_, 8) == 0 &&
			getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &size) == 0) {
			port_ = ntohs(a.sin_port);
		}
	}
	~SilentServer()
	{
		if (fd_ >= 0) {
			close(fd_);
		}
	}
	SilentServer(const SilentServer &) = delete;
	SilentServer &operator=(const SilentServer &) = delete;
	int port() const { return port_; }

private:
	int fd_ = -1;
	int port_ = 0;
};

/* Every network URL has the I/O time-out, and a server that never answers is named as such. */
TEST_F(CameraSource, AServerThatNeverAnswersIsNamedAsSuchForEveryNetworkUrl)
{
	SilentServer server;
	ASSERT_GT(server.port(), 0);
	const std::string at = "127.0.0.1:" + std::to_string(server.port());
	for (const std::string &url :
		{"rtsp://" + at + "/test", "http://" + at + "/clip.ts", "tcp://" + at}) {
		Stopper stopper;
		SourceOptions o;
		o.url = url;
		o.io_timeout = 300ms;
		Source source(o, stopper);
		/* Bounded: without the time-out an http:// or tcp:// open waits for ever. */
		auto opened = std::async(std::launch::async, [&] {
			std::string error;
			return source.open(&error) ? std::string("opened") : error;
		});
		if (opened.wait_for(20s) != std::future_status::ready) {
			stopper.stop();
			FAIL() << url << ": no time-out";
		}
		EXPECT_EQ(opened.get(), url + ": no answer within 0.3 s");
	}
}

/* A live stream that goes quiet is lost after the time-out, once, and says so. */
TEST_F(CameraSource, AQuietRtspStreamIsLostAfterTheTimeOut)
{
	tarq::test::RtspServer server(clips_.path(), 0);
	ASSERT_GT(server.port(), 0) << "the RTSP server did not start";
	Stopper stopper;
	SourceOptions o;
	o.url = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/test";
	o.io_timeout = 1s;
	Source source(o, stopper);
	std::string error;
	ASSERT_TRUE(source.open(&error)) << error;
	Read r = read_all(source, 5);
	ASSERT_EQ(r.packets.size(), 5u) << r.error;
	server.signal(SIGSTOP);
	const auto frozen = std::chrono::steady_clock::now();
	/* What was in flight still comes; then the read gives up. */
	Read rest = read_all(source, 100);
	const auto lost = std::chrono::steady_clock::now() - frozen;
	server.signal(SIGCONT);
	EXPECT_EQ(rest.last, Source::Read::failed);
	EXPECT_EQ(rest.error, o.url + ": nothing received within 1 s");
	/*
	 * Not a speed but the setting itself: lost after one time-out, not two
	 * (RTSP gives out its last packet when the first one ends, and a read
	 * that then waited a time-out afresh came to 2.0 s).
	 */
	EXPECT_LT(lost, 1800ms);
	EXPECT_TRUE(server.stop());
}

/*
 * A file whose end is cut off or damaged ends its pass where the damage
 * begins and loops like a whole one; what it met is said, once a pass.
 */
TEST_F(CameraSource, ATruncatedFileLoopsLikeAWholeOne)
{
	std::string error;
	const std::string whole = clips_.path() + "/whole.mp4";
	ASSERT_TRUE(tarq::test::run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
				    "testsrc2=size=160x120:rate=25 -frames:v 20 -c:v libx264 -g 5 "
				    "-movflags +faststart '" +
			whole + "'",
		whole + ".log", &error))
		<< error;
	const std::string cut = clips_.path() + "/cut.mp4";
	{
		std::ifstream in(whole, std::ios::binary);
		std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() * 6 / 10);
	}
	Stopper stopper;
	SourceOptions o;
	o.url = cut;
	o.loop = true;
	Source source(o, stopper);
	ASSERT_TRUE(source.open(&error)) << error;
	size_t first_pass = 0;
	Read r;
	std::vector<std::string> damage;
	for (size_t n = 0; n < 100 && source.pass() < 3; ++n) {
		Packet p;
		r.last = source.next(&p, &r.error);
		ASSERT_EQ(r.last, Source::Read::packet) << "#" << n << ": " << r.error;
		if (source.pass() == 1) {
			first_pass++;
		}
		if (std::string d = source.take_damage(); !d.empty()) {
			damage.push_back(d);
		}
	}
	EXPECT_EQ(source.pass(), 3);
	EXPECT_GT(first_pass, 0u);
	EXPECT_LT(first_pass, 20u) << "the cut-off end is not played";
	EXPECT_EQ(damage.size(), 2u) << "each pass that ended early says so";
}

/* A URL without video: opened for its audio when that is asked for, else refused, and said. */
TEST_F(CameraSource, AUrlWithoutVideoIsSaidAsSuch)
{
	std::string error;
	const std::string path = clips_.path() + "/tone.m4a";
	ASSERT_TRUE(tarq::test::run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
				    "sine=frequency=440:sample_rate=48000:duration=0.2 -c:a aac '" +
			path + "'",
		path + ".log", &error))
		<< error;
	for (bool audio : {true, false}) {
		Stopper stopper;
		SourceOptions o;
		o.url = path;
		o.audio = audio;
		Source source(o, stopper);
		EXPECT_EQ(source.open(&error), audio) << "audio " << audio << ": " << error;
		EXPECT_TRUE(source.no_video()) << "audio " << audio;
		if (!audio) {
			EXPECT_EQ(error, path + ": no video stream");
			continue;
		}
		Read r = read_all(source);
		EXPECT_EQ(r.last, Source::Read::end) << r.error;
		ASSERT_FALSE(r.packets.empty());
		EXPECT_TRUE(std::all_of(r.packets.begin(), r.packets.end(),
			[](const Packet &p) { return p.audio; }));
	}
}

/*
 * A live stream whose RTP payloads are damaged still gives packets, and
 * every one it gives is released (LeakSanitizer watches the asan build).
 */
TEST_F(CameraSource, ACorruptRtspStreamGoesOnAndLeavesNothingBehind)
{
	tarq::test::RtspServer server(clips_.path(), 0, true, false, 0.05);
	ASSERT_GT(server.port(), 0) << "the RTSP server did not start";
	Stopper stopper;
	SourceOptions o;
	o.url = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/test";
	o.io_timeout = 2s;
	Source source(o, stopper);
	std::string error;
	ASSERT_TRUE(source.open(&error)) << error;
	Read r = read_all(source, 75);
	EXPECT_EQ(r.packets.size(), 75u) << r.error;
	EXPECT_TRUE(server.stop());
}

} // namespace
