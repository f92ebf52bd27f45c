/*
 * Tests of snapshots: from an audit entry's request, through the snapshot
 * worker and a camera's sink, to the row that the writer stores; and the
 * schema's upgrade from version 1.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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
#include "host/media/snapshot_jpeg.h"
#include "tarq/auditlog.h"
#include "tarq/config.h"
#include "tarq/frameprocessor.h"
#include "tests/support/small_disk.h"

namespace {

namespace audit = tarq::auditlog;
using namespace std::chrono_literals;
// Drives the snapshot path without a live video source: a test pushes made-up frames into a
// camera's sink, starts the audit log with a worker as its snapshot taker, pushes events that name
// devices, then compares the rows read back with the files on disk. Waits go by the worker's
// counters instead of sleeps, and kWait bounds them. The log is stopped before rows are read, so
// that pending requests are resolved and stored. The worker is handed over by pointer, so it has
// to outlive the running log. The fixture's temporary directory holds the database and the
// pictures, and goes at teardown.
constexpr auto kWait = 10s;

// Gives the same frame back, so attaching it changes no picture; what counts for these tests is
// that the camera has a processor at all.
tarq_frame *pass(void *, tarq_frame *frame)
{
	return frame;
}

// Registered by the fixture under this name, which camera() then writes into PROCESSORS. It keeps
// no state, so init stores a null pointer.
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
	// Format and size have to be set before av_frame_get_buffer(), which works out the planes from
	// them.
	p->format = AV_PIX_FMT_YUV420P;
	p->width = width;
	p->height = height;
	av_frame_get_buffer(p, 0);
	// Plane 0 is brightness at full size, planes 1 and 2 are colour at half the width and height:
	// 64x48 gives 64x48, then 32x24 twice. 16 and 128 are black in limited range. Rows are stepped
	// by linesize, which may be wider than the picture.
	for (int plane = 0; plane < 3; ++plane)
		for (int y = 0; y < (plane ? height / 2 : height); ++y)
			memset(p->data[plane] + y * p->linesize[plane], plane ? 128 : 16,
				plane ? width / 2 : width);
	tarq_frame_set_data(frame, TARQ_FRAMEDATA_DECODED, p, 0, nullptr);
	return frame;
}

/* A video frame of stream 1 whose 4:2:0 picture is noise, which a JPEG does not make much smaller. */
tarq_frame *noise_frame(int width, int height, unsigned seed)
{
	// The black picture supplies the buffer and its layout; every sample is then overwritten in
	// place.
	tarq_frame *frame = picture_frame(width, height);
	auto *p = static_cast<AVFrame *>(tarq_frame_get_data(frame, TARQ_FRAMEDATA_DECODED, nullptr));
	// Unsigned arithmetic wraps, so any seed is valid, and equal seeds give equal pictures. Seed 0
	// starts x at 1.
	unsigned x = seed * 2654435761u + 1;
	for (int plane = 0; plane < 3; ++plane) {
		for (int y = 0; y < (plane ? height / 2 : height); ++y) {
			for (int i = 0; i < (plane ? width / 2 : width); ++i) {
				// The top byte is used because the low bits of such a generator repeat in short
				// cycles. With seed 0 the first x is 1103527590, which gives the sample 65.
				x = x * 1103515245u + 12345u;
				p->data[plane][y * p->linesize[plane] + i] =
					static_cast<std::uint8_t>(x >> 24);
			}
		}
	}
	return frame;
}

/* A frame without a picture: the camera's stream 1 went through undecoded. */
tarq_frame *plain_frame()
{
	// No decoded data is attached, and that lack is what makes the worker answer "camera not
	// decoding", even for a camera that has a processor.
	tarq::frames::Info info;
	info.codec = TARQ_CODEC_H264;
	return tarq::frames::create(info, nullptr);
}

// A file that cannot be opened gives an empty vector, not an error, so callers must check the
// bytes they get.
std::vector<unsigned char> read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Owns what a test's cameras need: the configuration categories, the cameras made from them and
// the registered processor. Workers belong to the tests themselves.
class Snapshots : public ::testing::Test {
protected:
	void SetUp() override
	{
		// mkdtemp() writes the final name into this array, so it cannot be a string literal.
		char templ[] = "/tmp/tarq-snap-XXXXXX";
		ASSERT_NE(mkdtemp(templ), nullptr);
		dir_ = templ;
		ASSERT_EQ(tarq_frameprocessor_interface_register(&pass_iface), 0);
	}
	void TearDown() override
	{
		// The order counts: the log stops first so that nothing asks a camera for a picture, then
		// the cameras go, then the categories they were created from, and last the processor
		// interface they name. A test that stopped the log itself gets a second stop here.
		audit::stop();
		cameras_.clear();
		for (tarq_category *c : categories_)
			tarq_category_destroy(c);
		tarq_frameprocessor_interface_unregister(&pass_iface);
		std::filesystem::remove_all(dir_);
	}

	/* A camera that is created but never runs (unless the test runs it): the test feeds its sink. */
	tarq::camera::Camera *camera(const char *objid, const char *processors)
	{
		tarq_category *cfg = tarq_category_new(objid, "", -1);
		// The file does not exist, so a test that does run the camera gets a failure to open it.
		tarq_variable_append(cfg, tarq_variable_new("URL", (dir_ + "/nonexistent.mp4").c_str(), ""));
		// An empty string leaves PROCESSORS out altogether, which makes a camera without a
		// processor.
		if (*processors)
			tarq_variable_append(cfg, tarq_variable_new("PROCESSORS", processors, ""));
		categories_.push_back(cfg);
		cameras_.push_back(tarq::camera::Camera::create(cfg, objid));
		// The pointer stays valid when later cameras make the vector grow, since only the
		// unique_ptr moves and not the camera. TearDown() ends its life.
		return cameras_.back().get();
	}

	// The taker is not owned and must live until audit::stop(). A failed assertion in here leaves
	// this helper, not the test that called it.
	void start(audit::SnapshotTaker *taker)
	{
		audit::Options options;
		options.snapshots = taker;
		std::string error;
		ASSERT_TRUE(audit::start(db(), options, &error)) << error;
	}

	std::string db() const { return dir_ + "/audit.db"; }

	std::vector<audit::Entry> stored() const
	{
		// Only the path is set, so the query names no filter. The tests index the result in the
		// order of their pushes.
		audit::Query q;
		q.db_path = db();
		return audit::read(q);
	}

	std::string dir_;
	std::vector<tarq_category *> categories_;
	std::vector<std::unique_ptr<tarq::camera::Camera>> cameras_;
};

/* Pushes one event, created now (plus ahead), that asks for a snapshot of each device with retry. */
void push_event(const std::vector<std::string> &devices, int retry, std::chrono::milliseconds ahead = {})
{
	timeval now{};
	gettimeofday(&now, nullptr);
	// The sum is made in microseconds and split again so that tv_usec stays below a million:
	// 900000 us plus 1500 ms is 2400000 us, which carries 2 s and leaves 400000.
	const std::int64_t us = now.tv_sec * 1000000LL + now.tv_usec + ahead.count() * 1000;
	now.tv_sec = us / 1000000;
	now.tv_usec = us % 1000000;
	tarq_auditentry *e = tarq_auditentry_alloc2("sensor-1", TARQ_AUDIT_SOURCE_SENSOR, 81, "ctx", &now);
	// A device's place in the list becomes the index of its snapshot in the stored entry. An empty
	// list gives an event that asks for no picture.
	for (const auto &d : devices) {
		tarq_auditentry_add_witness(e, d.c_str());
		tarq_auditentry_add_snapshot_w_retry(e, d.c_str(), retry);
	}
	EXPECT_EQ(tarq_auditlog_push(e), 0);
	// Drops this function's reference; retries may still be running, so from here the log lives on
	// its own.
	ao2_cleanup(e);
}

// Sends one request at a time and waits for its tries before the next, so that row i belongs to
// case i and a wrong number of tries shows at its own case.
TEST_F(Snapshots, EachRequestEndsWithAPictureOrTheReason)
{
	tarq::log::Capture log_capture;
	tarq::snapshot::WorkerOptions fast;
	// Short, so that the case with two retries is over after about a tenth of a second.
	fast.retry_interval = 50ms;
	tarq::snapshot::Worker worker(dir_ + "/snapshots", fast);
	// The picture is pushed before the log starts: the camera keeps its latest one, and the
	// request finds it later.
	camera("cam-decoding", "SnapshotTestPass")->sink()->push(picture_frame(64, 48));
	camera("cam-no-processor", "")->sink()->push(plain_frame());
	// This one has a processor, but its frame arrives undecoded; the answer must be the same as
	// for a camera with no processor.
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
	// Running total over the cases: 1, 2, 3, 4, 5, 8. A retry count of 2 allows three tries, while
	// a reason that waiting cannot change ends the request at its first try in spite of 5 retries.
	std::uint64_t tries = 0;
	for (const auto &c : cases) {
		push_event({c.device}, c.retry);
		tries += static_cast<std::uint64_t>(c.tries);
		ASSERT_TRUE(worker.wait_for_tries(tries, kWait)) << c.device << " retry " << c.retry;
	}
	audit::stop();
	// Checked again after the stop, since a surplus try could come after the last wait returned.
	EXPECT_EQ(worker.counts().tries, tries) << "no more tries than the retries allow";

	audit::Query q;
	q.db_path = db();
	const auto stored = audit::read(q);
	// Asserted, not just expected, because the loop below indexes the cases by row.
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
		// The name is the event's id and the request's position in it, so the first event's
		// picture is 1-0.jpg.
		EXPECT_EQ(*s.picture, dir_ + "/snapshots/" + std::to_string(stored[i].id) + "-0.jpg") << name;
		ASSERT_TRUE(s.picture_us) << name;
		const std::int64_t created_us =
			stored[i].created.tv_sec * 1000000LL + stored[i].created.tv_usec;
		// The picture came a moment before its event, so the two times must lie within a second of
		// each other, whichever is first.
		EXPECT_LT(std::llabs(*s.picture_us - created_us), 1000000) << name;
		const auto jpeg = read_file(*s.picture);
		tjhandle tj = tjInitDecompress();
		int width = 0, height = 0, sub = 0, space = 0;
		// The header alone gives the size, so nothing is decompressed; it also proves that the
		// file is a JPEG.
		EXPECT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &width, &height, &sub, &space), 0)
			<< name;
		tjDestroy(tj);
		EXPECT_EQ(width, 64) << name;
		EXPECT_EQ(height, 48) << name;
	}
	EXPECT_EQ(log_capture.count("cannot give snapshots"), 2u)
		<< "once for each camera that decodes nothing";
}

// A request made before there is a picture must pick it up on a later try and then end.
TEST_F(Snapshots, APictureThatComesDuringTheRetriesIsTaken)
{
	tarq::snapshot::WorkerOptions fast;
	fast.retry_interval = 50ms;
	tarq::snapshot::Worker worker(dir_ + "/snapshots", fast);
	tarq::camera::Camera *cam = camera("cam-late", "SnapshotTestPass");
	start(&worker);
	// 100 retries at 50 ms take about 5 s, less than kWait, so if the picture were missed the
	// request would still end and the counts would show it.
	push_event({"cam-late"}, 100);
	// Two tries without a picture have to pass first, which proves that a retry found it and not
	// the first try.
	ASSERT_TRUE(worker.wait_for_tries(2, kWait));
	cam->sink()->push(picture_frame(32, 16));
	// Waits until no request is pending, so that the stop has nothing left to cut short.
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
	// With 30 retries a second apart, a silent camera's request would last half a minute, so it is
	// the stop that has to resolve it.
	tarq::snapshot::Worker worker(dir_ + "/snapshots"); // retries a second apart
	camera("cam-a", "SnapshotTestPass")->sink()->push(picture_frame(64, 48));
	camera("cam-silent", "SnapshotTestPass");
	start(&worker);
	constexpr int kEvents = 200;
	for (int i = 0; i < kEvents; ++i)
		push_event({"cam-a", "cam-silent"}, 30);
	// Nothing is awaited between the last push and this call, so requests may still be queued
	// without a first try.
	audit::stop(); // at once, with retries outstanding
	audit::Query q;
	q.db_path = db();
	const auto stored = audit::read(q);
	ASSERT_EQ(stored.size(), static_cast<size_t>(kEvents)) << "no pushed event is lost";
	size_t pictures = 0;
	for (const auto &e : stored) {
		ASSERT_EQ(e.snapshots.size(), 2u);
		EXPECT_TRUE(e.snapshots[0].picture || e.snapshots[0].failure) << "event " << e.id;
		// has_value() adds 0 or 1, which counts the events that got a picture.
		pictures += e.snapshots[0].picture.has_value();
		EXPECT_EQ(e.snapshots[1].failure, "no picture in time") << "event " << e.id;
	}
	// Stricter than the check in the loop: cam-a had its picture before the first event, so a stop
	// is no excuse for a failure.
	EXPECT_EQ(pictures, static_cast<size_t>(kEvents));
	size_t files = 0;
	// A half-written file under a temporary name would show by its extension, and a picture that
	// no row names would show in the count.
	for (const auto &f : std::filesystem::directory_iterator(dir_ + "/snapshots")) {
		EXPECT_EQ(f.path().extension(), ".jpg") << f.path();
		++files;
	}
	EXPECT_EQ(files, pictures);
}

/* A picture is taken only while it tells of the event's moment; else the row says why. */
TEST_F(Snapshots, AStalePictureOrALostCameraIsNeverTaken)
{
	tarq::snapshot::Worker worker(dir_ + "/snapshots");
	// Taken before any picture is pushed, so the time since then is an upper bound for how much
	// the pictures aged during the test.
	const auto began = std::chrono::steady_clock::now();
	camera("cam-fresh", "SnapshotTestPass")->sink()->push(picture_frame(64, 48));
	camera("cam-old", "SnapshotTestPass")->sink()->push(picture_frame(64, 48));
	tarq::camera::Camera *lost = camera("cam-lost", "SnapshotTestPass");
	lost->sink()->push(picture_frame(64, 48));
	// The picture is still fresh; the lost state alone must be enough to refuse it.
	lost->sink()->set_state(TARQ_STREAM_FULL, tarq::pipeline::StreamState::lost);
	/* Its file is missing: the camera's run cannot open it. */
	tarq::camera::Camera *missing = camera("cam-missing", "SnapshotTestPass");
	// The failed run leaves the camera lost, which sets it apart from cam-not-started, whose
	// silence is reported as no picture in time.
	EXPECT_EQ(missing->run(), -1);
	camera("cam-not-started", "SnapshotTestPass");
	start(&worker);

	static const struct {
		const char *device;
		int ahead_ms;        /* the event's time after the picture's */
		const char *failure; /* nullptr: a picture; ending in '(': the age follows */
	} cases[] = {
		{"cam-fresh", 1500, nullptr},
		{"cam-old", 3000, "picture too old ("},
		{"cam-lost", 0, "camera lost"},
		{"cam-missing", 0, "camera lost"},
		{"cam-not-started", 0, "no picture in time"},
	};
	std::uint64_t tries = 0;
	for (const auto &c : cases) {
		// Dating the event ahead makes the picture old without sleeping: at 3000 ms it is 3 s
		// older than the event. With no retries each case is exactly one try.
		push_event({c.device}, 0, std::chrono::milliseconds(c.ahead_ms));
		ASSERT_TRUE(worker.wait_for_tries(++tries, kWait)) << c.device;
	}
	audit::stop();
	const auto rows = stored();
	ASSERT_EQ(rows.size(), std::size(cases));
	for (size_t i = 0; i < rows.size(); ++i) {
		// at() throws on a row without snapshots, so the test fails there and reads nothing out of
		// bounds.
		const audit::Snapshot &s = rows[i].snapshots.at(0);
		if (cases[i].failure == nullptr) {
			EXPECT_TRUE(s.picture) << cases[i].device << ": " << s.failure.value_or("");
			continue;
		}
		EXPECT_FALSE(s.picture) << cases[i].device;
		const std::string failure = s.failure.value_or("");
		// A failure that ends in an open bracket is a prefix; what follows depends on timing and
		// is parsed below.
		if (std::string(cases[i].failure).back() != '(') {
			EXPECT_EQ(failure, cases[i].failure) << cases[i].device;
			continue;
		}
		/* The age, rounded to tenths: 3 s ahead, plus what the test took since the picture came. */
		double age = 0;
		char unit[8] = {};
		// "picture too old (3.0 s)" gives the age 3.0 and the unit "s". The unit takes at most 7
		// characters, which leaves room for the ending null in unit[8].
		if (std::sscanf(failure.c_str(), "picture too old (%lf %7[^)])", &age, unit) != 2) {
			ADD_FAILURE() << cases[i].device << ": " << failure;
			continue;
		}
		EXPECT_EQ(std::string(unit), "s") << failure;
		EXPECT_GE(age, 3.0) << failure;
		// Rounding to tenths can add up to 0.05: a true age of 3.06 s prints as 3.1, within 3.05 +
		// 0.06.
		EXPECT_LE(age,
			3.05 +
				std::chrono::duration<double>(std::chrono::steady_clock::now() - began)
					.count())
			<< failure;
	}
}

/* One JPEG per picture: the next events that take it get a link to its file. */
TEST_F(Snapshots, EventsOnOnePictureShareOneEncoding)
{
	tarq::snapshot::Worker worker(dir_ + "/snapshots");
	tarq::camera::Camera *cam = camera("cam-a", "SnapshotTestPass");
	// Noise with different seeds, because two black pictures would encode to the same bytes and a
	// mix-up could not be seen.
	cam->sink()->push(noise_frame(64, 48, 1));
	start(&worker);
	for (int i = 0; i < 4; ++i) {
		push_event({"cam-a"}, 0);
	}
	// All four events must have taken the first picture before the second is pushed, or a late one
	// would take the new picture.
	ASSERT_TRUE(worker.wait_for_tries(4, kWait));
	cam->sink()->push(noise_frame(64, 48, 2));
	push_event({"cam-a"}, 0);
	ASSERT_TRUE(worker.wait_for_tries(5, kWait));
	audit::stop();
	EXPECT_EQ(worker.counts().encoded, 2u) << "one encoding per picture";
	// An event that gets a link counts as written too, hence five written from two encodings.
	EXPECT_EQ(worker.counts().written, 5u);
	const auto rows = stored();
	ASSERT_EQ(rows.size(), 5u);
	std::vector<std::vector<unsigned char>> jpegs;
	for (const auto &e : rows) {
		ASSERT_TRUE(e.snapshots.at(0).picture) << "event " << e.id;
		jpegs.push_back(read_file(*e.snapshots[0].picture));
		EXPECT_FALSE(jpegs.back().empty()) << "event " << e.id;
	}
	for (int i = 1; i < 4; ++i) {
		EXPECT_EQ(jpegs[static_cast<size_t>(i)], jpegs[0])
			<< "event " << rows[static_cast<size_t>(i)].id;
		// Equal bytes would also hold for copies; this checks that both names lead to one file.
		EXPECT_TRUE(std::filesystem::equivalent(*rows[static_cast<size_t>(i)].snapshots[0].picture,
			*rows[0].snapshots[0].picture));
	}
	EXPECT_NE(jpegs[4], jpegs[0]) << "a new picture, a new file";
	// Five names but two files, so the sum has two terms.
	EXPECT_EQ(worker.kept_bytes(), jpegs[0].size() + jpegs[4].size()) << "a shared file counts once";
}

/* Snapshots stop while the filesystem's free space is under the reserve; the row says so. */
TEST_F(Snapshots, NoPictureIsWrittenUnderTheReserve)
{
	// 2^62 bytes is more than any disk here has free, and a 100 percent reserve is met only by a
	// filesystem with nothing on it.
	static const struct {
		const char *name;
		std::uint64_t bytes;
		double percent;
		bool written;
	} cases[] = {
		{"a reserve in bytes above the free space", std::uint64_t{1} << 62, 0, false},
		{"a percentage above it", 0, 100, false},
		{"no reserve", 0, 0, true},
	};
	tarq::camera::Camera *cam = camera("cam-a", "SnapshotTestPass");
	cam->sink()->push(picture_frame(64, 48));
	// The three passes share one database, so the number of rows and the newest id are both 1,
	// then 2, then 3.
	std::int64_t id = 0;
	for (const auto &c : cases) {
		// New in each pass, so the count below covers the messages of this case alone.
		tarq::log::Capture log_capture;
		tarq::snapshot::WorkerOptions options;
		options.min_free_bytes = c.bytes;
		options.min_free_percent = c.percent;
		tarq::snapshot::Worker worker(dir_ + "/snapshots", options);
		start(&worker);
		push_event({"cam-a"}, 0);
		ASSERT_TRUE(worker.wait_for_tries(1, kWait)) << c.name;
		// Must come before the end of the pass, where the worker is destroyed.
		audit::stop();
		const auto rows = stored();
		ASSERT_EQ(rows.size(), static_cast<size_t>(++id)) << c.name;
		const audit::Snapshot &s = rows.back().snapshots.at(0);
		const std::string file = dir_ + "/snapshots/" + std::to_string(id) + "-0.jpg";
		EXPECT_EQ(log_capture.count("is under the reserve"), c.written ? 0u : 1u) << c.name;
		if (c.written) {
			EXPECT_EQ(s.picture, file) << c.name;
			EXPECT_TRUE(std::filesystem::exists(file)) << c.name;
		} else {
			EXPECT_EQ(s.failure, "no room: free space under the reserve") << c.name;
			EXPECT_FALSE(std::filesystem::exists(file)) << c.name;
		}
	}
}

/* The oldest files go first, beyond max_bytes or keep; their rows say so and name no file. */
TEST_F(Snapshots, RetentionRemovesTheOldestAndMarksTheirRows)
{
	// Learns the size of the JPEG from the picture with seed 0; the events below use the same
	// picture, so the limit can be set in whole files.
	std::vector<unsigned char> one;
	{
		tarq::snapshot::JpegEncoder encoder;
		tarq_frame *f = noise_frame(64, 48, 0);
		std::string error;
		ASSERT_TRUE(encoder.encode(static_cast<const AVFrame *>(
						   tarq_frame_get_data(f, TARQ_FRAMEDATA_DECODED, nullptr)),
			&one, &error));
		ao2_ref(f, -1);
	}
	tarq::snapshot::WorkerOptions options;
	options.retention_interval = 20ms;
	// For a file of 4000 bytes the limit is 10000: two take 8000 and fit, three take 12000 and do
	// not.
	options.max_bytes = one.size() * 5 / 2; /* two files of that size, not three */
	tarq::camera::Camera *cam = camera("cam-a", "SnapshotTestPass");
	{
		tarq::snapshot::Worker worker(dir_ + "/snapshots", options);
		start(&worker);
		for (int i = 0; i < 5; ++i) {
			cam->sink()->push(noise_frame(64, 48, 0)); /* the same size, one new picture each */
			push_event({"cam-a"}, 0);
			ASSERT_TRUE(worker.wait_for_tries(static_cast<std::uint64_t>(i + 1), kWait));
		}
		// Of five files two fit, so numbers 1 to 3 go. Removal runs on its own interval, so it is
		// awaited separately from the tries.
		ASSERT_TRUE(worker.wait_for_removed(3, kWait));
		EXPECT_LE(worker.kept_bytes(), options.max_bytes);
		audit::stop();
	}
	/* What is older than keep goes at the next start. */
	const std::string newest = dir_ + "/snapshots/5-0.jpg";
	// Age goes by the file's modification time, so setting it back 31 days puts it past the 30
	// days of keep. File 4 is left as it is and must survive, although its event is older.
	std::filesystem::last_write_time(newest,
		std::filesystem::last_write_time(newest) - std::chrono::hours(24 * 31));
	options.keep = std::chrono::hours(24 * 30);
	{
		tarq::snapshot::Worker worker(dir_ + "/snapshots", options);
		start(&worker);
		// A new worker counts from zero, hence 1 and not 4. The file was written by the worker
		// before it, so it has to be found on disk.
		ASSERT_TRUE(worker.wait_for_removed(1, kWait));
		audit::stop();
	}
	const auto rows = stored();
	ASSERT_EQ(rows.size(), 5u);
	for (const auto &e : rows) {
		const audit::Snapshot &s = e.snapshots.at(0);
		// 1 to 3 went by size and 5 by age, which leaves 4.
		const bool kept = e.id == 4;
		EXPECT_EQ(s.picture.has_value(), kept) << "event " << e.id;
		EXPECT_EQ(std::filesystem::exists(dir_ + "/snapshots/" + std::to_string(e.id) + "-0.jpg"),
			kept)
			<< "event " << e.id;
		if (!kept) {
			EXPECT_EQ(s.failure, "picture removed by retention") << "event " << e.id;
		}
	}
}

/* Stops the audit log when it goes, so that a failed assertion never leaves it with a worker that is gone. */
struct StopsTheLog {
	~StopsTheLog() { audit::stop(); }
};

/* Sensor events come first: a busy camera on a small var dir takes no room that the audit log needs. */
TEST_F(Snapshots, OnASmallDiskEveryEventIsStoredAcrossAStopAndAStart)
{
	tarq::test::SmallDisk disk(dir_ + "/var", "2m");
	// Where the small filesystem cannot be mounted the test is skipped, since a large disk would
	// never reach the reserve.
	if (!disk.mounted()) {
		GTEST_SKIP() << disk.why();
	}
	const std::string var = dir_ + "/var";
	tarq::camera::Camera *cam = camera("cam-busy", "SnapshotTestPass");
	tarq::snapshot::WorkerOptions options;
	// Half of the 2 MB disk is held back. At about 150 kB a picture, some six fit in the rest, so
	// 30 events bring both written and refused ones.
	options.min_free_bytes = 1 << 20;
	constexpr int kEvents = 30;
	constexpr int kPlainEvents =
		10000; /* the database must grow after the pictures took what they could */
	{
		tarq::snapshot::Worker worker(var + "/snapshots", options);
		// Declared after the worker and so destroyed before it: the log is stopped while its taker
		// still exists, even when an assertion leaves the block early.
		StopsTheLog stops;
		audit::Options audit_options;
		audit_options.snapshots = &worker;
		std::string error;
		ASSERT_TRUE(audit::start(var + "/audit.db", audit_options, &error)) << error;
		for (int i = 0; i < kEvents; ++i) {
			/* A new picture for each event, each about 150 kB as a JPEG. */
			cam->sink()->push(noise_frame(480, 320, static_cast<unsigned>(i)));
			push_event({"cam-busy"}, 0);
			ASSERT_TRUE(worker.wait_for_tries(static_cast<std::uint64_t>(i + 1), kWait))
				<< "event " << i;
		}
		/* And the sensors go on. */
		for (int i = 0; i < kPlainEvents; ++i) {
			// Without devices there is no snapshot request, so these events make only the database
			// grow.
			push_event({}, 0);
		}
		audit::stop();
		EXPECT_GT(worker.counts().written, 0u) << "pictures are written while there is room";
		EXPECT_GT(worker.counts().failed, 0u) << "the disk is too small for all of them";
	}
	// The second run pushes nothing: it must start on the filled disk with the files and the
	// database that the first left.
	tarq::snapshot::Worker worker(var + "/snapshots", options);
	StopsTheLog stops;
	audit::Options audit_options;
	audit_options.snapshots = &worker;
	std::string error;
	ASSERT_TRUE(audit::start(var + "/audit.db", audit_options, &error)) << error;
	ASSERT_TRUE(audit::flush(kWait));
	audit::stop();
	audit::Query q;
	q.db_path = var + "/audit.db";
	const auto rows = audit::read(q);
	EXPECT_EQ(rows.size(), static_cast<size_t>(kEvents + kPlainEvents)) << "every pushed event is stored";
	for (const auto &e : rows) {
		if (e.snapshots.empty()) {
			continue;
		}
		const audit::Snapshot &s = e.snapshots.at(0);
		// The reserve is the one reason allowed; a write that failed for want of space would show
		// that pictures had used up the log's room.
		EXPECT_TRUE(s.picture || s.failure == "no room: free space under the reserve")
			<< "event " << e.id << ": " << s.failure.value_or("");
		if (s.picture) {
			EXPECT_TRUE(std::filesystem::exists(*s.picture)) << "event " << e.id;
		}
	}
}

TEST_F(Snapshots, AVersionOneDatabaseIsUpgradedInPlace)
{
	sqlite3 *db = nullptr;
	// this-> is needed because the local db hides the fixture's method of that name.
	ASSERT_EQ(sqlite3_open(this->db().c_str(), &db), SQLITE_OK);
	// The old schema is written out by hand: its snapshots table has no column for a failure.
	// user_version is set to 1, the number checked again at the end.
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
	// Closed before the log opens the same file, so that this connection holds no lock during the
	// upgrade.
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
	// The old row has neither a picture nor a reason, and the upgrade must not invent one.
	EXPECT_FALSE(stored[0].snapshots[0].failure) << "old rows keep what they had";
	// Ids go on after the old row's 1, so new picture names cannot clash with earlier ones.
	EXPECT_EQ(stored[1].id, 2);
	EXPECT_EQ(stored[1].snapshots[0].failure, "no such camera");

	ASSERT_EQ(sqlite3_open(this->db().c_str(), &db), SQLITE_OK);
	sqlite3_stmt *s = nullptr;
	ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr), SQLITE_OK);
	ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
	// Read through a connection of its own, so this is the version stored in the file.
	EXPECT_EQ(sqlite3_column_int(s, 0), 2);
	sqlite3_finalize(s);
	sqlite3_close(db);
}

} // namespace
