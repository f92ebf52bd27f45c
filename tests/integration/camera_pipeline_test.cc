/*
 * Camera pipelines in process: the host's Camera devices run by the device
 * runner on clips made for the run, through test processors and through
 * pelcane.so (loaded like tarq-host loads it) with the real decoders, into
 * the sink. The sink's observer sees every frame that leaves the chain.
 * Every wait is bounded; clips are short, since a file plays at its own rate.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "host/camera/attachment.h"
#include "host/camera/camera.h"
#include "host/camera/camera_config.h"
#include "host/console/console.h"
#include "host/core/config.h"
#include "host/core/logger.h"
#include "host/core/module.h"
#include "host/core/utils.h"
#include "host/devices/device_runner.h"
#include "host/media/frame.h"
#include "host/media/frameprocessor.h"
#include "host/testing/scripted_decoder.h"
#include "tarq/config.h"
#include "tarq/frameprocessor.h"
#include "tarq/obj2.h"
#include "tests/support/camera_clips.h"
#include "tests/support/clips.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kBound = 20s;
const char kObjid[] = "cam-1";

/* What the sink saw, per frame, in order. */
struct Seen {
	int stream;
	int64_t timestamp_us;
	const AVFrame *picture;
	int64_t picture_pts;
};

struct Watch {
	std::mutex mutex;
	std::vector<Seen> seen;

	void operator()(tarq_frame *frame)
	{
		auto *picture = static_cast<const AVFrame *>(
			tarq_frame_get_data(frame, TARQ_FRAMEDATA_DECODED, nullptr));
		std::lock_guard guard(mutex);
		seen.push_back({tarq_frame_get_streamnum(frame), tarq::frames::timestamp_us(frame), picture,
			picture ? picture->pts : 0});
	}
	std::vector<Seen> all()
	{
		std::lock_guard guard(mutex);
		return seen;
	}
};

/* A test processor: counts its calls per name; "Failing" fails its third frame. */
struct Calls {
	std::mutex mutex;
	std::vector<std::string> journal;
	void note(const std::string &s)
	{
		std::lock_guard guard(mutex);
		journal.push_back(s);
	}
	std::vector<std::string> get()
	{
		std::lock_guard guard(mutex);
		return journal;
	}
} calls;

struct TestImpl {
	std::string name;
	int frames = 0;
};

int counting_init(tarq_frameprocessor *, tarq_category *, const char *, void *, void **impl, const char *name)
{
	calls.note(std::string("init ") + name);
	*impl = new TestImpl{name};
	return 0;
}

tarq_frame *counting_process(void *impl, tarq_frame *frame)
{
	auto *t = static_cast<TestImpl *>(impl);
	if (++t->frames == 3 && t->name == "Failing") {
		errno = EINVAL;
		return nullptr;
	}
	return frame;
}

int counting_destroy(void *impl)
{
	auto *t = static_cast<TestImpl *>(impl);
	calls.note("destroy " + t->name + " after " + std::to_string(t->frames));
	delete t;
	return 0;
}

void counting_detached(void *impl, tarq_frameprocessor *, tarq_detach_reason reason)
{
	calls.note("detached " + static_cast<TestImpl *>(impl)->name + " " + std::to_string(reason));
}

tarq_frameprocessor_interface first_iface = {
	.name = "First",
	.frame_type = TARQ_FRAME_VIDEO,
	.init = [](tarq_frameprocessor *m, tarq_category *c, const char *o, void *u,
			void **i) { return counting_init(m, c, o, u, i, "First"); },
	.process = counting_process,
	.can_skip = nullptr,
	.destroy = counting_destroy,
	.attached = nullptr,
	.detached = counting_detached,
	.entry = {nullptr},
};
tarq_frameprocessor_interface failing_iface = {
	.name = "Failing",
	.frame_type = TARQ_FRAME_ANY,
	.init = [](tarq_frameprocessor *m, tarq_category *c, const char *o, void *u,
			void **i) { return counting_init(m, c, o, u, i, "Failing"); },
	.process = counting_process,
	.can_skip = nullptr,
	.destroy = counting_destroy,
	.attached = nullptr,
	.detached = counting_detached,
	.entry = {nullptr},
};

class CameraPipeline : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_FALSE(clips_.path().empty());
		ASSERT_TRUE(tarq::camera::register_interface());
	}
	void TearDown() override
	{
		runner_.reset();
		tarq::camera::unregister_interface();
		tarq::modules::unload_all();
		tarq::config::reset();
	}

	/* Loads a configuration of one camera with these extra lines; false with the error. */
	bool configure(const std::string &lines, std::string *error)
	{
		const std::string path = clips_.path() + "/tarq.conf";
		{
			std::ofstream out(path);
			out << "[general]\nvar_dir = " << clips_.path() << "/var\n"
			    << "[device:" << kObjid << "]\ninterface = Camera\n"
			    << lines;
		}
		return tarq::config::load(path, error, {{}, {tarq::camera::config_check()}});
	}

	/* Starts the camera with the sink watched; false when it did not start. */
	bool start()
	{
		tarq::RunnerTimings t;
		t.first_pause = 50ms;
		t.max_pause = 200ms;
		runner_ = std::make_unique<tarq::DeviceRunner>(t);
		if (runner_->start_all() != 1)
			return false;
		sink_ = tarq::camera::sink_of(kObjid);
		return sink_ != nullptr;
	}

	/* Waits until the sink has counted at least n frames of the stream (processors run behind the source). */
	bool wait_for_frames(int stream, uint64_t n)
	{
		return sink_->wait_for(
			stream, [n](const tarq::pipeline::SinkCounts &c) { return c.frames >= n; }, kBound);
	}

	bool wait_for_end()
	{
		return runner_->wait_for(
			kObjid,
			[](const tarq::DeviceStatus &s) { return s.state == tarq::DeviceState::ended; },
			kBound);
	}

	tarq::test::ClipDir clips_;
	std::unique_ptr<tarq::DeviceRunner> runner_;
	std::shared_ptr<tarq::pipeline::FrameSink> sink_;
};

TEST_F(CameraPipeline, CameraKeysAreCheckedWhenTheConfigurationLoads)
{
	static const struct {
		const char *name;
		std::string lines;
		const char *error; /* nullptr: loads */
	} cases[] = {
		{"all keys",
			"URL = a.mp4\nONVIF_PROFILE_2 = b.mp4\nPROCESSORS = Decoder, First\n"
			"LOOP = yes\nAUDIO = no\nRTSP_TRANSPORT = udp\nRTSP_TIMEOUT = 3\n"
			"VAE_ENGINES = {}\nRECORDING_POLICY = continuous\nRECORDING_POLICY_2 = motion\n",
			nullptr},
		{"misspelt key", "URL = a.mp4\nLOPP = yes\n", ":6: [device:cam-1] unknown camera key 'LOPP'"},
		{"no URL", "LOOP = yes\n", "a camera needs a URL"},
		{"LOOP not yes or no", "URL = a.mp4\nLOOP = often\n", "LOOP 'often' is not yes or no"},
		{"transport", "URL = a.mp4\nRTSP_TRANSPORT = http\n", "RTSP_TRANSPORT 'http'"},
		{"time-out", "URL = a.mp4\nRTSP_TIMEOUT = 0\n", "RTSP_TIMEOUT '0'"},
	};
	for (const auto &c : cases) {
		std::string error;
		bool loaded = configure(c.lines, &error);
		if (!c.error) {
			EXPECT_TRUE(loaded) << c.name << ": " << error;
		} else {
			EXPECT_FALSE(loaded) << c.name;
			EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
		}
		tarq::config::reset();
	}
}

/*
 * What the Decoder reads of a camera's configuration besides its category:
 * the recording policies by object id, and conf.md under the var dir. The
 * decoders it asks for (scripted here) show the policy it chose.
 */
TEST_F(CameraPipeline, TheDecoderReadsTheCamerasPoliciesAndConfMd)
{
	std::string error;
	ASSERT_TRUE(tarq::modules::load(TARQ_BUILD_DIR "/modules/pelcane.so", &error)) << error;
	std::string url = clips_.make({"clip.mp4", "libx264", 5, 5});
	ASSERT_FALSE(url.empty());
	const std::string conf_dir = clips_.path() + "/var/conf/" + kObjid;
	std::filesystem::create_directories(conf_dir);
	std::ofstream(conf_dir + "/conf.md") << "{\"engine-specific\": {\"mv\": true}}\n";
	static const struct {
		const char *name;
		std::string lines;
		tarq_decoder_rate rate;
		int stream; /* the stream decoded */
		int mv;
	} cases[] = {
		{"recording policy moves decoding to stream 2",
			"ONVIF_PROFILE_2 = " + url + "\nRECORDING_POLICY = motion\n",
			TARQ_DECODER_RATE_KEY_1FPS, TARQ_STREAM_REVIEW, 0},
		{"md engine active: conf.md gives motion vectors",
			"VAE_ENGINES = {\"md\":{\"active\":true}}\n", TARQ_DECODER_RATE_FULL,
			TARQ_STREAM_FULL, 1},
	};
	for (const auto &c : cases) {
		ASSERT_TRUE(
			configure("URL = " + url + "\nAUDIO = no\nPROCESSORS = Decoder\n" + c.lines, &error))
			<< c.name << ": " << error;
		tarq::utils::Text policy(tarq_get_device_config_attr(kObjid, "RECORDING_POLICY"));
		EXPECT_EQ(policy != nullptr, c.lines.find("RECORDING_POLICY") != std::string::npos) << c.name;
		tarq::video::ScriptedDecoders decoders;
		ASSERT_TRUE(start()) << c.name;
		ASSERT_TRUE(wait_for_end()) << c.name;
		ASSERT_TRUE(wait_for_frames(c.stream, 5)) << c.name;
		auto creates = decoders.creates();
		ASSERT_EQ(creates.size(), 1u) << c.name;
		EXPECT_EQ(creates[0].objid, kObjid) << c.name;
		EXPECT_EQ(creates[0].rate, c.rate) << c.name;
		EXPECT_EQ(creates[0].mv, c.mv) << c.name;
		EXPECT_EQ(sink_->counts(c.stream).pictures, 5u) << c.name;
		sink_.reset();
		runner_.reset();
		tarq::config::reset();
	}
}

/* A clip with sound straight into the sink: every frame counted on its stream. */
TEST_F(CameraPipeline, AClipReachesTheSinkFrameByFrame)
{
	tarq::test::Clip clip{"av.mp4", "libx264", 10, 5};
	clip.audio = true;
	std::string url = clips_.make(clip);
	std::string url2 = clips_.make({"second.mkv", "libx265", 5, 5});
	ASSERT_FALSE(url.empty());
	ASSERT_FALSE(url2.empty());
	std::string error;
	ASSERT_TRUE(configure("URL = " + url + "\nONVIF_PROFILE_2 = " + url2 + "\n", &error)) << error;
	ASSERT_TRUE(start());
	ASSERT_TRUE(wait_for_end());
	EXPECT_EQ(sink_->counts(TARQ_STREAM_FULL).frames, 10u);
	EXPECT_EQ(sink_->counts(TARQ_STREAM_REVIEW).frames, 5u);
	EXPECT_GT(sink_->counts(TARQ_STREAM_AUDIO).frames, 0u);
	EXPECT_EQ(sink_->counts(TARQ_STREAM_FULL).pictures, 0u) << "nothing decodes without a processor";
}

/*
 * Processors are attached in the order PROCESSORS names them; one that fails
 * is detached with its reason and the camera goes on; at the end the others
 * are detached as requested, and every processor is destroyed.
 */
TEST_F(CameraPipeline, ProcessorsInOrderAndAFailingOneIsDetached)
{
	ASSERT_EQ(tarq_frameprocessor_interface_register(&first_iface), 0);
	ASSERT_EQ(tarq_frameprocessor_interface_register(&failing_iface), 0);
	calls.journal.clear();
	std::string url = clips_.make({"clip.mp4", "libx264", 10, 5});
	ASSERT_FALSE(url.empty());
	std::string error;
	ASSERT_TRUE(configure("URL = " + url + "\nAUDIO = no\nPROCESSORS = First Failing\n", &error))
		<< error;
	tarq::log::Capture log;
	ASSERT_TRUE(start());
	ASSERT_TRUE(wait_for_end());
	EXPECT_TRUE(wait_for_frames(TARQ_STREAM_FULL, 10)) << "the camera went on";
	runner_->stop_all();
	EXPECT_EQ(calls.get(),
		(std::vector<std::string>{"init First", "init Failing", "detached Failing 2",
			"detached First 0", "destroy First after 10", "destroy Failing after 3"}));
	EXPECT_TRUE(log.contains("frame processor 'Failing' detached (process failed)"));
	tarq_frameprocessor_interface_unregister(&first_iface);
	tarq_frameprocessor_interface_unregister(&failing_iface);
}

/* Frames pushed into a camera without a source go through its processors to the sink. */
TEST_F(CameraPipeline, FramesPushedIntoACameraReachTheSinkThroughItsProcessors)
{
	ASSERT_EQ(tarq_frameprocessor_interface_register(&first_iface), 0);
	calls.journal.clear();
	tarq_category *cfg = tarq_category_new("device:cam-push", "", -1);
	tarq_variable_append(cfg, tarq_variable_new("URL", "never-opened.ts", ""));
	tarq_variable_append(cfg, tarq_variable_new("PROCESSORS", "First", ""));
	std::string error;
	auto camera = tarq::camera::Camera::create(cfg, "cam-push", &error);
	ASSERT_TRUE(camera) << error;
	tarq::frames::Info info;
	info.codec = TARQ_CODEC_H264;
	for (int i = 0; i < 3; ++i)
		camera->push(tarq::frames::create(info, nullptr, 0));
	info.type = TARQ_FRAME_AUDIO; /* First takes video only: audio goes past it */
	info.stream = TARQ_STREAM_AUDIO;
	camera->push(tarq::frames::create(info, nullptr, 0));
	auto sink = camera->sink();
	EXPECT_TRUE(sink->wait_for(
		TARQ_STREAM_FULL, [](const tarq::pipeline::SinkCounts &c) { return c.frames >= 3; }, kBound));
	EXPECT_TRUE(sink->wait_for(
		TARQ_STREAM_AUDIO, [](const tarq::pipeline::SinkCounts &c) { return c.frames >= 1; },
		kBound));
	camera.reset();
	tarq_category_destroy(cfg);
	EXPECT_EQ(calls.get(),
		(std::vector<std::string>{"init First", "detached First 0", "destroy First after 3"}));
	tarq_frameprocessor_interface_unregister(&first_iface);
}

TEST_F(CameraPipeline, AnUnknownProcessorKeepsTheCameraFromStarting)
{
	std::string url = clips_.make({"clip.mp4", "libx264", 5, 5});
	std::string error;
	ASSERT_TRUE(configure("URL = " + url + "\nPROCESSORS = Nobody\n", &error)) << error;
	tarq::log::Capture log;
	tarq::DeviceRunner runner;
	EXPECT_EQ(runner.start_all(), 0u);
	EXPECT_EQ(log.count("no frame processor named 'Nobody' is registered"), 1u);
}

/* A processor whose init fails is said once, by the camera that goes on without it. */
TEST_F(CameraPipeline, AProcessorWhoseInitFailsIsSaidOnceAndTheCameraGoesOn)
{
	tarq_frameprocessor_interface refusing = first_iface;
	refusing.name = "Refusing";
	refusing.init = [](tarq_frameprocessor *, tarq_category *, const char *, void *, void **) {
		return -1;
	};
	ASSERT_EQ(tarq_frameprocessor_interface_register(&refusing), 0);
	tarq_category *cfg = tarq_category_new("device:cam-refused", "", -1);
	tarq_variable_append(cfg, tarq_variable_new("URL", "never-opened.ts", ""));
	tarq_variable_append(cfg, tarq_variable_new("PROCESSORS", "Refusing", ""));
	tarq::log::Capture log;
	std::string error;
	auto camera = tarq::camera::Camera::create(cfg, "cam-refused", &error);
	EXPECT_TRUE(camera) << error;
	EXPECT_EQ(
		log.count(
			"frame processor 'Refusing': init failed; not attached; the camera goes on without it"),
		1u);
	EXPECT_EQ(log.count("init failed"), 1u);
	camera.reset();
	tarq_category_destroy(cfg);
	tarq_frameprocessor_interface_unregister(&refusing);
}

/* A looping camera's frames keep increasing timestamps from pass to pass. */
TEST_F(CameraPipeline, ALoopingCameraKeepsTimestampsIncreasing)
{
	std::string url = clips_.make({"loop.ts", "libx264", 5, 5});
	ASSERT_FALSE(url.empty());
	std::string error;
	ASSERT_TRUE(configure("URL = " + url + "\nLOOP = yes\n", &error)) << error;
	Watch watch;
	tarq::log::Capture log;
	ASSERT_TRUE(start());
	sink_->set_observer(std::ref(watch));
	ASSERT_TRUE(log.wait_for("again from its start (pass 3)", kBound));
	runner_->stop_all();
	auto seen = watch.all();
	ASSERT_GE(seen.size(), 6u);
	for (size_t i = 1; i < seen.size(); ++i)
		EXPECT_GT(seen[i].timestamp_us, seen[i - 1].timestamp_us) << "#" << i;
}

/*
 * Through pelcane.so and the host's real decoders: the policy the camera's
 * configuration selects decides how many pictures come out, and each picture
 * sits on the frame it belongs to.
 */
TEST_F(CameraPipeline, PelcaneDecodesAClipByItsPolicy)
{
	std::string error;
	ASSERT_TRUE(tarq::modules::load(TARQ_BUILD_DIR "/modules/pelcane.so", &error)) << error;
	/* 50 frames at 25 fps with a key frame every 25: two seconds, two key frames. */
	std::string url = clips_.make({"h264.mp4", "libx264", 50, 25});
	ASSERT_FALSE(url.empty());
	static const struct {
		const char *name;
		const char *lines;
		uint64_t pictures; /* 0: one on every frame handed on */
	} cases[] = {
		{"no engine: KEY_1FPS", "", 2},
		{"an active engine: FULL", "VAE_ENGINES = {\"od\":{\"active\":true}}\n", 0},
	};
	for (const auto &c : cases) {
		ASSERT_TRUE(configure("URL = " + url + "\nPROCESSORS = Decoder\n" + c.lines, &error))
			<< c.name << ": " << error;
		Watch watch;
		ASSERT_TRUE(start()) << c.name;
		sink_->set_observer(std::ref(watch));
		ASSERT_TRUE(wait_for_end()) << c.name;
		/* The one frame pelcane may still hold is dropped at the end. */
		ASSERT_TRUE(wait_for_frames(TARQ_STREAM_FULL, 49)) << c.name;
		auto counts = sink_->counts(TARQ_STREAM_FULL);
		sink_.reset();
		runner_.reset();
		EXPECT_EQ(counts.pictures, c.pictures ? c.pictures : counts.frames) << c.name;
		for (const auto &s : watch.all()) {
			if (!s.picture)
				continue;
			EXPECT_EQ(s.picture_pts, s.timestamp_us) << c.name << ": a picture on another frame";
		}
		tarq::config::reset();
	}
}

/*
 * pool_size bounds the pictures downstream holds: at the default policy
 * (KEY_1FPS, pool size 2) a sink that keeps every picture gets two of the
 * clip's three; one that keeps only the latest gets all three.
 */
TEST_F(CameraPipeline, PoolSizeBoundsThePicturesTheSinkHolds)
{
	std::string error;
	ASSERT_TRUE(tarq::modules::load(TARQ_BUILD_DIR "/modules/pelcane.so", &error)) << error;
	std::string url = clips_.make({"h264.mp4", "libx264", 75, 25});
	ASSERT_FALSE(url.empty());
	static const struct {
		const char *name;
		size_t hold;
		uint64_t pictures;
	} cases[] = {
		{"sink keeps the latest", 1, 3},
		{"sink keeps them all", 100, 2},
	};
	for (const auto &c : cases) {
		ASSERT_TRUE(configure("URL = " + url + "\nPROCESSORS = Decoder\n", &error)) << error;
		tarq::camera::ScopedSinkHold hold(c.hold);
		ASSERT_TRUE(start()) << c.name;
		ASSERT_TRUE(wait_for_end()) << c.name;
		ASSERT_TRUE(wait_for_frames(TARQ_STREAM_FULL, 74)) << c.name;
		EXPECT_EQ(sink_->counts(TARQ_STREAM_FULL).pictures, c.pictures) << c.name;
		sink_.reset();
		runner_.reset();
		tarq::config::reset();
	}
}

} // namespace

namespace {

/*
 * A CPU shortage, made deterministic: "Gated" is pelcane's Decoder with a
 * gate in front of its process. While the gate is closed every camera's
 * worker waits in its first process call, as a starved one would, and the
 * source pushes on; the queues fill, and each Decoder is detached as
 * overflowed. The gate opens (the release), the clock of the re-attachment
 * moves past the first pause, and every camera must be back to a picture
 * per frame: counted in the frames pushed after the release.
 */
struct Gate {
	std::mutex mutex;
	std::condition_variable changed;
	bool closed = false;
	const tarq_frameprocessor_interface *decoder = nullptr;
} gate;

tarq_frame *gated_process(void *impl, tarq_frame *frame)
{
	{
		std::unique_lock lock(gate.mutex);
		gate.changed.wait_for(lock, kBound, [] { return !gate.closed; });
	}
	return gate.decoder->process(impl, frame);
}

tarq_frameprocessor_interface gated_iface = {
	.name = "Gated",
	.frame_type = TARQ_FRAME_ANY,
	.init = [](tarq_frameprocessor *m, tarq_category *c, const char *o, void *u,
			void **i) { return gate.decoder->init(m, c, o, u, i); },
	.process = gated_process,
	.can_skip = [](void *impl, tarq_frame *frame) { return gate.decoder->can_skip(impl, frame); },
	.destroy = [](void *impl) { return gate.decoder->destroy(impl); },
	.attached = [](void *impl) { gate.decoder->attached(impl); },
	.detached = [](void *impl, tarq_frameprocessor *parent,
			    tarq_detach_reason reason) { gate.decoder->detached(impl, parent, reason); },
	.entry = {nullptr},
};

struct FakeClock {
	std::atomic<int64_t> ms{0};
	std::chrono::steady_clock::time_point now() const
	{
		return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.load()));
	}
};

/* The line of `camera list` on that camera's processor, or "no line". */
std::string camera_list_line(const tarq::test::TempDir &dir, const std::string &objid,
	const std::string &processor)
{
	const std::string path = dir.file("camera-list.txt");
	const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
	tarq::console::run_line(fd, fd, "camera list");
	::close(fd);
	std::ifstream in(path);
	for (std::string line; std::getline(in, line);) {
		if (line.starts_with(objid + " ") && line.find(" " + processor + " ") != std::string::npos) {
			return line;
		}
	}
	return "no line";
}

TEST_F(CameraPipeline, AfterACpuShortageEveryCameraIsBackToItsPictureRate)
{
	std::string error;
	ASSERT_TRUE(tarq::modules::load(TARQ_BUILD_DIR "/modules/pelcane.so", &error)) << error;
	gate.decoder = tarq::frameprocessors::find("Decoder");
	ASSERT_NE(gate.decoder, nullptr);
	ASSERT_EQ(tarq_frameprocessor_interface_register(&gated_iface), 0);
	tarq::test::TempDir dir("shortage");
	/* 200 frames, a key frame every 10: 40 for the shortage, 160 after it. */
	const std::string clip = tarq::test::make_clip(dir, "clip", {"h264", 160, 120, 25, 8, 10, 0}, &error);
	ASSERT_FALSE(clip.empty()) << error;
	FakeClock clock;
	tarq::pipeline::ReattachTimings timings; /* the host's own pauses, on a clock the test moves */
	timings.now = [&clock] { return clock.now(); };
	const tarq::pipeline::ScopedReattachTimings scoped(timings);

	constexpr int kCameras = 4;
	/* One in process, the queue full, and some undecided: within what push() takes without waiting. */
	constexpr size_t kShortage = 1 + tarq::pipeline::kQueueBound + 7;
	struct Site {
		tarq_category *cfg = nullptr;
		std::unique_ptr<tarq::camera::Camera> camera;
		std::vector<tarq::obj2::Ref<tarq_frame>> frames;
	} sites[kCameras];
	for (int i = 0; i < kCameras; ++i) {
		const std::string objid = "cam-short-" + std::to_string(i);
		sites[i].cfg = tarq_category_new(("device:" + objid).c_str(), "", -1);
		tarq_variable_append(sites[i].cfg, tarq_variable_new("URL", "never-opened.ts", ""));
		tarq_variable_append(sites[i].cfg, tarq_variable_new("PROCESSORS", "Gated", ""));
		tarq_variable_append(sites[i].cfg,
			tarq_variable_new("VAE_ENGINES", "{\"od\":{\"active\":true}}", ""));
		sites[i].camera = tarq::camera::Camera::create(sites[i].cfg, objid.c_str(), &error);
		ASSERT_TRUE(sites[i].camera) << error;
		sites[i].frames = tarq::test::read_frames(clip, TARQ_STREAM_FULL, &error);
		ASSERT_EQ(sites[i].frames.size(), 200u) << error;
	}
	auto push = [](Site &site, size_t from, size_t to) {
		for (size_t f = from; f < to; ++f) {
			site.camera->push(site.frames[f].release());
		}
	};
	auto sink_frames = [](Site &site) { return site.camera->sink()->counts(TARQ_STREAM_FULL).frames; };

	{
		std::lock_guard guard(gate.mutex);
		gate.closed = true;
	}
	for (auto &site : sites) {
		push(site, 0, kShortage);
	}
	{
		std::lock_guard guard(gate.mutex);
		gate.closed = false;
		gate.changed.notify_all();
	}
	for (auto &site : sites) {
		/* Every frame of the shortage goes on, undecoded but for the first (a stream without delay). */
		ASSERT_TRUE(site.camera->sink()->wait_for(
			TARQ_STREAM_FULL,
			[&](const tarq::pipeline::SinkCounts &c) { return c.frames >= kShortage; }, kBound));
		ASSERT_EQ(site.camera->attachments()[0]->detach_reason(), TARQ_DETACH_OVERFLOWED);
	}

	/* Detached: the camera list says so. */
	auto camera_list = [&] { return camera_list_line(dir, "cam-short-0", "Gated"); };
	tarq::console::register_site_commands();
	const std::string during = camera_list();
	EXPECT_NE(during.find(" detached (overflowed) since 20"), std::string::npos) << during;
	EXPECT_NE(during.find(" 0  "), std::string::npos) << during << ": not attached anew yet";

	/* The release: the pause goes by, and the frames come at the pace the cameras take them. */
	clock.ms += 1000;
	std::vector<tarq::pipeline::SinkCounts> before;
	for (auto &site : sites) {
		before.push_back(site.camera->sink()->counts(TARQ_STREAM_FULL));
	}
	constexpr size_t kInFlight = tarq::pipeline::kQueueBound / 2;
	for (size_t f = kShortage; f < 200; ++f) {
		for (auto &site : sites) {
			if (f >= kShortage + kInFlight) {
				ASSERT_TRUE(site.camera->sink()->wait_for(
					TARQ_STREAM_FULL,
					[&](const tarq::pipeline::SinkCounts &c) {
						return c.frames + kInFlight >= f;
					},
					kBound));
			}
			push(site, f, f + 1);
		}
	}
	for (int i = 0; i < kCameras; ++i) {
		Site &site = sites[i];
		const std::string name = "camera " + std::to_string(i);
		/* All but the frame pelcane holds at the end; so every frame is counted. */
		ASSERT_TRUE(site.camera->sink()->wait_for(
			TARQ_STREAM_FULL,
			[&](const tarq::pipeline::SinkCounts &c) { return c.frames >= 199; }, kBound))
			<< name << ": " << sink_frames(site);
		const auto &a = site.camera->attachments()[0];
		EXPECT_FALSE(a->detach_reason()) << name << ": attached again";
		EXPECT_EQ(a->counts().reattached, 1u) << name;
		/* The first frame after the release is a key frame: the Decoder is back from it on. */
		const auto now = site.camera->sink()->counts(TARQ_STREAM_FULL);
		EXPECT_GE(now.frames - before[i].frames, 159u) << name;
		EXPECT_EQ(now.pictures - before[i].pictures, now.frames - before[i].frames)
			<< name << ": a picture on every frame after the release";
	}
	const std::string healed = camera_list();
	EXPECT_NE(healed.find(" attached since 20"), std::string::npos) << healed;
	EXPECT_NE(healed.find(" 1  "), std::string::npos) << healed << ": attached anew once";
	tarq::console::unregister_site_commands();
	for (auto &site : sites) {
		site.camera.reset();
		tarq_category_destroy(site.cfg);
	}
	tarq_frameprocessor_interface_unregister(&gated_iface);
}

} // namespace

namespace {

FakeClock slow_clock;

/* Takes 60 ms of the camera's clock per frame. */
tarq_frame *slow_process(void *, tarq_frame *frame)
{
	slow_clock.ms += 60;
	return frame;
}

/* A stream whose frames take longer to process than they take to come: the camera list says so. */
TEST_F(CameraPipeline, TheCameraListSaysWhenAStreamIsProcessedSlowerThanItArrives)
{
	tarq_frameprocessor_interface slow = first_iface;
	slow.name = "Slow";
	slow.process = slow_process;
	ASSERT_EQ(tarq_frameprocessor_interface_register(&slow), 0);
	tarq::pipeline::ReattachTimings timings;
	timings.now = [] { return slow_clock.now(); };
	const tarq::pipeline::ScopedReattachTimings scoped(timings);
	tarq::test::TempDir dir("slow");
	tarq_category *cfg = tarq_category_new("device:cam-slow", "", -1);
	tarq_variable_append(cfg, tarq_variable_new("URL", "never-opened.ts", ""));
	tarq_variable_append(cfg, tarq_variable_new("PROCESSORS", "Slow", ""));
	std::string error;
	auto camera = tarq::camera::Camera::create(cfg, "cam-slow", &error);
	ASSERT_TRUE(camera) << error;
	tarq::console::register_site_commands();
	tarq::frames::Info info;
	info.codec = TARQ_CODEC_H264;
	for (int i = 0; i < 20; ++i) {
		slow_clock.ms = i * 40; /* a frame every 40 ms */
		camera->push(tarq::frames::create(info, nullptr, 0));
		ASSERT_TRUE(camera->sink()->wait_for(
			TARQ_STREAM_FULL,
			[i](const tarq::pipeline::SinkCounts &c) {
				return c.frames >= static_cast<uint64_t>(i) + 1;
			},
			kBound));
	}
	const std::string line = camera_list_line(dir, "cam-slow", "Slow");
	EXPECT_NE(line.find("1: 1.50; stream 1 slower than it arrives"), std::string::npos) << line;
	tarq::console::unregister_site_commands();
	camera.reset();
	tarq_category_destroy(cfg);
	tarq_frameprocessor_interface_unregister(&slow);
	calls.journal.clear();
}

} // namespace
