/*
 * Soak: one Sintela device polls onyx-sim for 60 s while 1,000 targets move.
 *
 * Two things must hold. Memory stays flat once every target has its track:
 * the tracked blocks and live objects are counted at quiet moments (the
 * server holds one answer back for a while, so the device waits and the
 * audit log can be flushed), and the later counts may not exceed the first.
 * And every update the server sent becomes exactly one event, however often
 * the server reports it again: the server's answers are made again from its
 * record of each request (the window asked for and the server's time of the
 * answer), and the distinct updates in them must match the stored events one
 * for one, in order, with the target's state at that update.
 */
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/core/logger.h"
#include "host/core/obj2.h"
#include "host/core/options.h"
#include "host/core/utils.h"
#include "sensor_device.h"

namespace {

using namespace sensor_device;

constexpr int kTargets = 1000;
constexpr auto kRun = 60s;

/* One update as the server sent it: the target's state at its last update time. */
struct Update {
	std::string classification, lat, lng;
};
/* Each target's distinct updates, keyed on the update time in nanoseconds. */
using Updates = std::map<std::string, std::map<int64_t, Update>>;

/* Adds the updates of the answer the server made to request r; how many it held. */
size_t add_answer(const onyx_sim::Scenario &scenario, onyx_sim::Clock::time_point origin,
	const onyx_sim::Request &r, Updates *updates)
{
	size_t n = 0;
	for (const auto &d :
		onyx_sim::detections_at(scenario, origin, r.answered_at, r.since, r.until, r.severities)) {
		const int64_t ns = d.last_update_time.seconds * 1000000000 + d.last_update_time.nanos;
		(*updates)[d.id][ns] = {d.classification, fixed6(d.position.lat), fixed6(d.position.lng)};
		n++;
	}
	return n;
}

/*
 * A request reaches up to the current whole second, so an update is in reach
 * only from the next whole second until the target's next update. The
 * updates fall 0.4 to 0.9 s into each second here, so that every target is
 * in reach for a good part of each second.
 */
onyx_sim::Scenario moving_targets()
{
	onyx_sim::Scenario s;
	auto now = std::chrono::time_point_cast<std::chrono::seconds>(onyx_sim::Clock::now());
	s.origin = now - 600ms;
	static const char *kinds[] = {"person", "vehicle", "digging"};
	for (int i = 0; i < kTargets; i++) {
		onyx_sim::Target t;
		char id[16];
		std::snprintf(id, sizeof(id), "t-%04d", i);
		t.id = id;
		t.classification = kinds[i % 3];
		double lat = 55.0 + 0.001 * i, lng = -3.3 + 0.0005 * (i % 50);
		t.path = {{lat, lng}, {lat + 0.02, lng + 0.03}};
		t.speed_mps = 1.0 + (i % 20);
		t.duration = std::chrono::minutes(10);
		/* Spread over half a second, 5 ms apart. */
		t.start = std::chrono::milliseconds(5 * (i % 100));
		s.targets.push_back(t);
	}
	return s;
}

struct Sample {
	size_t blocks, objects;
};

class SensorSoak : public SensorDeviceTest {};

TEST_F(SensorSoak, AThousandMovingTargetsForAMinute)
{
	onyx_sim::Scenario scenario = moving_targets();
	start_server(scenario);
	size_t objects_before = tarq::obj2::live();
	start_device();

	/*
	 * A quiet moment: the server keeps its next answer back for 2 s; once
	 * that call has come in, the device has handled everything before it
	 * and waits, so a flush empties the audit log's queue.
	 */
	auto quiet_sample = [&] {
		/* The call after the next one: surely not under way yet. */
		size_t call = server_->call_count(onyx_sim::Method::detections) + 2;
		server_->fault_once(onyx_sim::Method::detections, call, onyx_sim::Fault::delayed(2000ms));
		EXPECT_TRUE(server_->wait_for_requests(call, 10s));
		EXPECT_TRUE(tarq::auditlog::flush(10s));
		return Sample{tarq::utils::outstanding(), tarq::obj2::live()};
	};

	/* The soak runs for its time; the sleeps pace it, they synchronise nothing. */
	auto began = std::chrono::steady_clock::now();
	std::vector<Sample> samples;
	for (auto at = 10s; at <= kRun; at += 10s) {
		std::this_thread::sleep_until(began + at);
		samples.push_back(quiet_sample());
	}
	auto status = runner_->status(kObjid);
	runner_.reset();
	ASSERT_TRUE(status);
	EXPECT_EQ(status->restarts, 0u) << "the device failed during the soak";

	/* Flat memory: every target has its track from the first sample on. */
	size_t tracks = samples.front().objects - objects_before;
	EXPECT_GE(tracks, static_cast<size_t>(kTargets)) << "one track per target";
	EXPECT_LE(tracks, static_cast<size_t>(kTargets) + 20) << "only tracks (and the device) grow";
	for (size_t i = 1; i < samples.size(); i++) {
		EXPECT_LE(samples[i].blocks, samples.front().blocks)
			<< "tracked blocks grew by " << 10 * i << " s\n"
			<< tarq::utils::report();
		EXPECT_LE(samples[i].objects, samples.front().objects)
			<< "live objects grew by " << 10 * i << " s\n"
			<< tarq::obj2::report();
	}

	/* What the server sent. The device may have been stopped before it had
	 * the last answer: its updates may or may not have become events. */
	std::vector<onyx_sim::Request> requests;
	for (auto &r : server_->requests())
		if (r.method == onyx_sim::Method::detections && r.parsed)
			requests.push_back(std::move(r));
	ASSERT_GT(requests.size(), 10u);
	Updates surely, maybe;
	size_t reported = 0, answered = 0;
	for (size_t i = 0; i < requests.size(); i++) {
		answered += add_answer(scenario, server_->origin(), requests[i], &maybe);
		if (i + 1 < requests.size())
			add_answer(scenario, server_->origin(), requests[i], &surely);
	}
	size_t total = 0;
	for (const auto &[id, list] : surely)
		total += list.size();
	for (const auto &[id, list] : maybe)
		reported += list.size();
	ASSERT_GT(total, static_cast<size_t>(kTargets) * 10) << "too few updates to call this a soak";

	/* Each update became exactly one event, in order, and no event came from elsewhere. */
	auto events = stored();
	std::map<std::string, std::vector<const tarq::auditlog::Entry *>> by_target;
	for (const auto &e : events)
		by_target[value_of(e.classifier("GEO-Sintela-id"))].push_back(&e);
	EXPECT_EQ(by_target.size(), static_cast<size_t>(kTargets));
	/* The last answer was handled whole, or not at all. */
	EXPECT_TRUE(events.size() == total || events.size() == reported)
		<< events.size() << " events for " << total << " updates, or " << reported
		<< " with the last answer's";
	for (const auto &[id, got] : by_target) {
		const auto &sent = maybe[id];
		ASSERT_GE(got.size(), surely[id].size()) << id << ": updates without their event";
		ASSERT_LE(got.size(), sent.size()) << id << ": more events than updates";
		size_t i = 0;
		for (const auto &[ns, update] : sent) {
			if (i == got.size())
				break;
			EXPECT_EQ(value_of(got[i]->classifier("GEO-lat")), update.lat) << id << " #" << i;
			EXPECT_EQ(value_of(got[i]->classifier("GEO-lng")), update.lng) << id << " #" << i;
			EXPECT_EQ(value_of(got[i]->classifier("GEO-Sintela-class")), update.classification)
				<< id << " #" << i;
			EXPECT_EQ(got[i]->context, got[0]->context) << id << ": one track";
			i++;
		}
	}
	std::printf("soak: %zu polls, %zu updates sent (%zu reports of them; %zu before the last "
		    "answer), %zu events stored; tracked blocks %zu..%zu, objects %zu..%zu\n",
		requests.size(), reported, answered, total, events.size(), samples.front().blocks,
		samples.back().blocks, samples.front().objects, samples.back().objects);
}

} // namespace
