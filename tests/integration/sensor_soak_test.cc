/*
 * Soak: one Sintela device polls onyx-sim for 60 s while 1,000 targets move.
 *
 * Two things must hold. Memory stays flat once every target has its track:
 * the tracked blocks and live objects are counted at quiet moments (the
 * server holds one answer back for a while, so the device waits and the
 * audit log can be flushed), and the later counts may not exceed the first.
 * And every accepted update becomes exactly one event: the device's verbose
 * lines say what it decoded; replaying the time mark over them gives the
 * accepted updates, which must match the stored events one for one, and
 * each of them must be the scenario's state of its target at its update time.
 */
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/logger.h"
#include "host/obj2.h"
#include "host/options.h"
#include "host/utils.h"
#include "sensor_device.h"

namespace {

using namespace sensor_device;

constexpr int kTargets = 1000;
constexpr auto kRun = 60s;

struct Decoded {
	std::string id, classification, lat, lng;
	int64_t us; /* last update time, microseconds since the epoch */
};

/* The field after "name: '" up to the next quote; empty when absent. */
std::string field(std::string_view line, std::string_view name)
{
	std::string mark = std::string(name) + ": '";
	auto at = line.find(mark);
	if (at == std::string_view::npos)
		return {};
	auto begin = at + mark.size();
	return std::string(line.substr(begin, line.find('\'', begin) - begin));
}

/* The device's "Got detection" verbose lines, in order. */
std::vector<Decoded> decoded(const tarq::log::Capture &log)
{
	std::vector<Decoded> out;
	for (const auto &line : log.lines()) {
		if (line.level != -1 || line.message.find("Got detection: ") == std::string::npos)
			continue;
		Decoded d;
		d.id = field(line.message, "id");
		d.classification = field(line.message, "class");
		std::string when = field(line.message, "last_update_time");
		auto dot = when.find('.');
		d.us = std::stoll(when.substr(0, dot)) * 1000000 + std::stoll(when.substr(dot + 1));
		std::string pos = field(line.message, "latest_position"); /* lat:%f, lon:%f */
		d.lat = pos.substr(4, pos.find(',') - 4);
		d.lng = pos.substr(pos.find("lon:") + 4);
		out.push_back(d);
	}
	return out;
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
	tarq::log::Capture log;
	tarq::options::Scoped options;
	tarq::options::set_flag(TARQ_OPT_FLAG_DEBUG_DEVICES, true);
	ASSERT_TRUE(tarq::log::set_file("/dev/null"));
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
		return Sample{tarq::memory::outstanding(), tarq::obj2::live()};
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
	ASSERT_TRUE(tarq::log::set_file(""));
	ASSERT_TRUE(status);
	EXPECT_EQ(status->restarts, 0u) << "the device failed during the soak";

	/* Flat memory: every target has its track from the first sample on. */
	size_t tracks = samples.front().objects - objects_before;
	EXPECT_GE(tracks, static_cast<size_t>(kTargets)) << "one track per target";
	EXPECT_LE(tracks, static_cast<size_t>(kTargets) + 20) << "only tracks (and the device) grow";
	for (size_t i = 1; i < samples.size(); i++) {
		EXPECT_LE(samples[i].blocks, samples.front().blocks)
			<< "tracked blocks grew by " << 10 * i << " s\n"
			<< tarq::memory::report();
		EXPECT_LE(samples[i].objects, samples.front().objects)
			<< "live objects grew by " << 10 * i << " s\n"
			<< tarq::obj2::report();
	}

	/* Replay the time mark over what the device decoded: the accepted updates. */
	auto requests = server_->requests();
	ASSERT_FALSE(requests.empty());
	ASSERT_TRUE(requests.front().since);
	int64_t mark = requests.front().since->seconds * 1000000 + requests.front().since->nanos / 1000;
	std::map<std::string, std::vector<Decoded>> accepted;
	size_t skipped = 0, total = 0;
	for (const auto &d : decoded(log)) {
		if (d.us < mark) {
			skipped++;
			continue;
		}
		mark = d.us;
		accepted[d.id].push_back(d);
		total++;
	}
	ASSERT_GT(total, static_cast<size_t>(kTargets) * 10) << "too few updates to call this a soak";

	/* Each accepted update is the scenario's state of its target at that time. */
	std::map<int64_t, std::map<std::string, onyx_sim::Detection>> states;
	size_t checked = 0;
	for (const auto &[id, list] : accepted) {
		for (const auto &d : list) {
			auto &at = states[d.us];
			if (at.empty()) {
				auto now = onyx_sim::Clock::time_point(std::chrono::microseconds(d.us + 1));
				for (auto &s : onyx_sim::detections_at(scenario, server_->origin(), now,
					     std::nullopt, std::nullopt, {}))
					at[s.id] = s;
			}
			auto it = at.find(id);
			ASSERT_NE(it, at.end()) << id << " at " << d.us;
			auto when = it->second.last_update_time;
			EXPECT_EQ(when.seconds * 1000000 + when.nanos / 1000, d.us) << id;
			EXPECT_EQ(fixed6(it->second.position.lat), d.lat) << id << " at " << d.us;
			EXPECT_EQ(fixed6(it->second.position.lng), d.lng) << id << " at " << d.us;
			EXPECT_EQ(it->second.classification, d.classification) << id;
			checked++;
		}
	}

	/* ... and it became exactly one event, in order, and no event came from elsewhere. */
	auto events = stored();
	EXPECT_EQ(events.size(), total) << skipped << " decoded updates were skipped";
	std::map<std::string, std::vector<const tarq::auditlog::Entry *>> by_target;
	for (const auto &e : events)
		by_target[value_of(e.classifier("GEO-Sintela-id"))].push_back(&e);
	EXPECT_EQ(by_target.size(), static_cast<size_t>(kTargets));
	for (const auto &[id, list] : accepted) {
		const auto &got = by_target[id];
		ASSERT_EQ(got.size(), list.size()) << id;
		for (size_t i = 0; i < list.size(); i++) {
			EXPECT_EQ(value_of(got[i]->classifier("GEO-lat")), list[i].lat) << id << " #" << i;
			EXPECT_EQ(value_of(got[i]->classifier("GEO-lng")), list[i].lng) << id << " #" << i;
			EXPECT_EQ(value_of(got[i]->classifier("GEO-Sintela-class")), list[i].classification)
				<< id << " #" << i;
			EXPECT_EQ(got[i]->context, got[0]->context) << id << ": one track";
		}
	}
	std::printf("soak: %zu polls, %zu updates decoded, %zu accepted and stored (%zu checked "
		    "against the scenario), %zu skipped; tracked blocks %zu..%zu, objects %zu..%zu\n",
		requests.size(), total + skipped, total, checked, skipped, samples.front().blocks,
		samples.back().blocks, samples.front().objects, samples.back().objects);
}

} // namespace
