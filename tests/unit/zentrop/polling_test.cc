/*
 * Tests of zentrop's polling loop against the scripted gRPC transport. The
 * loop runs on a thread of its own, as under the host; its pauses go through
 * a counting stand-in, so a pass costs no real time and a test can stop the
 * device during a chosen pause. Requests are decoded back with nanopb. The
 * real pause, a wait on the stop flag, is tested on its own at the end.
 *
 * Threads: the loop's thread runs the transport's handler, the pause steps
 * and the sink; the test's thread stops the device. Where the moment of the
 * stop matters, the loop's thread waits at a gate until the test's thread
 * has stopped the device, so no outcome depends on scheduling.
 */
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/audit/auditlog.h"
#include "host/core/logger.h"
#include "host/core/options.h"
#include "host/testing/auditlog_capture.h"
#include "host/testing/grpc_scripted.h"
#include "tarq/config.h"
#include "tarq/logger.h"

#include "clock.h"
#include "scripted_clock.h"
#include "sintela.h"
#include "tests/support/zentrop_responses.h"

namespace {

using namespace std::chrono_literals;
using tarq::grpc::ScriptedCall;
using tarq::grpc::ScriptedReply;
using tarq::grpc::ScriptedTransport;
using zentrop_test::Detection;
using zentrop_test::encode_response;
using zentrop_test::ScriptedClock;

constexpr auto kWait = 10s;

/* The loop's thread stops at arrive() until the test's thread release()s it. */
class Gate {
public:
	void arrive()
	{
		std::unique_lock lock(mutex_);
		arrived_ = true;
		changed_.notify_all();
		changed_.wait_for(lock, kWait, [&] { return released_; });
	}
	bool wait_arrived()
	{
		std::unique_lock lock(mutex_);
		return changed_.wait_for(lock, kWait, [&] { return arrived_; });
	}
	void release()
	{
		std::lock_guard lock(mutex_);
		released_ = true;
		changed_.notify_all();
	}

private:
	std::mutex mutex_;
	std::condition_variable changed_;
	bool arrived_ = false;
	bool released_ = false;
};

/* While it lives, the loop's pauses are counted instead of waited; hook sees each pause's number. */
class Pauses {
public:
	explicit Pauses(std::function<void(int pause)> hook = {})
	{
		pauses_ = 0;
		hook_ = std::move(hook);
		saved_ = sintela_pause;
		sintela_pause = &pause;
	}
	~Pauses()
	{
		sintela_pause = saved_;
		hook_ = {};
	}
	Pauses(const Pauses &) = delete;
	Pauses &operator=(const Pauses &) = delete;

	static int count() { return pauses_.load(); }

private:
	static void pause(const std::atomic<int32_t> *stop_flag, unsigned int usec)
	{
		EXPECT_EQ(usec, 800000u);
		EXPECT_EQ(stop_flag->load(), 0) << "a pause begun although the device is stopping";
		const int n = ++pauses_;
		if (hook_)
			hook_(n);
	}
	static inline std::atomic<int> pauses_{0};
	static inline std::function<void(int)> hook_;
	void (*saved_)(const std::atomic<int32_t> *, unsigned int) = nullptr;
};

/* The frame sink: counts calls, checks that no frame comes, and may run a hook. */
struct Sink {
	std::atomic<int> calls{0};
	std::atomic<int> frames{0}; /* non-null frames: there must be none */
	std::function<void(int call)> hook;

	static void process(tarq_frame *frame, void *hint)
	{
		auto *sink = static_cast<Sink *>(hint);
		if (frame)
			++sink->frames;
		const int n = ++sink->calls;
		if (sink->hook)
			sink->hook(n);
	}
};

struct Request {
	bool decoded = false;
	bool has_since = false, has_until = false;
	int64_t since_seconds = 0, until_seconds = 0;
	int32_t since_nanos = 0, until_nanos = 0;
	int severities = 0;
};

Request decode_request(const std::string &bytes)
{
	Request r;
	api_DetectionsRequest message = api_DetectionsRequest_init_zero;
	message.severities.arg = &r.severities;
	message.severities.funcs.decode = [](pb_istream_t *stream, const pb_field_t *, void **arg) {
		++*static_cast<int *>(*arg);
		uint64_t value;
		return pb_decode_varint(stream, &value);
	};
	pb_istream_t stream =
		pb_istream_from_buffer(reinterpret_cast<const pb_byte_t *>(bytes.data()), bytes.size());
	r.decoded = pb_decode(&stream, &api_DetectionsRequest_msg, &message);
	r.has_since = message.has_since_time;
	r.has_until = message.has_until_time;
	r.since_seconds = message.since_time.seconds;
	r.since_nanos = message.since_time.nanos;
	r.until_seconds = message.until_time.seconds;
	r.until_nanos = message.until_time.nanos;
	return r;
}

timespec realtime()
{
	timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	return ts;
}

bool before_or_at(const timespec &a, const timespec &b)
{
	return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

ScriptedReply answer(std::string data, int code = 0, std::string text = {})
{
	ScriptedReply reply;
	reply.data = std::move(data);
	reply.code = code;
	reply.text = std::move(text);
	return reply;
}

/* Where the tests that script the clock let the loop begin: well within the
 * windows it will ask for, which end at the real clock's current second. */
const timeval kStart = {time(nullptr) - 100, 250};

/* A detection updated that long after kStart. */
Detection recent(const char *id, int64_t seconds, int32_t nanos)
{
	Detection d;
	d.id = id;
	d.classification = "vehicle";
	d.seconds = kStart.tv_sec + seconds;
	d.nanos = nanos;
	return d;
}

class Polling : public ::testing::Test {
protected:
	void SetUp() override
	{
		cfg_ = tarq_category_new("1f", "", 0);
		const std::pair<const char *, const char *> attrs[] = {{"DEVIP", "127.0.0.1"},
			{"HTTP_PORT", "8181"}, {"CREDENTIALS", R"({"certificate":"C","privatekey":"K"})"}};
		for (const auto &[name, value] : attrs)
			tarq_variable_append(cfg_, tarq_variable_new(name, value, ""));
		ASSERT_EQ(sintela_sensor_init(cfg_, "1f", &impl_), 0);
	}
	void TearDown() override
	{
		if (loop_.joinable()) {
			sintela_sensor_stop(impl_);
			loop_.join();
		}
		sintela_sensor_destroy(impl_);
		tarq_category_destroy(cfg_);
	}

	sintela_sensor *dev() { return static_cast<sintela_sensor *>(impl_); }

	void start()
	{
		loop_start_ = realtime();
		loop_ = std::thread(
			[this] { result_.set_value(sintela_sensor_loop(impl_, &Sink::process, &sink_)); });
	}
	/* The loop's result once it returned by itself, or nullopt when it is still running. */
	std::optional<int> result()
	{
		auto future = result_.get_future();
		if (future.wait_for(kWait) != std::future_status::ready)
			return std::nullopt;
		loop_.join();
		return future.get();
	}
	/* Stops the device from the test's thread and gives the loop's result. */
	std::optional<int> stop()
	{
		sintela_sensor_stop(impl_);
		return result();
	}

	std::vector<std::string> messages(int level) const
	{
		std::vector<std::string> out;
		for (const auto &line : log_.lines())
			if (line.level == level)
				out.push_back(line.message);
		return out;
	}

	void stop_during_the_pause(bool answered);

	/* The index of the call the transport's handler is running for. */
	size_t current_call() const { return transport_.call_count() - 1; }

	tarq::options::Scoped options_;
	tarq::log::Capture log_;
	tarq::auditlog::Capture audit_;
	ScriptedTransport transport_;
	Sink sink_;
	tarq_category *cfg_ = nullptr;
	void *impl_ = nullptr;
	timespec loop_start_{};
	std::thread loop_;
	std::promise<int> result_;
};

TEST_F(Polling, StoppedBeforeStartSetsTheMarkAndSendsNothing)
{
	Pauses pause;
	sintela_sensor_stop(impl_);
	const timespec before = realtime();
	EXPECT_EQ(sintela_sensor_loop(impl_, &Sink::process, &sink_), 0);
	const timespec after = realtime();
	EXPECT_TRUE(before_or_at(before, dev()->last_detection_time));
	EXPECT_TRUE(before_or_at(dev()->last_detection_time, after));
	EXPECT_EQ(transport_.call_count(), 0u);
	EXPECT_EQ(Pauses::count(), 0);
	EXPECT_EQ(sink_.calls.load(), 0);
}

/*
 * The device is stopped from the test's thread during the second pause; the
 * second call is answered at once or left pending.
 */
void Polling::stop_during_the_pause(bool answered)
{
	Gate gate;
	Pauses pause([&](int n) {
		if (n == 2)
			gate.arrive();
	});
	const std::string responses[] = {encode_response({recent("car-1", 1, 0)}),
		encode_response({recent("car-2", 2, 0)})};
	transport_.on_call([&](const ScriptedCall &) -> std::optional<ScriptedReply> {
		if (current_call() == 0 || answered)
			return answer(responses[current_call()]);
		return std::nullopt;
	});
	ScriptedClock clock({kStart});
	start();
	ASSERT_TRUE(gate.wait_arrived());
	sintela_sensor_stop(impl_);
	gate.release();
	ASSERT_EQ(result(), 0);

	EXPECT_EQ(Pauses::count(), 2) << "no pause after the stop";
	EXPECT_EQ(transport_.call_count(), 2u);
	EXPECT_EQ(sink_.calls.load(), answered ? 0 : 1);
	/* the first response's detection, and the second's when it came in the one try */
	EXPECT_EQ(audit_.size(), answered ? 2u : 1u);
	EXPECT_TRUE(messages(TARQ_LOG_ERROR).empty());
}

TEST_F(Polling, StopDuringThePauseStillSendsTheRequest)
{
	stop_during_the_pause(true);
}

TEST_F(Polling, StopDuringThePauseGivesAPendingCallOneTry)
{
	stop_during_the_pause(false);
}

TEST_F(Polling, StopDuringTheWaitEndsItAfterTheCurrentTry)
{
	Gate gate;
	Pauses pause;
	sink_.hook = [&](int call) {
		if (call == 3)
			gate.arrive();
	};
	start(); /* no handler: the call stays pending */
	ASSERT_TRUE(gate.wait_arrived());
	sintela_sensor_stop(impl_);
	gate.release();
	ASSERT_EQ(result(), 0);
	EXPECT_EQ(sink_.calls.load(), 3);
	EXPECT_EQ(transport_.call_count(), 1u);
	EXPECT_EQ(Pauses::count(), 1);
	EXPECT_TRUE(messages(TARQ_LOG_ERROR).empty());
}

TEST_F(Polling, AnErrorResultEndsTheLoop)
{
	const struct {
		int code;
		const char *text;
		const char *message;
	} cases[] = {
		{14, "connection refused", "Request error. Code: 14 (connection refused)"},
		{16, "bad certificate", "Request error. Code: 16 (bad certificate)"},
		{4, "Deadline Exceeded", "Request error. Code: 4 (Deadline Exceeded)"},
	};
	Pauses pause;
	transport_.on_call([&](const ScriptedCall &) -> std::optional<ScriptedReply> {
		return answer("", cases[current_call()].code, cases[current_call()].text);
	});
	for (const auto &c : cases) {
		log_.clear();
		result_ = {};
		const size_t calls = transport_.call_count();
		start();
		ASSERT_EQ(result(), -1) << c.message;
		EXPECT_EQ(transport_.call_count(), calls + 1) << c.message;
		EXPECT_EQ(messages(TARQ_LOG_ERROR), std::vector<std::string>{c.message});
	}
}

TEST_F(Polling, NoPromiseWaitsForTheNextPass)
{
	std::vector<int> pauses_at_call;
	Pauses pause;
	transport_.refuse_calls(1);
	transport_.on_call([&](const ScriptedCall &) -> std::optional<ScriptedReply> {
		pauses_at_call.push_back(Pauses::count());
		sintela_sensor_stop(impl_);
		return answer("");
	});
	start();
	ASSERT_EQ(result(), 0);
	EXPECT_EQ(transport_.call_count(), 2u);
	EXPECT_EQ(pauses_at_call, std::vector<int>{2}) << "the answered call came after a second pause";
	EXPECT_EQ(sink_.calls.load(), 0);
	EXPECT_TRUE(log_.lines().empty());
}

TEST_F(Polling, AnUnansweredCallIsGivenUpAfterAThousandTries)
{
	std::atomic<int> sink_at_second_call{-1};
	Pauses pause;
	transport_.on_call([&](const ScriptedCall &) -> std::optional<ScriptedReply> {
		if (current_call() == 1) {
			sink_at_second_call = sink_.calls.load();
			sintela_sensor_stop(impl_);
		}
		return std::nullopt;
	});
	start();
	ASSERT_TRUE(transport_.wait_for_calls(2, 60s));
	ASSERT_EQ(result(), 0);
	EXPECT_EQ(sink_at_second_call.load(), 1000);
	EXPECT_EQ(sink_.calls.load(), 1001) << "one more try of the second call, then the stop";
	EXPECT_EQ(sink_.frames.load(), 0);
	EXPECT_EQ(Pauses::count(), 2);
	const auto calls = transport_.calls();
	ASSERT_EQ(calls.size(), 2u);
	const Request first = decode_request(calls[0].request), second = decode_request(calls[1].request);
	EXPECT_EQ(second.since_seconds, first.since_seconds) << "the mark stayed";
	EXPECT_EQ(second.since_nanos, first.since_nanos) << "the mark stayed";
	EXPECT_TRUE(messages(TARQ_LOG_ERROR).empty());
}

TEST_F(Polling, RequestsCarryTheWindowFromTheMark)
{
	/* call 0 moves the mark twice, call 1 brings nothing, call 2 stops */
	const Detection first = recent("car-1", 1, 123), second = recent("car-2", 2, 456);
	const std::string responses[] = {encode_response({first, second}), encode_response({}), ""};
	Pauses pause;
	std::vector<time_t> clock_at_call;
	transport_.on_call([&](const ScriptedCall &) -> std::optional<ScriptedReply> {
		/* the module's clock: time() reads a coarser one that may still say the second before */
		timespec now{};
		clock_gettime(CLOCK_REALTIME, &now);
		clock_at_call.push_back(now.tv_sec);
		if (current_call() == 2)
			sintela_sensor_stop(impl_);
		return answer(responses[current_call()]);
	});
	ScriptedClock clock({kStart});
	start();
	ASSERT_EQ(result(), 0);

	const auto calls = transport_.calls();
	ASSERT_EQ(calls.size(), 3u);
	const timespec since[] = {{kStart.tv_sec, kStart.tv_usec * 1000}, {second.seconds, second.nanos},
		{second.seconds, second.nanos}};
	for (size_t i = 0; i < calls.size(); i++) {
		EXPECT_EQ(calls[i].method, "api.Onyx/GetDetections") << "call " << i;
		EXPECT_EQ(calls[i].deadline_s, 5) << "call " << i;
		EXPECT_EQ(calls[i].connect_timeout_s, 5) << "call " << i;
		const Request r = decode_request(calls[i].request);
		ASSERT_TRUE(r.decoded) << "call " << i;
		EXPECT_TRUE(r.has_since) << "call " << i;
		EXPECT_TRUE(r.has_until) << "call " << i;
		EXPECT_EQ(r.severities, 0) << "call " << i;
		EXPECT_EQ(r.until_nanos, 0) << "call " << i;
		EXPECT_LE(r.until_seconds, clock_at_call[i]) << "call " << i;
		EXPECT_GE(r.until_seconds, loop_start_.tv_sec) << "call " << i;
		/* the first from the loop's own start, to the nanosecond */
		EXPECT_EQ(r.since_seconds, since[i].tv_sec) << "call " << i;
		EXPECT_EQ(r.since_nanos, since[i].tv_nsec) << "call " << i;
	}
	EXPECT_EQ(audit_.size(), 2u);
	EXPECT_EQ(dev()->last_detection_time.tv_sec, second.seconds) << "an empty response leaves the mark";
	EXPECT_EQ(dev()->last_detection_time.tv_nsec, second.nanos);
}

TEST_F(Polling, DebugOnWritesTheSizes)
{
	const std::string response = encode_response({recent("car-1", 1, 0)});
	for (int32_t debug : {0, 1}) {
		log_.clear();
		result_ = {};
		const size_t calls_before = transport_.call_count();
		dev()->debug_enabled = debug;
		Pauses pause;
		ScriptedClock clock({kStart});
		/* an answered call, then an error result that ends the loop */
		transport_.on_call([&](const ScriptedCall &) -> std::optional<ScriptedReply> {
			if (current_call() == calls_before)
				return answer(response);
			return answer("", 14, "gone");
		});
		start();
		ASSERT_EQ(result(), -1) << "debug " << debug;
		const auto calls = transport_.calls();
		ASSERT_EQ(calls.size(), calls_before + 2) << "debug " << debug;
		std::vector<std::string> expected;
		if (debug) {
			expected = {
				"[0000001f] Sending api_DetectionsRequest (" +
					std::to_string(calls[calls_before].request.size()) + " bytes)",
				"[0000001f] Got api_DetectionsResponse (" + std::to_string(response.size()) +
					" bytes)",
				"[0000001f] Got detection: id: 'car-1'",
				"[0000001f] Sending api_DetectionsRequest (" +
					std::to_string(calls[calls_before + 1].request.size()) + " bytes)",
			};
		}
		auto verbose = messages(TARQ_LOG_VERBOSE);
		for (auto &line : verbose)
			if (line.find("Got detection") != std::string::npos)
				line.resize(line.find(", class"));
		/* the client follows the device's switch: one line of its own per call */
		const auto client_lines = std::erase_if(verbose,
			[](const std::string &line) { return line.rfind("gRPC ", 0) == 0; });
		EXPECT_EQ(client_lines, debug ? 2u : 0u) << "debug " << debug;
		EXPECT_EQ(verbose, expected) << "debug " << debug;
	}
}

TEST_F(Polling, AMalformedResponseIsReportedAndPollingGoesOn)
{
	Pauses pause;
	transport_.on_call([&](const ScriptedCall &) -> std::optional<ScriptedReply> {
		if (current_call() == 0)
			return answer(std::string("\x0a\x05\x0a", 3)); /* cut short */
		sintela_sensor_stop(impl_);
		return answer("");
	});
	start();
	ASSERT_EQ(result(), 0);
	EXPECT_EQ(transport_.call_count(), 2u);
	const auto errors = messages(TARQ_LOG_ERROR);
	ASSERT_EQ(errors.size(), 1u);
	EXPECT_EQ(errors[0].rfind("Response decoding failed: ", 0), 0u) << errors[0];
	EXPECT_EQ(errors[0].find("(none)"), std::string::npos) << errors[0];
}

TEST_F(Polling, ARestartAsksFromWhereTheLastRunLeftOff)
{
	/* run 1: a detection, then an error result; run 2: one call, stopped */
	const Detection seen = recent("car-1", 1, 789);
	Pauses pause;
	transport_.on_call([&](const ScriptedCall &) -> std::optional<ScriptedReply> {
		switch (current_call()) {
		case 0:
			return answer(encode_response({seen}));
		case 1:
			return answer("", 14, "unavailable");
		default:
			sintela_sensor_stop(impl_);
			return answer("");
		}
	});
	ScriptedClock clock({kStart});
	start();
	ASSERT_EQ(result(), -1);
	result_ = {};
	start();
	ASSERT_EQ(result(), 0);

	const auto calls = transport_.calls();
	ASSERT_EQ(calls.size(), 3u);
	const Request first = decode_request(calls[0].request), again = decode_request(calls[2].request);
	EXPECT_EQ(first.since_seconds, kStart.tv_sec) << "the first start sets the mark to the clock";
	EXPECT_EQ(first.since_nanos, kStart.tv_usec * 1000);
	EXPECT_EQ(again.since_seconds, seen.seconds) << "the restart kept the mark";
	EXPECT_EQ(again.since_nanos, seen.nanos);
	EXPECT_EQ(audit_.size(), 1u);
}

TEST_F(Polling, ADetectionDatedPastTheWindowMovesTheMarkToItsEnd)
{
	/* call 0: a detection dated in the year 9999; call 1: its re-report and
	 * another target at the new mark; call 2 stops */
	constexpr int64_t kFar = 253402300799;
	std::vector<Request> requests;
	Pauses pause;
	transport_.on_call([&](const ScriptedCall &call) -> std::optional<ScriptedReply> {
		requests.push_back(decode_request(call.request));
		Detection far = recent("far", 0, 0), next = recent("next", 0, 0);
		far.seconds = kFar;
		switch (current_call()) {
		case 0:
			return answer(encode_response({far}));
		case 1:
			next.seconds = requests[0].until_seconds;
			return answer(encode_response({next, far}));
		default:
			sintela_sensor_stop(impl_);
			return answer("");
		}
	});
	ScriptedClock clock({kStart});
	start();
	ASSERT_EQ(result(), 0);
	ASSERT_EQ(requests.size(), 3u);
	EXPECT_EQ(requests[1].since_seconds, requests[0].until_seconds);
	EXPECT_EQ(requests[1].since_nanos, 0);
	std::vector<std::string> ids;
	for (const auto &e : audit_.entries()) {
		const auto value = e.classifier("GEO-Sintela-id").value_or("");
		ids.push_back(value.substr(10, value.size() - 12)); /* {"value":"..."} */
	}
	EXPECT_EQ(ids, (std::vector<std::string>{"far", "next"}));
}

/* The real pause: a wait on the stop flag that its deadline or a stop ends. */
TEST_F(Polling, ThePauseEndsAtItsDeadlineOrWhenTheDeviceStops)
{
	const struct {
		const char *name;
		unsigned int usec;
		bool stopped_before; /* the flag is set before the pause begins */
		bool stop_during;    /* the device is stopped while it may be waiting */
	} cases[] = {
		{"a short deadline", 1000, false, false},
		{"stopped before", 60000000, true, false},
		{"stopped during", 60000000, false, true},
	};
	for (const auto &c : cases) {
		std::atomic<int32_t> flag{c.stopped_before ? 1 : 0};
		std::atomic<int32_t> *waited = c.stop_during ? &dev()->stop_flag : &flag;
		auto paused = std::async(std::launch::async, [&] { sintela_pause(waited, c.usec); });
		if (c.stop_during)
			sintela_sensor_stop(impl_);
		EXPECT_EQ(paused.wait_for(kWait), std::future_status::ready) << c.name;
	}
}

TEST(PollingRequest, EncodesTheWindow)
{
	const struct {
		const char *name;
		timespec since;
		time_t until;
		size_t capacity;
		bool fits;
	} cases[] = {
		{"a window", {1700000000, 123456789}, 1700000001, 128, true},
		{"the end before the start", {1700000000, 999999999}, 1700000000, 128, true},
		{"zero times", {0, 0}, 0, 128, true},
		{"the largest times", {253402300799, 999999999}, 253402300799, 128, true},
		{"no room", {1700000000, 1}, 1700000001, 8, false},
	};
	for (const auto &c : cases) {
		uint8_t buffer[128];
		size_t size = 0;
		const char *error = nullptr;
		ASSERT_EQ(sintela_detections_request(&c.since, c.until, buffer, c.capacity, &size, &error),
			c.fits)
			<< c.name;
		if (!c.fits) {
			EXPECT_NE(error, nullptr) << c.name;
			continue;
		}
		const Request r = decode_request(std::string(reinterpret_cast<char *>(buffer), size));
		ASSERT_TRUE(r.decoded) << c.name;
		EXPECT_TRUE(r.has_since && r.has_until) << c.name;
		EXPECT_EQ(r.since_seconds, c.since.tv_sec) << c.name;
		EXPECT_EQ(r.since_nanos, c.since.tv_nsec) << c.name;
		EXPECT_EQ(r.until_seconds, c.until) << c.name;
		EXPECT_EQ(r.until_nanos, 0) << c.name;
		EXPECT_EQ(r.severities, 0) << c.name;
	}
}

} // namespace
