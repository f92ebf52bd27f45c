/*
 * Tests of attachments against a test frame processor.
 *
 * The test processor follows a script per frame (pass the frame on, hold it
 * and pass on the one held before, keep it, fail) and keeps a journal of its
 * callbacks. Its process can be held at a gate, so that a test fills the
 * queue while the worker is busy; every wait is bounded. Each callback counts
 * how many callbacks of the attachment were running when it began, so an
 * overlap shows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/camera/attachment.h"
#include "host/core/logger.h"
#include "host/core/metrics.h"
#include "host/core/obj2.h"
#include "host/media/frame.h"
#include "tarq/obj2.h"
#include "tests/support/metrics_text.h"

namespace {

using namespace std::chrono_literals;
using tarq::pipeline::Attachment;
using tarq::pipeline::ReattachTimings;
using tarq::pipeline::ScopedReattachTimings;

constexpr auto kBound = 10s;

enum class Answer {
	pass,    /* the frame given */
	hold,    /* hold it; pass on the one held before, or nothing */
	nothing, /* null, errno 0, nothing kept */
	fail,    /* null, errno EIO */
};

/* The attachments' clock, moved by the test. */
struct FakeClock {
	std::atomic<int64_t> ms{0};
	std::chrono::steady_clock::time_point now() const
	{
		return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.load()));
	}
};

struct Probe {
	std::mutex mutex;
	std::condition_variable changed;
	std::vector<std::string> journal;
	std::deque<Answer> answers; /* per process call; pass once spent */
	int skip = 1;               /* can_skip's answer */
	int fail_inits = 0;         /* the next ones fail */
	FakeClock *clock = nullptr; /* moved by each process call */
	int64_t process_ms = 0;
	bool gate_closed = false; /* process waits while set */
	int processes = 0;
	std::atomic<int> inside{0};
	std::atomic<int> overlaps{0};
	tarq_frame *held = nullptr; /* one reference */
	tarq_frameprocessor *master = nullptr;

	void note(const std::string &what)
	{
		std::lock_guard guard(mutex);
		journal.push_back(what);
		changed.notify_all();
	}
	bool wait(const std::function<bool()> &pred)
	{
		std::unique_lock lock(mutex);
		return changed.wait_for(lock, kBound, pred);
	}
	void open_gate()
	{
		std::lock_guard guard(mutex);
		gate_closed = false;
		changed.notify_all();
	}
};

Probe *probe = nullptr;

/* Counts the callbacks running at once. */
struct Inside {
	Inside()
	{
		if (probe->inside.fetch_add(1) != 0) {
			probe->overlaps++;
		}
	}
	~Inside() { probe->inside.fetch_sub(1); }
};

int test_init(tarq_frameprocessor *master, tarq_category *, const char *objid, void *, void **impl)
{
	Inside in;
	probe->master = master;
	if (probe->fail_inits > 0) {
		probe->fail_inits--;
		probe->note("init failed");
		return -1;
	}
	probe->note(std::string("init ") + objid);
	*impl = probe;
	return 0;
}

tarq_frame *test_process(void *, tarq_frame *frame)
{
	Inside in;
	Answer answer = Answer::pass;
	{
		std::unique_lock lock(probe->mutex);
		probe->processes++;
		probe->changed.notify_all();
		probe->changed.wait_for(lock, kBound, [] { return !probe->gate_closed; });
		if (!probe->answers.empty()) {
			answer = probe->answers.front();
			probe->answers.pop_front();
		}
	}
	if (probe->clock != nullptr) {
		probe->clock->ms += probe->process_ms;
	}
	probe->note("process");
	switch (answer) {
	case Answer::pass:
		return frame;
	case Answer::hold: {
		tarq_frame *before = probe->held;
		ao2_ref(frame, +1);
		probe->held = frame;
		errno = 0;
		return before;
	}
	case Answer::nothing:
		errno = 0;
		return nullptr;
	case Answer::fail:
		errno = EIO;
		return nullptr;
	}
	return frame;
}

int test_can_skip(void *, tarq_frame *)
{
	Inside in;
	probe->note("can_skip");
	return probe->skip;
}

int test_destroy(void *)
{
	Inside in;
	ao2_cleanup(probe->held);
	probe->held = nullptr;
	probe->note("destroy");
	return 0;
}

void test_attached(void *)
{
	Inside in;
	probe->note("attached");
}

void test_detached(void *, tarq_frameprocessor *parent, tarq_detach_reason reason)
{
	Inside in;
	EXPECT_EQ(parent, probe->master);
	probe->note("detached " + std::to_string(reason));
}

tarq_frameprocessor_interface make_iface(int frame_type)
{
	tarq_frameprocessor_interface iface{};
	iface.name = "Test";
	iface.frame_type = frame_type;
	iface.init = test_init;
	iface.process = test_process;
	iface.can_skip = test_can_skip;
	iface.destroy = test_destroy;
	iface.attached = test_attached;
	iface.detached = test_detached;
	return iface;
}

/* The next stage: keeps what it gets, in order. */
struct Collector : tarq::pipeline::Stage {
	std::mutex mutex;
	std::condition_variable changed;
	std::vector<tarq::obj2::Ref<tarq_frame>> frames;

	void push(tarq_frame *frame) override
	{
		std::lock_guard guard(mutex);
		frames.emplace_back(frame);
		changed.notify_all();
	}
	bool wait_for(size_t n)
	{
		std::unique_lock lock(mutex);
		return changed.wait_for(lock, kBound, [&] { return frames.size() >= n; });
	}
	std::vector<tarq_frame *> got()
	{
		std::lock_guard guard(mutex);
		std::vector<tarq_frame *> out;
		for (auto &f : frames) {
			out.push_back(f.get());
		}
		return out;
	}
};

tarq_frame *make_frame(int64_t timestamp_us, tarq_frame_type type = TARQ_FRAME_VIDEO, bool key = false)
{
	tarq::frames::Info info;
	info.type = type;
	info.key = key;
	info.stream = type == TARQ_FRAME_AUDIO ? TARQ_STREAM_AUDIO : TARQ_STREAM_FULL;
	info.codec = type == TARQ_FRAME_AUDIO ? TARQ_CODEC_AAC : TARQ_CODEC_H264;
	info.timestamp_us = timestamp_us;
	const char payload[] = "frame";
	return tarq::frames::create(info, payload, sizeof(payload));
}

class Attachments : public testing::Test {
protected:
	void SetUp() override { probe = &probe_; }
	void TearDown() override
	{
		EXPECT_EQ(probe_.overlaps.load(), 0) << "two callbacks of one attachment ran at once";
		probe = nullptr;
	}

	std::unique_ptr<Attachment> attach(int frame_type = TARQ_FRAME_ANY, size_t bound = 4)
	{
		iface_ = make_iface(frame_type);
		return Attachment::attach(&iface_, nullptr, "cam-1", next_, bound);
	}

	std::vector<std::string> journal()
	{
		std::lock_guard guard(probe_.mutex);
		return probe_.journal;
	}

	Probe probe_;
	tarq_frameprocessor_interface iface_{};
	Collector next_;
};

/*
 * What process answers decides what goes on: the frames that reach the next
 * stage (by the index of the frame pushed), and the callbacks in order.
 */
TEST_F(Attachments, WhatProcessReturnsGoesOnAndTheRestIsReleased)
{
	static const struct {
		const char *name;
		std::vector<Answer> answers; /* one per frame pushed */
		std::vector<int> passed;     /* indexes of the frames that reach the next stage */
		std::string detach;          /* the detached call */
		int processes;
	} cases[] = {
		{"passes each frame", {Answer::pass, Answer::pass, Answer::pass}, {0, 1, 2}, "detached 0", 3},
		{"holds one frame back", {Answer::hold, Answer::hold, Answer::hold}, {0, 1}, "detached 0", 3},
		{"nothing yet", {Answer::nothing, Answer::pass, Answer::nothing}, {1}, "detached 0", 3},
		{"fails: detached, frames go on", {Answer::pass, Answer::fail, Answer::pass}, {0, 1, 2},
			"detached 2", 2},
	};
	for (const auto &c : cases) {
		probe_.journal.clear();
		probe_.processes = 0;
		probe_.answers.assign(c.answers.begin(), c.answers.end());
		next_.frames.clear();
		std::vector<tarq_frame *> pushed;
		{
			auto a = attach();
			ASSERT_TRUE(a) << c.name;
			for (size_t i = 0; i < c.answers.size(); ++i) {
				tarq_frame *f = make_frame(static_cast<int64_t>(i) * 40000);
				pushed.push_back(f);
				a->push(f);
			}
			ASSERT_TRUE(next_.wait_for(c.passed.size())) << c.name;
			ASSERT_TRUE(probe_.wait([&] { return probe_.processes >= c.processes; })) << c.name;
			if (c.detach == "detached 2") {
				EXPECT_EQ(a->detach_reason(), TARQ_DETACH_PROCESS_FAILED) << c.name;
				/* Every frame pushed after the failure went past the processor. */
				ASSERT_TRUE(next_.wait_for(c.passed.size())) << c.name;
			} else {
				EXPECT_FALSE(a->detach_reason()) << c.name;
			}
		}
		std::vector<tarq_frame *> expected;
		for (int i : c.passed) {
			expected.push_back(pushed[i]);
		}
		/* After a failure a later frame may overtake the failed one: compare as sets. */
		auto got = next_.got();
		std::sort(got.begin(), got.end());
		std::sort(expected.begin(), expected.end());
		EXPECT_EQ(got, expected) << c.name;
		std::vector<std::string> calls = {"init cam-1", "attached"};
		for (int i = 0; i < c.processes; ++i) {
			calls.push_back("process");
		}
		calls.push_back(c.detach);
		calls.push_back("destroy");
		EXPECT_EQ(journal(), calls) << c.name;
		next_.frames.clear(); /* the leak check then sees every frame gone */
	}
}

TEST_F(Attachments, FramesOfAnotherTypeGoPastTheProcessor)
{
	{
		auto a = attach(TARQ_FRAME_VIDEO);
		ASSERT_TRUE(a);
		a->push(make_frame(0, TARQ_FRAME_AUDIO));
		a->push(make_frame(0, TARQ_FRAME_VIDEO));
		a->push(make_frame(1, TARQ_FRAME_AUDIO));
		ASSERT_TRUE(next_.wait_for(3));
		EXPECT_EQ(a->counts().processed, 1u);
	}
	int audio = 0;
	for (tarq_frame *f : next_.got()) {
		audio += static_cast<int>(tarq_frame_get_type(f) == TARQ_FRAME_AUDIO);
	}
	EXPECT_EQ(audio, 2);
}

/*
 * A full queue: the worker is held in process with frame 0 while the queue
 * fills with `bound` frames; the frames pushed after that wait undecided and
 * the worker asks can_skip about them once process returns. When `bound`
 * frames wait undecided already, the next push waits for process itself.
 */
TEST_F(Attachments, AFullQueueSkipsOrDetaches)
{
	const size_t bound = 4;
	static const struct {
		const char *name;
		int skip;
		size_t extra;    /* frames pushed once the queue is full */
		size_t asked;    /* can_skip calls */
		size_t reaching; /* frames that reach the next stage */
		const char *detach;
	} cases[] = {
		{"may be skipped: dropped", 1, 1, 1, 1 + bound, nullptr},
		{"may not be skipped: overflowed", 0, 1, 1, 2 + bound, "detached 1"},
		{"far behind: the last push asks itself", 1, bound + 1, bound + 1, 1 + bound, nullptr},
		{"far behind, not skipped", 0, bound + 1, 1, 2 + 2 * bound, "detached 1"},
	};
	for (const auto &c : cases) {
		probe_.journal.clear();
		probe_.processes = 0;
		probe_.skip = c.skip;
		probe_.gate_closed = true;
		next_.frames.clear();
		auto a = attach(TARQ_FRAME_ANY, bound);
		ASSERT_TRUE(a) << c.name;
		a->push(make_frame(0));
		ASSERT_TRUE(probe_.wait([&] { return probe_.processes == 1; })) << c.name;
		for (size_t i = 1; i <= bound; ++i) {
			a->push(make_frame(static_cast<int64_t>(i)));
		}
		/* The last of these may wait for process to return. */
		std::thread overflow([&] {
			for (size_t i = 0; i < c.extra; ++i) {
				a->push(make_frame(static_cast<int64_t>(100 + i)));
			}
		});
		auto full = [&] { return a->counts().full == c.extra; };
		for (auto until = std::chrono::steady_clock::now() + kBound;
			!full() && std::chrono::steady_clock::now() < until;) {
			std::this_thread::yield();
		}
		EXPECT_TRUE(full()) << c.name;
		probe_.open_gate();
		overflow.join();
		ASSERT_TRUE(next_.wait_for(c.reaching)) << c.name;
		ASSERT_TRUE(probe_.wait([&] {
			return std::count(probe_.journal.begin(), probe_.journal.end(), "can_skip") ==
				static_cast<long>(c.asked);
		})) << c.name;
		EXPECT_EQ(a->counts().skipped, c.skip ? c.asked : 0u) << c.name;
		if (c.detach != nullptr) {
			EXPECT_EQ(a->detach_reason(), TARQ_DETACH_OVERFLOWED) << c.name;
			/* After the detach nothing more is processed; frames go straight on. */
			size_t processed = a->counts().processed;
			a->push(make_frame(1000));
			ASSERT_TRUE(next_.wait_for(c.reaching + 1)) << c.name;
			EXPECT_EQ(a->counts().processed, processed) << c.name;
		} else {
			EXPECT_FALSE(a->detach_reason()) << c.name;
		}
		a.reset();
		auto calls = journal();
		EXPECT_EQ(std::count(calls.begin(), calls.end(), "can_skip"), static_cast<long>(c.asked))
			<< c.name;
		const std::string detach = c.detach != nullptr ? c.detach : "detached 0";
		EXPECT_EQ(std::count(calls.begin(), calls.end(), detach), 1) << c.name;
		EXPECT_EQ(calls.back(), "destroy") << c.name;
		next_.frames.clear();
	}
}

/*
 * Ending the attachment while frames wait: the ones the processor has not
 * taken are dropped (released, never passed on), then detached(REQUESTED),
 * then destroy, which lets go of the frame the processor held. The test keeps
 * a reference of its own to every frame, so it counts who still holds each.
 */
TEST_F(Attachments, EndingWhileFramesWaitDropsThemAndSaysRequested)
{
	probe_.gate_closed = true;
	probe_.answers = {Answer::hold};
	auto a = attach();
	ASSERT_TRUE(a);
	std::vector<tarq::obj2::Ref<tarq_frame>> frames;
	for (int i = 0; i < 3; ++i) {
		frames.emplace_back(make_frame(i));
		ao2_ref(frames.back().get(), +1);
		a->push(frames.back().get());
	}
	ASSERT_TRUE(probe_.wait([&] { return probe_.processes == 1; }));
	/* The gate opens once the ending thread runs, so the end comes while frames wait. */
	std::thread ending([&] {
		probe_.note("ending");
		a.reset();
	});
	ASSERT_TRUE(probe_.wait([&] {
		return std::find(probe_.journal.begin(), probe_.journal.end(), "ending") !=
			probe_.journal.end();
	}));
	probe_.open_gate();
	ending.join();

	const auto calls = journal();
	ASSERT_GE(calls.size(), 3u);
	EXPECT_EQ(calls[calls.size() - 2], "detached 0");
	EXPECT_EQ(calls.back(), "destroy");
	/*
	 * How many the worker took before it saw the end depends on the threads'
	 * timing (usually 1 or 2); whatever it did not take was dropped.
	 */
	const int seen = static_cast<int>(std::count(calls.begin(), calls.end(), "process"));
	EXPECT_GE(seen, 1);
	EXPECT_LE(seen, 3);
	const std::vector<tarq_frame *> passed = next_.got();
	EXPECT_EQ(passed.size(), static_cast<size_t>(std::max(seen - 1, 0))) << "only processed frames go on";
	for (int i = 0; i < 3; ++i) {
		tarq_frame *f = frames[i].get();
		const bool went_on = std::find(passed.begin(), passed.end(), f) != passed.end();
		EXPECT_EQ(went_on, i > 0 && i < seen) << "frame " << i;
		/* ours, and the next stage's when it went on: the attachment and the processor let go */
		EXPECT_EQ(ao2_ref(f, 0), went_on ? 2 : 1) << "frame " << i;
	}
	next_.frames.clear();
}

TEST_F(Attachments, AFailedInitAttachesNothing)
{
	iface_ = make_iface(TARQ_FRAME_ANY);
	iface_.init = [](tarq_frameprocessor *, tarq_category *, const char *, void *, void **) {
		probe->note("init");
		return -1;
	};
	std::string error;
	tarq::log::Capture log;
	auto a = Attachment::attach(&iface_, nullptr, "cam-1", next_, 4, &error);
	EXPECT_FALSE(a);
	EXPECT_NE(error.find("init failed"), std::string::npos) << error;
	EXPECT_EQ(journal(), std::vector<std::string>{"init"});
	EXPECT_EQ(log.count("init failed"), 0u) << "the caller that decides says it";
}

} // namespace

/*
 * A processor detached by a failure is attached anew (destroy, init,
 * attached) at the first key frame once its pause is over: 1 s, doubled while
 * it keeps failing, at most 4 s here, and 1 s again after a minute attached.
 * An init that fails then waits for the next pause. Frames before the key
 * frame go past it; the key frame is the new processor's first.
 */
TEST_F(Attachments, AFailedProcessorIsAttachedAnewAtAKeyFrameAfterAGrowingPause)
{
	FakeClock clock;
	ReattachTimings t;
	t.first_pause = 1s;
	t.max_pause = 4s;
	t.healthy_after = 60s;
	t.now = [&clock] { return clock.now(); };
	const ScopedReattachTimings timings(t);
	static const struct {
		int64_t at_ms;
		bool key;
		bool fail_init; /* the re-attachment's init fails */
		Answer answer;  /* when it is processed */
		bool processed;
		bool attached; /* after it */
		uint64_t anew;
	} steps[] = {
		{0, true, false, Answer::fail, true, false, 0},      /* detached; 1 s */
		{999, true, false, Answer::pass, false, false, 0},   /* too soon */
		{1000, false, false, Answer::pass, false, false, 0}, /* not a key frame */
		{1000, true, false, Answer::pass, true, true, 1},
		{1000, false, false, Answer::fail, true, false, 1}, /* 2 s */
		{2999, true, false, Answer::pass, false, false, 1},
		{3000, true, false, Answer::fail, true, false, 2}, /* its first frame fails: 4 s */
		{6999, true, false, Answer::pass, false, false, 2},
		{7000, true, false, Answer::fail, true, false, 3},  /* 8 s, at most 4 s */
		{11000, true, true, Answer::pass, false, false, 3}, /* init fails: 4 s more */
		{14999, true, false, Answer::pass, false, false, 3},
		{15000, true, false, Answer::pass, true, true, 4},
		{75000, false, false, Answer::fail, true, false, 4}, /* a minute attached: 1 s again */
		{76000, true, false, Answer::pass, true, true, 5},
	};
	const auto count = [](const std::string &series) {
		return std::max(0.0, tarq::test::sample(tarq::metrics::render(), series));
	};
	const std::string attached_series =
		"tarq_processor_attachments_total{camera=\"cam-1\",processor=\"Test\"}";
	const std::string failed_series =
		"tarq_processor_detaches_total{camera=\"cam-1\",processor=\"Test\",reason=\"process_failed\"}";
	const std::string requested_series =
		"tarq_processor_detaches_total{camera=\"cam-1\",processor=\"Test\",reason=\"requested\"}";
	const double attached_before = count(attached_series), failed_before = count(failed_series),
		     requested_before = count(requested_series);
	tarq::log::Capture log;
	auto a = attach();
	ASSERT_TRUE(a);
	for (size_t i = 0; i < std::size(steps); ++i) {
		const auto &step = steps[i];
		const std::string name = "step " + std::to_string(i);
		clock.ms = step.at_ms;
		const int processes = [&] {
			std::lock_guard guard(probe_.mutex);
			probe_.answers.assign(1, step.answer);
			probe_.fail_inits = step.fail_init ? 1 : 0;
			return probe_.processes;
		}();
		a->push(make_frame(step.at_ms * 1000, TARQ_FRAME_VIDEO, step.key));
		ASSERT_TRUE(next_.wait_for(i + 1)) << name << ": every frame goes on";
		{
			std::lock_guard guard(probe_.mutex);
			EXPECT_EQ(probe_.processes, processes + (step.processed ? 1 : 0)) << name;
			probe_.answers.clear();
		}
		const auto state = a->board()->get();
		EXPECT_EQ(state.attached, step.attached) << name;
		EXPECT_EQ(state.attached_anew, step.anew) << name;
		EXPECT_EQ(a->counts().reattached, step.anew) << name;
		if (!step.attached) {
			EXPECT_EQ(state.reason, TARQ_DETACH_PROCESS_FAILED) << name;
		}
	}
	a.reset();
	const auto calls = journal();
	EXPECT_EQ(std::count(calls.begin(), calls.end(), "init cam-1"), 6) << "the first and five anew";
	EXPECT_EQ(std::count(calls.begin(), calls.end(), "init failed"), 1);
	EXPECT_EQ(std::count(calls.begin(), calls.end(), "attached"), 6);
	EXPECT_EQ(std::count(calls.begin(), calls.end(), "destroy"), 6) << "each processor ended once";
	EXPECT_EQ(std::count(calls.begin(), calls.end(), "detached 2"), 5);
	EXPECT_EQ(std::count(calls.begin(), calls.end(), "detached 0"), 1) << "at the end";
	EXPECT_EQ(calls.back(), "destroy");
	/* The metrics count what the processor saw. */
	EXPECT_EQ(count(attached_series) - attached_before,
		static_cast<double>(std::count(calls.begin(), calls.end(), "attached")));
	EXPECT_EQ(count(failed_series) - failed_before,
		static_cast<double>(std::count(calls.begin(), calls.end(), "detached 2")));
	EXPECT_EQ(count(requested_series) - requested_before,
		static_cast<double>(std::count(calls.begin(), calls.end(), "detached 0")));
	/* One line each way. */
	EXPECT_EQ(log.count("attached anew"), 5u);
	EXPECT_EQ(log.count("attaches it anew at a key frame after 1.0 s"), 2u);
	EXPECT_EQ(log.count("after 2.0 s"), 1u);
	EXPECT_EQ(log.count("after 4.0 s"), 2u);
	EXPECT_EQ(log.count("init failed; not attached; trying again in 4.0 s"), 1u);
}

/*
 * The load of each stream: the time a process call takes over the time
 * between two of the stream's frames, on the attachments' clock. A stream
 * whose frames take longer than they come is above 1.
 */
TEST_F(Attachments, EachStreamsLoadIsItsProcessTimeOverItsFrameInterval)
{
	static const struct {
		const char *name;
		int64_t process_ms;
		int64_t interval_ms;
		double load;
	} cases[] = {
		{"keeps up", 10, 40, 0.25},
		{"just keeps up", 40, 40, 1.0},
		{"falls behind", 60, 40, 1.5},
	};
	for (const auto &c : cases) {
		FakeClock clock;
		ReattachTimings t;
		t.now = [&clock] { return clock.now(); };
		const ScopedReattachTimings timings(t);
		{
			std::lock_guard guard(probe_.mutex);
			probe_.clock = &clock;
			probe_.process_ms = c.process_ms;
		}
		next_.frames.clear();
		auto a = attach();
		ASSERT_TRUE(a) << c.name;
		for (int i = 0; i < 20; ++i) {
			/* Each frame comes at its time; its process call moves the clock by its own length. */
			clock.ms = i * c.interval_ms;
			a->push(make_frame(i * c.interval_ms * 1000));
			ASSERT_TRUE(next_.wait_for(static_cast<size_t>(i) + 1)) << c.name;
		}
		const auto state = a->board()->get();
		ASSERT_EQ(state.loads.size(), 1u) << c.name;
		EXPECT_EQ(state.loads[0].stream, TARQ_STREAM_FULL) << c.name;
		EXPECT_NEAR(state.loads[0].load, c.load, 1e-9) << c.name;
		a.reset();
		std::lock_guard guard(probe_.mutex);
		probe_.clock = nullptr;
	}
}
