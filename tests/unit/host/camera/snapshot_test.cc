/*
 * Tests of snapshots: from an audit entry's request, through the snapshot
 * worker and a camera's sink, to the row that the writer stores; and the
 * schema's upgrade from version 1.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/time.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "host/audit/auditlog.h"
#include "host/camera/camera.h"
#include "host/camera/snapshot.h"
#include "host/core/logger.h"
#include "host/media/frame.h"
#include "host/media/frameprocessor.h"
#include "tarq/auditlog.h"
#include "tarq/config.h"
#include "tarq/frameprocessor.h"

namespace {

namespace audit = tarq::auditlog;
using namespace std::chrono_literals;
constexpr auto kWait = 10s;

tarq_frame *pass(void *, tarq_frame *frame)
{
	return frame;
}

tarq_frameprocessor_interface pass_iface = {
	.name = "SnapshotTestPass",
	.frame_type = TARQ_FRAME_ANY,
	.init =
		[](tarq_frameprocessor *, tarq_category *, const char *, void *, void **impl) {
			*impl = nullptr;
			return 0;
		},
	.process = pass,
	.can_skip = nullptr,
	.destroy = [](void *) { return 0; },
	.attached = nullptr,
	.detached = nullptr,
	.entry = {nullptr},
};

/* A video frame of stream 1 carrying a black 4:2:0 picture of width x height. */
tarq_frame *picture_frame(int width, int height)
{
	tarq::frames::Info info;
	info.codec = TARQ_CODEC_H264;
	info.width = width;
	info.height = height;
	tarq_frame *frame = tarq::frames::create(info, nullptr);
	AVFrame *p = av_frame_alloc();
	p->format = AV_PIX_FMT_YUV420P;
	p->width = width;
	p->height = height;
	av_frame_get_buffer(p, 0);
	for (int plane = 0; plane < 3; ++plane)
		for (int y = 0; y < (plane ? height / 2 : height); ++y)
			memset(p->data[plane] + y * p->linesize[plane], plane ? 128 : 16,
				plane ? width / 2 : width);
	tarq_frame_set_data(frame, TARQ_FRAMEDATA_DECODED, p, 0, nullptr);
	return frame;
}

/* A frame without a picture: the camera's stream 1 went through undecoded. */
tarq_frame *plain_frame()
{
	tarq::frames::Info info;
	info.codec = TARQ_CODEC_H264;
	return tarq::frames::create(info, nullptr);
}

std::vector<unsigned char> read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Snapshots : public ::testing::Test {
protected:
	void SetUp() override
	{
		char templ[] = "/tmp/tarq-snap-XXXXXX";
		ASSERT_NE(mkdtemp(templ), nullptr);
		dir_ = templ;
		ASSERT_EQ(tarq_frameprocessor_interface_register(&pass_iface), 0);
	}
	void TearDown() override
	{
		audit::stop();
		cameras_.clear();
		for (tarq_category *c : categories_)
			tarq_category_destroy(c);
		tarq_frameprocessor_interface_unregister(&pass_iface);
		std::filesystem::remove_all(dir_);
	}

	/* A camera that is created but never runs: the test feeds its sink. */
	tarq::camera::Camera *camera(const char *objid, const char *processors)
	{
		tarq_category *cfg = tarq_category_new(objid, "", -1);
		tarq_variable_append(cfg, tarq_variable_new("URL", "/nonexistent.mp4", ""));
		if (*processors)
			tarq_variable_append(cfg, tarq_variable_new("PROCESSORS", processors, ""));
		categories_.push_back(cfg);
		cameras_.push_back(tarq::camera::Camera::create(cfg, objid));
		return cameras_.back().get();
	}

	void start(audit::SnapshotTaker *taker)
	{
		audit::Options options;
		options.snapshots = taker;
		std::string error;
		ASSERT_TRUE(audit::start(db(), options, &error)) << error;
	}

	std::string db() const { return dir_ + "/audit.db"; }

	std::string dir_;
	std::vector<tarq_category *> categories_;
	std::vector<std::unique_ptr<tarq::camera::Camera>> cameras_;
};

/* Pushes one event, created now, that asks for a snapshot of each device with retry. */
void push_event(const std::vector<std::string> &devices, int retry)
{
	timeval now{};
	gettimeofday(&now, nullptr);
	tarq_auditentry *e = tarq_auditentry_alloc2("sensor-1", TARQ_AUDIT_SOURCE_SENSOR, 81, "ctx", &now);
	for (const auto &d : devices) {
		tarq_auditentry_add_witness(e, d.c_str());
		tarq_auditentry_add_snapshot_w_retry(e, d.c_str(), retry);
	}
	EXPECT_EQ(tarq_auditlog_push(e), 0);
	ao2_cleanup(e);
}

TEST_F(Snapshots, EachRequestEndsWithAPictureOrTheReason)
{
	tarq::log::Capture log_capture;
	tarq::snapshot::WorkerOptions fast;
	fast.retry_interval = 50ms;
	tarq::snapshot::Worker worker(dir_ + "/snapshots", fast);
	camera("cam-decoding", "SnapshotTestPass")->sink()->push(picture_frame(64, 48));
	camera("cam-no-processor", "")->sink()->push(plain_frame());
	tarq::camera::Camera *none = camera("cam-policy-none", "SnapshotTestPass");
	none->sink()->push(plain_frame());
	camera("cam-silent", "SnapshotTestPass");
	start(&worker);

	static const struct {
		const char *device;
		int retry;
		const char *failure; /* nullptr: a picture */
		int tries;           /* the worker's tries of this request */
	} cases[] = {
		{"cam-decoding", 0, nullptr, 1},
		{"no-such-device", 5, "no such camera", 1},
		{"cam-no-processor", 5, "camera not decoding", 1},
		{"cam-policy-none", 5, "camera not decoding", 1},
		{"cam-silent", 0, "no picture in time", 1},
		{"cam-silent", 2, "no picture in time", 3},
	};
	std::uint64_t tries = 0;
	for (const auto &c : cases) {
		push_event({c.device}, c.retry);
		tries += static_cast<std::uint64_t>(c.tries);
		ASSERT_TRUE(worker.wait_for_tries(tries, kWait)) << c.device << " retry " << c.retry;
	}
	audit::stop();
	EXPECT_EQ(worker.counts().tries, tries) << "no more tries than the retries allow";

	audit::Query q;
	q.db_path = db();
	const auto stored = audit::read(q);
	ASSERT_EQ(stored.size(), std::size(cases));
	for (size_t i = 0; i < stored.size(); ++i) {
		const auto &c = cases[i];
		const std::string name = std::string(c.device) + " retry " + std::to_string(c.retry);
		ASSERT_EQ(stored[i].snapshots.size(), 1u) << name;
		const audit::Snapshot &s = stored[i].snapshots[0];
		EXPECT_EQ(stored[i].witnesses, std::vector<std::string>{c.device}) << name;
		if (c.failure) {
			EXPECT_EQ(s.failure, c.failure) << name;
			EXPECT_FALSE(s.picture) << name;
			continue;
		}
		EXPECT_FALSE(s.failure) << name;
		ASSERT_TRUE(s.picture) << name;
		EXPECT_EQ(*s.picture, dir_ + "/snapshots/" + std::to_string(stored[i].id) + "-0.jpg") << name;
		ASSERT_TRUE(s.picture_us) << name;
		const std::int64_t created_us =
			stored[i].created.tv_sec * 1000000LL + stored[i].created.tv_usec;
		EXPECT_LT(std::llabs(*s.picture_us - created_us), 1000000) << name;
		const auto jpeg = read_file(*s.picture);
		tjhandle tj = tjInitDecompress();
		int width = 0, height = 0, sub = 0, space = 0;
		EXPECT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &width, &height, &sub, &space), 0)
			<< name;
		tjDestroy(tj);
		EXPECT_EQ(width, 64) << name;
		EXPECT_EQ(height, 48) << name;
	}
	EXPECT_EQ(log_capture.count("cannot give snapshots"), 2u)
		<< "once for each camera that decodes nothing";
}

TEST_F(Snapshots, APictureThatComesDuringTheRetriesIsTaken)
{
	tarq::snapshot::WorkerOptions fast;
	fast.retry_interval = 50ms;
	tarq::snapshot::Worker worker(dir_ + "/snapshots", fast);
	tarq::camera::Camera *cam = camera("cam-late", "SnapshotTestPass");
	start(&worker);
	push_event({"cam-late"}, 100);
	ASSERT_TRUE(worker.wait_for_tries(2, kWait));
	cam->sink()->push(picture_frame(32, 16));
	ASSERT_TRUE(worker.finish(kWait));
	audit::stop();
	const auto counts = worker.counts();
	EXPECT_EQ(counts.written, 1u);
	EXPECT_LT(counts.tries, 100u) << "it stopped trying once the picture was there";
	audit::Query q;
	q.db_path = db();
	const auto stored = audit::read(q);
	ASSERT_EQ(stored.size(), 1u);
	ASSERT_TRUE(stored[0].snapshots[0].picture);
	EXPECT_TRUE(std::filesystem::exists(*stored[0].snapshots[0].picture));
}

TEST_F(Snapshots, AStopResolvesEveryPendingRequestAndLeavesNoPartialFile)
{
	tarq::snapshot::Worker worker(dir_ + "/snapshots"); // retries a second apart
	camera("cam-a", "SnapshotTestPass")->sink()->push(picture_frame(64, 48));
	camera("cam-silent", "SnapshotTestPass");
	start(&worker);
	constexpr int kEvents = 200;
	for (int i = 0; i < kEvents; ++i)
		push_event({"cam-a", "cam-silent"}, 30);
	audit::stop(); // at once, with retries outstanding
	audit::Query q;
	q.db_path = db();
	const auto stored = audit::read(q);
	ASSERT_EQ(stored.size(), static_cast<size_t>(kEvents)) << "no pushed event is lost";
	size_t pictures = 0;
	for (const auto &e : stored) {
		ASSERT_EQ(e.snapshots.size(), 2u);
		EXPECT_TRUE(e.snapshots[0].picture || e.snapshots[0].failure) << "event " << e.id;
		pictures += e.snapshots[0].picture.has_value();
		EXPECT_EQ(e.snapshots[1].failure, "no picture in time") << "event " << e.id;
	}
	EXPECT_EQ(pictures, static_cast<size_t>(kEvents));
	size_t files = 0;
	for (const auto &f : std::filesystem::directory_iterator(dir_ + "/snapshots")) {
		EXPECT_EQ(f.path().extension(), ".jpg") << f.path();
		++files;
	}
	EXPECT_EQ(files, pictures);
}

TEST_F(Snapshots, AVersionOneDatabaseIsUpgradedInPlace)
{
	sqlite3 *db = nullptr;
	ASSERT_EQ(sqlite3_open(this->db().c_str(), &db), SQLITE_OK);
	const char *v1 =
		"CREATE TABLE events (id INTEGER PRIMARY KEY, objid TEXT NOT NULL, source INTEGER NOT NULL,"
		" type INTEGER NOT NULL, context TEXT NOT NULL, created_us INTEGER NOT NULL);"
		"CREATE TABLE classifiers (event_id INTEGER NOT NULL, position INTEGER NOT NULL, name TEXT NOT "
		"NULL, value TEXT NOT NULL, PRIMARY KEY (event_id, position)) WITHOUT ROWID;"
		"CREATE TABLE witnesses (event_id INTEGER NOT NULL, position INTEGER NOT NULL, device TEXT NOT "
		"NULL, PRIMARY KEY (event_id, position)) WITHOUT ROWID;"
		"CREATE TABLE snapshots (event_id INTEGER NOT NULL, position INTEGER NOT NULL, device TEXT NOT "
		"NULL, retry INTEGER NOT NULL, picture TEXT, PRIMARY KEY (event_id, position)) WITHOUT ROWID;"
		"INSERT INTO events VALUES (1, 'old', 3, 81, 'ctx', 5);"
		"INSERT INTO snapshots VALUES (1, 0, 'cam', 2, NULL);"
		"PRAGMA user_version=1;";
	ASSERT_EQ(sqlite3_exec(db, v1, nullptr, nullptr, nullptr), SQLITE_OK);
	sqlite3_close(db);

	tarq::snapshot::Worker worker(dir_ + "/snapshots");
	start(&worker);
	push_event({"no-such-device"}, 0);
	audit::stop();
	audit::Query q;
	q.db_path = this->db();
	const auto stored = audit::read(q);
	ASSERT_EQ(stored.size(), 2u);
	EXPECT_EQ(stored[0].snapshots[0].device, "cam");
	EXPECT_FALSE(stored[0].snapshots[0].failure) << "old rows keep what they had";
	EXPECT_EQ(stored[1].id, 2);
	EXPECT_EQ(stored[1].snapshots[0].failure, "no such camera");

	ASSERT_EQ(sqlite3_open(this->db().c_str(), &db), SQLITE_OK);
	sqlite3_stmt *s = nullptr;
	ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr), SQLITE_OK);
	ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
	EXPECT_EQ(sqlite3_column_int(s, 0), 2);
	sqlite3_finalize(s);
	sqlite3_close(db);
}

} // namespace
