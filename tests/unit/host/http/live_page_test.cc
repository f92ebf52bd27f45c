/*
 * The live page in a real browser: headless Chromium (driven over its
 * DevTools pipe by live_page_driver.py) opens the page that the host serves,
 * shows the stored events with their snapshots, then the events stored after
 * it loaded, without a reload, every picture loaded; a screenshot is kept in
 * the build tree (live_page.png) to be looked at.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "host/audit/auditlog.h"
#include "host/camera/camera.h"
#include "host/camera/snapshot.h"
#include "host/http/http_server.h"
#include "host/media/frame.h"
#include "tarq/auditlog.h"
#include "tarq/config.h"
#include "tarq/obj2.h"

namespace {

namespace audit = tarq::auditlog;
using namespace std::chrono_literals;

/* A 4:2:0 picture with a gradient and colour bands, so the screenshot shows real pictures. */
tarq_frame *picture_frame(int width, int height)
{
	// Only the description is filled in here: the null payload below leaves the encoded slot
	// empty, so the decoded picture set at the end is all the frame carries.
	tarq::frames::Info info;
	info.codec = TARQ_CODEC_H264;
	info.width = width;
	info.height = height;
	tarq_frame *frame = tarq::frames::create(info, nullptr);
	AVFrame *p = av_frame_alloc();
	// Format, width and height must be set before av_frame_get_buffer, which sizes the planes from
	// them. This format is full range, so samples need not stay within 16 to 235.
	p->format = AV_PIX_FMT_YUVJ420P;
	p->width = width;
	p->height = height;
	av_frame_get_buffer(p, 0);
	// Luma rises from left to right: at width 320 it runs from 40 to 40 + 180 * 319 / 320 = 219.
	// Rows are stepped by linesize, which may be larger than the width through padding.
	for (int y = 0; y < height; ++y) {
		for (int x = 0; x < width; ++x) {
			p->data[0][y * p->linesize[0] + x] = static_cast<uint8_t>(40 + 180 * x / width);
		}
	}
	// The chroma planes have half the width and height. At 320x180 the first goes from 64 at the
	// top to 190 at the bottom, the second from 192 at the left to 65 at the right.
	for (int y = 0; y < height / 2; ++y) {
		for (int x = 0; x < width / 2; ++x) {
			p->data[1][y * p->linesize[1] + x] =
				static_cast<uint8_t>(64 + 128 * y / (height / 2));
			p->data[2][y * p->linesize[2] + x] =
				static_cast<uint8_t>(192 - 128 * x / (width / 2));
		}
	}
	// The frame takes the picture over, so it is not freed here.
	tarq_frame_set_data(frame, TARQ_FRAMEDATA_DECODED, p, 0, nullptr);
	return frame;
}

class LivePage : public ::testing::Test {
protected:
	void SetUp() override
	{
		// mkdtemp writes the chosen name into this array, so it cannot be a string literal.
		char templ[] = "/tmp/tarq-page-XXXXXX";
		ASSERT_NE(mkdtemp(templ), nullptr);
		dir_ = templ;
		cfg_ = tarq_category_new("cam-1", "", -1);
		tarq_variable_append(cfg_, tarq_variable_new("URL", "/nonexistent.mp4", ""));
		camera_ = tarq::camera::Camera::create(cfg_, "cam-1");
		ASSERT_TRUE(camera_);
		camera_->sink()->push(picture_frame(320, 180));
		worker_ = std::make_unique<tarq::snapshot::Worker>(dir_ + "/snapshots");
		audit::Options options;
		// The audit log gets a bare pointer; the fixture keeps ownership, so the worker has to
		// outlive the log.
		options.snapshots = worker_.get();
		std::string error;
		ASSERT_TRUE(audit::start(dir_ + "/audit.db", options, &error)) << error;
	}
	void TearDown() override
	{
		// Taken down in reverse order of use: the server first, then the log before the worker it
		// points to, and the directory last, once nothing uses its files.
		server_.reset();
		audit::stop();
		worker_.reset();
		camera_.reset();
		tarq_category_destroy(cfg_);
		std::filesystem::remove_all(dir_);
	}

	/* One event of a track, with a snapshot of cam-1. */
	void store(const char *ctx, const char *target, double lat, double lng)
	{
		timeval created{};
		gettimeofday(&created, nullptr);
		tarq_auditentry *e =
			tarq_auditentry_alloc2("fibre-1", TARQ_AUDIT_SOURCE_SENSOR, 81, ctx, &created);
		tarq_auditentry_add_classifier2(e, "GEO-lat", "{\"value\":\"%.6f\"}", lat);
		tarq_auditentry_add_classifier2(e, "GEO-lng", "{\"value\":\"%.6f\"}", lng);
		tarq_auditentry_add_classifier2(e, "GEO-Sintela-class", "{\"value\":\"%s\"}", "vehicle");
		tarq_auditentry_add_classifier2(e, "GEO-Sintela-id", "{\"value\":\"%s\"}", target);
		tarq_auditentry_add_witness(e, "cam-1");
		tarq_auditentry_add_snapshot_w_retry(e, "cam-1", 3);
		// The result is kept so that our reference is dropped before the assertion, which would
		// leave the function early on failure.
		const int pushed = tarq_auditlog_push(e);
		ao2_ref(e, -1);
		ASSERT_EQ(pushed, 0);
	}

	std::string dir_;
	tarq_category *cfg_ = nullptr;
	std::unique_ptr<tarq::camera::Camera> camera_;
	std::unique_ptr<tarq::snapshot::Worker> worker_;
	std::unique_ptr<tarq::http::Server> server_;
};

std::string read_line(FILE *from)
{
	// End of output or a read error gives an empty string, so a driver that dies early fails the
	// comparisons.
	char buf[512] = "";
	if (!fgets(buf, sizeof buf, from)) {
		return "";
	}
	std::string line(buf);
	while (!line.empty() && line.back() == '\n') {
		line.pop_back();
	}
	return line;
}

TEST_F(LivePage, ShowsNewEventsWithoutAReloadAndEveryPictureLoads)
{
	store("9f1c2a40-track-a", "t-1", 51.5000, -0.1200);
	store("9f1c2a40-track-a", "t-1", 51.5004, -0.1195);
	store("4be7d913-track-b", "t-2", 51.5010, -0.1230);
	ASSERT_TRUE(audit::flush(10s));

	tarq::http::Settings settings;
	// Port 0 lets the system pick a free port; url() gives the driver the address to open.
	settings.listen = "127.0.0.1:0";
	settings.snapshot_dir = dir_ + "/snapshots";
	settings.live_poll = 50ms;
	std::string error;
	server_ = tarq::http::Server::start(settings, &error);
	ASSERT_TRUE(server_) << error;

	const std::string screenshot = TARQ_BUILD_DIR "/live_page.png";
	const std::string cmd = "/usr/bin/python3 " TARQ_SOURCE_DIR
				"/tests/unit/host/http/live_page_driver.py '" +
		server_->url() + "' 3 6 7 '" + screenshot + "'";
	FILE *driver = popen(cmd.c_str(), "r");
	ASSERT_TRUE(driver);
	const std::string loaded = read_line(driver);
	EXPECT_EQ(loaded, "loaded");
	// The other three events wait for the driver's word, so they can reach the page only as
	// updates. Without it none is stored, but the driver is still read and reaped below.
	if (loaded == "loaded") {
		store("9f1c2a40-track-a", "t-1", 51.5009, -0.1188);
		store("4be7d913-track-b", "t-2", 51.5006, -0.1240);
		store("4be7d913-track-b", "t-2", 51.5001, -0.1251);
	}
	const std::string result = read_line(driver);
	const int status = pclose(driver);
	/* Six events, the six snapshots and the camera's latest picture. */
	EXPECT_EQ(result.rfind("ok events=6 pictures=7/7", 0), 0u) << result;
	EXPECT_EQ(status, 0) << result;
}

} // namespace
