/*
 * Tests of the device runner against a fake device interface.
 *
 * The fake driver keeps one script per object id: what each run of start does
 * (how long it "lasts" on the test's clock, what it returns, whether it blocks
 * until stop) and a journal of the calls it received, shared by all devices so
 * that the order across devices shows too. Pauses are milliseconds here; the
 * length of a run is measured on the test's clock, which only the fake
 * advances, so a "long" run costs no time. Every wait is bounded.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/core/config.h"
#include "host/core/logger.h"
#include "host/core/obj2.h"
#include "host/devices/device_runner.h"
#include "tarq/device.h"
#include "tarq/obj2.h"

namespace tarq {
/* Names the state in failure messages. */
void PrintTo(DeviceState state, std::ostream *os)
{
	*os << to_string(state);
}
} // namespace tarq

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

constexpr auto kBound = 10s; /* generous: a correct runner needs milliseconds */

struct Pass {
	int result = -1;         /* what start returns when it does not block */
	milliseconds lasts{0};   /* how far the run moves the test's clock */
	bool until_stop = false; /* block until stop, then return stop_result */
	int null_frames = 0;     /* keep-alives handed to the sink first */
	int frames = 0;          /* then frames, each with one reference for the sink */
};

Pass fails(milliseconds lasts = 0ms)
{
	Pass p;
	p.lasts = lasts;
	return p;
}

Pass until_stop()
{
	Pass p;
	p.until_stop = true;
	return p;
}

struct Script {
	int init_result = 0;
	std::deque<Pass> runs;     /* one per start, in order */
	Pass after = until_stop(); /* once runs is empty */
	int stop_result = 0;       /* what a stopped start returns */
};

Script with_runs(std::deque<Pass> runs)
{
	Script s;
	s.runs = std::move(runs);
	return s;
}

/* The fake driver: shared by the tests of one program, reset by the fixture. */
struct Fake {
	std::mutex mutex;
	std::condition_variable changed;
	std::map<std::string, Script, std::less<>> scripts;
	std::map<std::string, bool, std::less<>> stopped;
	std::vector<std::string> journal; /* "<objid>:<call>" */
	std::atomic<int64_t> clock_ms{0};

	void note(const std::string &objid, const std::string &call)
	{
		journal.push_back(objid + ":" + call);
		changed.notify_all();
	}
} fake;

/* impl is the device's object id, owned by the runner. */
const char *id_of(void *impl)
{
	return static_cast<const char *>(impl);
}

int fake_init(tarq_category *, const char *objid, void **impl)
{
	std::lock_guard guard(fake.mutex);
	fake.note(objid, "init");
	if (fake.scripts[objid].init_result != 0) {
		return -1;
	}
	fake.stopped[objid] = false;
	*impl = const_cast<char *>(objid);
	return 0;
}

int fake_start(void *impl, tarq_device_process_frame_fn process_frame, void *hint)
{
	std::string id = id_of(impl);
	Pass run;
	{
		std::lock_guard guard(fake.mutex);
		fake.note(id, "start");
		Script &script = fake.scripts[id];
		if (script.runs.empty()) {
			run = script.after;
		} else {
			run = script.runs.front();
			script.runs.pop_front();
		}
	}
	for (int i = 0; i < run.null_frames; i++) {
		process_frame(nullptr, hint);
	}
	for (int i = 0; i < run.frames; i++) {
		/* Frames are host objects; the sink takes the reference it is handed. */
		void *frame = __ao2_alloc(64, nullptr, AO2_ALLOC_OPT_LOCK_NOLOCK, "fake frame", __FILE__,
			__LINE__, __func__);
		process_frame(static_cast<tarq_frame *>(frame), hint);
	}
	fake.clock_ms += run.lasts.count();

	std::unique_lock lock(fake.mutex);
	int result = run.result;
	if (run.until_stop || fake.stopped[id]) {
		/* Returns -2 if no stop came, which the test sees in the journal. */
		bool stopped = fake.changed.wait_for(lock, kBound, [&] { return fake.stopped[id]; });
		result = stopped ? fake.scripts[id].stop_result : -2;
	}
	fake.note(id, "returned " + std::to_string(result));
	return result;
}

void fake_stop(void *impl)
{
	std::lock_guard guard(fake.mutex);
	fake.stopped[id_of(impl)] = true;
	fake.note(id_of(impl), "stop");
}

void fake_destroy(void *impl)
{
	std::lock_guard guard(fake.mutex);
	fake.note(id_of(impl), "destroy");
}

tarq_device_interface fake_iface = {
	TARQ_DEVICE_TYPE_SENSOR, /* type */
	"Fake",                  /* name */
	nullptr,                 /* discovery */
	nullptr,                 /* probe */
	fake_init,               /* init */
	fake_start,              /* start */
	nullptr,                 /* control */
	nullptr,                 /* stats */
	fake_stop,               /* stop */
	fake_destroy,            /* destroy */
	nullptr,                 /* entry */
};

tarq_device_interface initonly_iface = {
	TARQ_DEVICE_TYPE_SENSOR, /* type */
	"InitOnly",              /* name */
	nullptr,                 /* discovery */
	nullptr,                 /* probe */
	fake_init,               /* init */
	nullptr,                 /* start */
	nullptr,                 /* control */
	nullptr,                 /* stats */
	fake_stop,               /* stop */
	fake_destroy,            /* destroy */
	nullptr,                 /* entry */
};

class DeviceRunnerTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::lock_guard guard(fake.mutex);
		fake.scripts.clear();
		fake.stopped.clear();
		fake.journal.clear();
		fake.clock_ms = 0;
	}

	static tarq::RunnerTimings fast(milliseconds first = 1ms, milliseconds max = 8ms)
	{
		tarq::RunnerTimings t;
		t.first_pause = first;
		t.max_pause = max;
		t.long_run = 60ms;
		t.clock = [] {
			return std::chrono::steady_clock::time_point{} + milliseconds(fake.clock_ms.load());
		};
		return t;
	}

	static void script(const std::string &objid, Script s)
	{
		std::lock_guard guard(fake.mutex);
		fake.scripts[objid] = std::move(s);
	}

	/* The calls one device received, without its prefix. */
	static std::vector<std::string> calls(const std::string &objid)
	{
		std::lock_guard guard(fake.mutex);
		std::vector<std::string> out;
		for (const auto &entry : fake.journal) {
			if (entry.starts_with(objid + ":")) {
				out.push_back(entry.substr(objid.size() + 1));
			}
		}
		return out;
	}

	static std::vector<std::string> journal()
	{
		std::lock_guard guard(fake.mutex);
		return fake.journal;
	}

	/* The pauses the runner announced, in order, e.g. "4 ms". */
	static std::vector<std::string> pauses(const tarq::log::Capture &log)
	{
		std::vector<std::string> out;
		const std::string mark = "next start in ";
		for (const auto &line : log.lines()) {
			auto at = line.message.find(mark);
			if (at == std::string::npos) {
				continue;
			}
			auto text = line.message.substr(at + mark.size());
			while (!text.empty() && text.back() == '\n') {
				text.pop_back();
			}
			out.push_back(text);
		}
		return out;
	}

	/*
	 * True once the device runs after that many restarts and the fake is
	 * inside that run of start (the runner reports running just before it
	 * calls start).
	 */
	static bool running_after(const tarq::DeviceRunner &runner, const std::string &objid,
		unsigned restarts)
	{
		bool running = runner.wait_for(
			objid,
			[&](const tarq::DeviceStatus &s) {
				return s.state == tarq::DeviceState::running && s.restarts == restarts;
			},
			kBound);
		std::unique_lock lock(fake.mutex);
		return running && fake.changed.wait_for(lock, kBound, [&] {
			return std::count(fake.journal.begin(), fake.journal.end(), objid + ":start") ==
				static_cast<std::ptrdiff_t>(restarts) + 1;
		});
	}
};

/* Pauses double from the first to the cap; a run longer than long_run starts over. */
TEST_F(DeviceRunnerTest, PauseGrowsAndResetsAfterALongRun)
{
	static const struct {
		const char *name;
		std::vector<int> runs_ms; /* each run fails after this long */
		std::vector<std::string> pauses;
	} cases[] = {
		{"short failures double to the cap", {0, 0, 0, 0, 0, 0},
			{"1 ms", "2 ms", "4 ms", "8 ms", "8 ms", "8 ms"}},
		{"a long run starts over", {0, 0, 0, 61, 0}, {"1 ms", "2 ms", "4 ms", "1 ms", "2 ms"}},
		{"a run of exactly long_run does not", {0, 0, 60}, {"1 ms", "2 ms", "4 ms"}},
		{"a long first run", {61, 0}, {"1 ms", "2 ms"}},
	};
	for (const auto &c : cases) {
		SetUp();
		Script s;
		for (int ms : c.runs_ms) {
			s.runs.push_back(fails(milliseconds(ms)));
		}
		script("a", s);

		tarq::log::Capture log;
		tarq::DeviceRunner runner(fast());
		ASSERT_TRUE(runner.add("a", &fake_iface, nullptr)) << c.name;
		ASSERT_TRUE(running_after(runner, "a", c.runs_ms.size())) << c.name;
		EXPECT_EQ(runner.status("a")->last_result, -1) << c.name;
		runner.stop_all();

		EXPECT_EQ(pauses(log), c.pauses) << c.name;
		EXPECT_EQ(log.count("start returned -1"), c.runs_ms.size()) << c.name;
		EXPECT_TRUE(log.contains(
			"Device a (Fake): running again (restart " + std::to_string(c.runs_ms.size()) + ")"))
			<< c.name;
	}
}

/* A stop cuts a pause short: no further start, and the device is stopped and destroyed. */
TEST_F(DeviceRunnerTest, AStopCutsThePauseShort)
{
	script("a", with_runs({fails()}));
	tarq::DeviceRunner runner(fast(1h, 1h));
	ASSERT_TRUE(runner.add("a", &fake_iface, nullptr));
	ASSERT_TRUE(runner.wait_for(
		"a", [](const auto &s) { return s.state == tarq::DeviceState::waiting; }, kBound));

	auto stopping = std::async(std::launch::async, [&] { runner.stop_all(); });
	ASSERT_EQ(stopping.wait_for(kBound), std::future_status::ready) << "stop_all waited out the pause";
	EXPECT_EQ(calls("a"), (std::vector<std::string>{"init", "start", "returned -1", "stop", "destroy"}));
	EXPECT_FALSE(runner.state("a"));
}

/*
 * Shutdown is stop, join, destroy for each device, and every device is asked
 * to stop before the first is destroyed. A start that fails because it was
 * stopped is not restarted.
 */
TEST_F(DeviceRunnerTest, ShutdownAsksEveryDeviceToStopBeforeDestroyingAny)
{
	static const struct {
		const char *name;
		int stop_result;
	} cases[] = {
		{"stopped start returns 0", 0},
		{"stopped start returns -1", -1},
	};
	for (const auto &c : cases) {
		SetUp();
		const std::vector<std::string> ids = {"a", "b", "c"};
		for (const auto &id : ids) {
			Script s;
			s.stop_result = c.stop_result;
			script(id, s);
		}

		tarq::log::Capture log;
		tarq::DeviceRunner runner(fast());
		for (const auto &id : ids) {
			ASSERT_TRUE(runner.add(id, &fake_iface, nullptr)) << c.name;
		}
		for (const auto &id : ids) {
			ASSERT_TRUE(running_after(runner, id, 0)) << c.name << " " << id;
		}
		EXPECT_EQ(runner.objids(), ids) << c.name;
		runner.stop_all();

		auto want = std::vector<std::string>{"init", "start", "stop",
			"returned " + std::to_string(c.stop_result), "destroy"};
		for (const auto &id : ids) {
			EXPECT_EQ(calls(id), want) << c.name << " " << id;
		}
		auto all = journal();
		auto first_destroy = std::find_if(all.begin(), all.end(),
			[](const std::string &e) { return e.ends_with(":destroy"); });
		EXPECT_EQ(std::count_if(all.begin(), first_destroy,
				  [](const std::string &e) { return e.ends_with(":stop"); }),
			3)
			<< c.name;
		EXPECT_TRUE(runner.objids().empty()) << c.name;
		EXPECT_EQ(log.count("next start in"), 0u) << c.name;
		for (const auto &id : ids) {
			for (const char *step : {": running", ": stopping", ": stopped", ": destroyed"}) {
				EXPECT_EQ(log.count("Device " + id + " (Fake)" + step), 1u)
					<< c.name << " " << id << step;
			}
		}
	}
}

/* Removing one device stops, joins and destroys it and leaves the others running. */
TEST_F(DeviceRunnerTest, RemovingADeviceEndsItAndLeavesTheOthersRunning)
{
	tarq::DeviceRunner runner(fast());
	ASSERT_TRUE(runner.add("a", &fake_iface, nullptr));
	ASSERT_TRUE(runner.add("b", &fake_iface, nullptr));
	ASSERT_TRUE(running_after(runner, "a", 0));
	ASSERT_TRUE(running_after(runner, "b", 0));

	EXPECT_TRUE(runner.remove("a"));
	EXPECT_EQ(calls("a"), (std::vector<std::string>{"init", "start", "stop", "returned 0", "destroy"}));
	EXPECT_FALSE(runner.state("a"));
	EXPECT_EQ(runner.state("b"), tarq::DeviceState::running);
	EXPECT_EQ(calls("b"), (std::vector<std::string>{"init", "start"}));
	EXPECT_FALSE(runner.remove("a"));
	EXPECT_FALSE(runner.remove("nobody"));
}

/* Without a start slot the device is initialised and destroyed, never stopped. */
TEST_F(DeviceRunnerTest, AnInterfaceWithoutStartIsInitialisedAndDestroyedNeverStopped)
{
	tarq::log::Capture log;
	{
		tarq::DeviceRunner runner(fast());
		ASSERT_TRUE(runner.add("a", &initonly_iface, nullptr));
		EXPECT_EQ(runner.state("a"), tarq::DeviceState::idle);
	} /* the destructor shuts it down */
	EXPECT_EQ(calls("a"), (std::vector<std::string>{"init", "destroy"}));
	EXPECT_TRUE(log.contains("Device a (InitOnly): the interface offers no start"));
}

/*
 * A start that returns 0 on its own has ended: it is not restarted, but still
 * torn down. Its sink took keep-alives and released the frames it was given.
 */
TEST_F(DeviceRunnerTest, AStartThatEndsOnItsOwnIsNotRestartedButTornDown)
{
	Pass ends;
	ends.result = 0;
	ends.null_frames = 1000;
	ends.frames = 3;
	script("a", with_runs({ends}));
	size_t objects = tarq::obj2::live();
	tarq::log::Capture log;
	tarq::DeviceRunner runner(fast());
	ASSERT_TRUE(runner.add("a", &fake_iface, nullptr));
	ASSERT_TRUE(runner.wait_for(
		"a", [](const auto &s) { return s.state == tarq::DeviceState::ended; }, kBound));
	EXPECT_EQ(runner.restarts("a"), 0u);
	runner.stop_all();
	EXPECT_EQ(calls("a"), (std::vector<std::string>{"init", "start", "returned 0", "stop", "destroy"}));
	EXPECT_TRUE(log.contains("Device a (Fake): start returned 0"));
	EXPECT_EQ(tarq::obj2::live(), objects) << "the sink kept frames";
}

/* Devices that cannot be added say why and leave nothing behind. */
TEST_F(DeviceRunnerTest, DevicesThatCannotBeAddedSayWhyAndLeaveNothing)
{
	tarq_device_interface no_init = fake_iface;
	no_init.init = nullptr;
	Script broken;
	broken.init_result = -1;
	script("broken", broken);

	tarq::log::Capture log;
	tarq::DeviceRunner runner(fast());
	ASSERT_TRUE(runner.add("a", &fake_iface, nullptr));
	ASSERT_TRUE(running_after(runner, "a", 0));

	static const struct {
		const char *name;
		const char *objid;
		const tarq_device_interface *iface;
		const char *reason;
	} cases[] = {
		{"init fails", "broken", &fake_iface, "Device broken (Fake): init failed"},
		{"id taken", "a", &fake_iface, "Device a (Fake): a device with this id is running already"},
		{"no init", "x", &no_init, "Device x (Fake): the interface offers no init"},
		{"no interface", "y", nullptr, "Device y: no device interface"},
	};
	for (const auto &c : cases) {
		std::string error;
		EXPECT_FALSE(runner.add(c.objid, c.iface, nullptr, &error)) << c.name;
		EXPECT_EQ(error, c.reason) << c.name;
		EXPECT_TRUE(log.contains(c.reason)) << c.name;
	}
	EXPECT_EQ(runner.objids(), std::vector<std::string>{"a"});
	runner.stop_all();
	EXPECT_EQ(calls("broken"), std::vector<std::string>{"init"});
	EXPECT_EQ(calls("a"), (std::vector<std::string>{"init", "start", "stop", "returned 0", "destroy"}));
}

/* start_all runs the configured devices whose interface is registered, and says which are not. */
TEST_F(DeviceRunnerTest, StartAllRunsTheConfiguredDevices)
{
	ASSERT_EQ(tarq_device_interface_register(&fake_iface), 0);
	for (const char *id : {"a", "b"}) {
		ASSERT_TRUE(tarq::config::add_device(id, "Fake", tarq_category_new(id, "", 0)));
	}
	ASSERT_TRUE(tarq::config::add_device("c", "Nobody", tarq_category_new("c", "", 0)));

	tarq::log::Capture log;
	{
		tarq::DeviceRunner runner(fast());
		EXPECT_EQ(runner.start_all(), 2u);
		EXPECT_EQ(runner.objids(), (std::vector<std::string>{"a", "b"}));
		EXPECT_TRUE(running_after(runner, "a", 0));
		EXPECT_TRUE(running_after(runner, "b", 0));
	}
	EXPECT_TRUE(log.contains("Device c: no device interface named 'Nobody' is registered"));
	EXPECT_EQ(calls("c"), std::vector<std::string>{});
	EXPECT_EQ(calls("b"), (std::vector<std::string>{"init", "start", "stop", "returned 0", "destroy"}));
	tarq::config::reset();
	EXPECT_EQ(tarq_device_interface_unregister(&fake_iface), 0);
}

} // namespace
