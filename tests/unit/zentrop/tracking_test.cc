/*
 * Tests of zentrop's detection handling: DetectionsResponse bytes, encoded
 * here with nanopb, are decoded through decode_detections_cb into a device
 * with a real track registry; the audit Capture shows the events as pushed,
 * the log Capture the messages. The wall clock is scripted where a test
 * checks the times an event carries.
 *
 * Everything runs on the test's thread.
 */
#include <sys/time.h>

#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <jansson.h>

#include "host/audit/auditlog.h"
#include "host/core/journal.h"
#include "host/core/logger.h"
#include "host/core/options.h"
#include "host/testing/auditlog_capture.h"
#include "tarq/logger.h"
#include "tarq/obj2.h"
#include "tarq/uuid.h"

#include "detection.h"
#include "scripted_clock.h"
#include "sintela.h"

namespace {

using tarq::auditlog::Classifier;
using tarq::auditlog::Entry;
using tarq::auditlog::Snapshot;
using zentrop_test::Detection;
using zentrop_test::Device;
using zentrop_test::encode_response;
using zentrop_test::feed;
using zentrop_test::ScriptedClock;

constexpr const char *kSkipped = "Skipping detection because we saw it early";

/* The mark most tests start from. */
constexpr timespec kMark = {100, 500};

Detection at(std::string id, int64_t seconds, int32_t nanos, std::string classification = "vehicle")
{
	Detection d;
	d.id = std::move(id);
	d.classification = std::move(classification);
	d.seconds = seconds;
	d.nanos = nanos;
	return d;
}

/* The text form of the UUID of the track registered under id. */
std::string track_context(sintela_sensor *dev, const std::string &id)
{
	auto *track = static_cast<sintela_track *>(ao2_find(dev->tracks, id.c_str(), OBJ_SEARCH_KEY));
	if (!track)
		return "(no track)";
	char text[40] = {};
	tarq_uuid_to_str(&track->uuid, text, sizeof text);
	ao2_ref(track, -1);
	return text;
}

/* The "value" member of a classifier's JSON text, or why there is none. */
std::string json_value(const std::string &text)
{
	json_error_t error;
	json_t *root = json_loads(text.c_str(), 0, &error);
	if (!root)
		return std::string("(invalid JSON: ") + error.text + ")";
	const char *value = json_string_value(json_object_get(root, "value"));
	std::string out = value ? value : "(no string value)";
	json_decref(root);
	return out;
}

std::string classifier(const Entry &e, const char *name)
{
	return e.classifier(name).value_or("(missing)");
}

class Tracking : public ::testing::Test {
protected:
	void SetUp() override { tarq::options::set_debug(8); }

	/* Debug messages (level 8) that contain text. */
	size_t debug_count(std::string_view text) const
	{
		size_t n = 0;
		for (const auto &line : log_.lines())
			n += line.level == TARQ_LOG_DEBUG && line.message.find(text) != std::string::npos;
		return n;
	}

	tarq::options::Scoped options_;
	tarq::log::Capture log_;
	tarq::auditlog::Capture audit_;
};

/* ---- the time mark ---------------------------------------------------- */

TEST_F(Tracking, DetectionsOlderThanTheMarkLeaveNoTrace)
{
	const struct {
		const char *name;
		int64_t seconds;
		int32_t nanos;
		bool has_update;
		bool accepted;
	} cases[] = {
		{"equal to the mark", 100, 500, true, true},
		{"a nanosecond earlier", 100, 499, true, false},
		{"a nanosecond later", 100, 501, true, true},
		{"earlier second with more nanoseconds", 99, 999999999, true, false},
		{"later second with fewer nanoseconds", 101, 0, true, true},
		{"no last_update_time", 0, 0, false, false},
	};
	for (const auto &c : cases) {
		log_.clear();
		const size_t pushed = audit_.size();
		Device dev("1f");
		dev->last_detection_time = kMark;
		Detection d = at("car-1", c.seconds, c.nanos);
		d.has_update = c.has_update;

		ASSERT_TRUE(feed(dev.get(), encode_response({d}))) << c.name;

		EXPECT_EQ(audit_.size() - pushed, c.accepted ? 1u : 0u) << c.name;
		EXPECT_EQ(dev.tracks(), c.accepted ? 1 : 0) << c.name;
		EXPECT_EQ(debug_count(kSkipped), c.accepted ? 0u : 1u) << c.name;
		const timespec mark = c.accepted ? timespec{c.seconds, c.nanos} : kMark;
		EXPECT_EQ(dev->last_detection_time.tv_sec, mark.tv_sec) << c.name;
		EXPECT_EQ(dev->last_detection_time.tv_nsec, mark.tv_nsec) << c.name;
	}
}

TEST_F(Tracking, OneResponseIsHandledInOrderAgainstTheMovingMark)
{
	Device dev("1f");
	dev->last_detection_time = kMark;
	ASSERT_TRUE(feed(dev.get(),
		encode_response({
			at("a", 100, 500), /* equal: taken, mark stays */
			at("b", 100, 400), /* before the mark */
			at("c", 101, 0),   /* taken, mark moves on */
			at("d", 100, 900), /* after the first mark, before the new one */
			at("e", 101, 0),   /* equal to the new mark */
		})));
	const auto entries = audit_.entries();
	std::vector<std::string> ids;
	for (const auto &e : entries)
		ids.push_back(json_value(classifier(e, "GEO-Sintela-id")));
	EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "e"}));
	EXPECT_EQ(debug_count(kSkipped), 2u);
	EXPECT_EQ(dev->last_detection_time.tv_sec, 101);
	EXPECT_EQ(dev->last_detection_time.tv_nsec, 0);
}

TEST_F(Tracking, AnUpdateIsTakenOnceHoweverOftenItIsReported)
{
	using Response = std::vector<Detection>;
	const struct {
		const char *name;
		std::vector<Response> responses; /* fed in turn */
		time_t window_end;               /* until_time of every request */
		std::vector<std::string> events; /* ids, in order */
		size_t skipped;
		timespec mark;
	} cases[] = {
		{"the same update answered twice", {{at("a", 200, 0)}, {at("a", 200, 0)}}, 1000, {"a"}, 1,
			{200, 0}},
		{"another id at the mark", {{at("a", 200, 0)}, {at("a", 200, 0), at("b", 200, 0)}}, 1000,
			{"a", "b"}, 1, {200, 0}},
		{"a quiet server after a target's end",
			{{at("a", 200, 0)}, {at("a", 200, 0)}, {at("a", 200, 0)}, {at("a", 200, 0)}}, 1000,
			{"a"}, 3, {200, 0}},
		{"the next update of the same id", {{at("a", 200, 0)}, {at("a", 200, 0), at("a", 200, 1)}},
			1000, {"a", "a"}, 1, {200, 1}},
		{"twice in one response", {{at("a", 200, 0), at("a", 200, 0)}}, 1000, {"a"}, 1, {200, 0}},
		/* a detection dated past the window's end: its event, the mark at the end */
		{"dated in the year 9999", {{at("a", 253402300799, 0)}}, 1000, {"a"}, 0, {1000, 0}},
		{"its re-reports and later ones",
			{{at("a", 253402300799, 0)}, {at("b", 1000, 0), at("a", 253402300799, 0)},
				{at("c", 1001, 5)}},
			1000, {"a", "b", "c"}, 1, {1000, 0}},
		{"past the end, the mark never moves back", {{at("a", 900, 0)}, {at("b", 950, 0)}}, 50,
			{"a", "b"}, 0, {kMark.tv_sec, kMark.tv_nsec}},
	};
	for (const auto &c : cases) {
		log_.clear();
		const size_t pushed = audit_.size();
		Device dev("1f");
		dev->last_detection_time = kMark;
		dev->window_end = c.window_end;
		for (const auto &r : c.responses)
			ASSERT_TRUE(feed(dev.get(), encode_response(r))) << c.name;
		const auto entries = audit_.entries();
		std::vector<std::string> ids;
		for (size_t i = pushed; i < entries.size(); i++)
			ids.push_back(json_value(classifier(entries[i], "GEO-Sintela-id")));
		EXPECT_EQ(ids, c.events) << c.name;
		EXPECT_EQ(debug_count(kSkipped), c.skipped) << c.name;
		EXPECT_EQ(dev->last_detection_time.tv_sec, c.mark.tv_sec) << c.name;
		EXPECT_EQ(dev->last_detection_time.tv_nsec, c.mark.tv_nsec) << c.name;
	}
}

/* ---- tracks ----------------------------------------------------------- */

TEST_F(Tracking, OneIdKeepsOneTrackAndItsFirstTime)
{
	/* car-1 first seen, its event; car-1 seen again (the time is not kept), its
	 * event; car-2 first seen, its event */
	ScriptedClock clock({{1700000000, 250000}, {1700000001, 0}, {1600000000, 0}, {1700000002, 0},
		{1700000003, 750000}, {1700000004, 0}});
	Device dev("1f");
	dev->last_detection_time = kMark;
	ASSERT_TRUE(feed(dev.get(), encode_response({at("car-1", 200, 0), at("car-1", 201, 0)})));
	ASSERT_TRUE(feed(dev.get(), encode_response({at("car-2", 202, 0)})));

	const auto entries = audit_.entries();
	ASSERT_EQ(entries.size(), 3u);
	EXPECT_EQ(dev.tracks(), 2);
	EXPECT_EQ(entries[0].context, track_context(dev.get(), "car-1"));
	EXPECT_EQ(entries[1].context, entries[0].context);
	EXPECT_EQ(entries[2].context, track_context(dev.get(), "car-2"));
	EXPECT_NE(entries[2].context, entries[0].context);
	EXPECT_EQ(entries[0].context.size(), 36u);

	EXPECT_EQ(classifier(entries[0], "GEO-target"),
		R"({"value":"target","inited_at":"1700000000250","created":"1700000001000"})");
	EXPECT_EQ(classifier(entries[1], "GEO-target"),
		R"({"value":"target","inited_at":"1700000000250","created":"1700000002000"})");
	EXPECT_EQ(classifier(entries[2], "GEO-target"),
		R"({"value":"target","inited_at":"1700000003750","created":"1700000004000"})");

	EXPECT_EQ(debug_count("Creating new track: 'car-1'"), 1u);
	EXPECT_EQ(debug_count("Got existing track: 'car-1'"), 1u);
	EXPECT_EQ(debug_count("Creating new track: 'car-2'"), 1u);
}

TEST_F(Tracking, LongIdsAreKeptAndFoundInTheirStoredForm)
{
	for (size_t length : {63u, 64u, 127u}) {
		const std::string name = std::to_string(length) + " bytes";
		const std::string id(length, 'x');
		const std::string stored = id.substr(0, SINTELA_TRACK_ID_MAX);
		log_.clear();
		const size_t pushed = audit_.size();
		Device dev("1f");
		dev->last_detection_time = kMark;

		ASSERT_TRUE(feed(dev.get(), encode_response({at(id, 200, 0), at(id, 201, 0)}))) << name;

		EXPECT_EQ(dev.tracks(), 1) << name;
		EXPECT_EQ(debug_count("Got existing track"), 1u) << name;
		const auto entries = audit_.entries();
		ASSERT_EQ(entries.size() - pushed, 2u) << name;
		for (size_t i = pushed; i < entries.size(); i++) {
			EXPECT_EQ(json_value(classifier(entries[i], "GEO-Sintela-id")), stored) << name;
			EXPECT_EQ(entries[i].context, track_context(dev.get(), stored)) << name;
		}
	}
}

TEST_F(Tracking, ATrackWithoutUpdateFor24HoursIsReleased)
{
	constexpr int64_t kDay = 24 * 60 * 60;
	const struct {
		const char *name;
		Detection later; /* after car-1 at 1000 s */
		bool new_track;
	} cases[] = {
		{"24 hours later", at("car-1", 1000 + kDay, 0), false},
		{"a nanosecond more", at("car-1", 1000 + kDay, 1), true},
		{"two days later", at("car-1", 1000 + 2 * kDay, 0), true},
	};
	for (const auto &c : cases) {
		log_.clear();
		const size_t pushed = audit_.size();
		Device dev("1f");
		dev->last_detection_time = kMark;
		ASSERT_TRUE(feed(dev.get(), encode_response({at("car-1", 1000, 0)}))) << c.name;
		ASSERT_TRUE(feed(dev.get(), encode_response({c.later}))) << c.name;

		const auto entries = audit_.entries();
		ASSERT_EQ(entries.size(), pushed + 2) << c.name;
		EXPECT_EQ(entries[pushed + 1].context != entries[pushed].context, c.new_track) << c.name;
		EXPECT_EQ(entries[pushed + 1].context, track_context(dev.get(), "car-1")) << c.name;
		EXPECT_EQ(dev.tracks(), 1) << c.name;
		EXPECT_EQ(debug_count("Releasing track 'car-1': no update for 24 hours"),
			c.new_track ? 1u : 0u)
			<< c.name;
	}
}

TEST_F(Tracking, IdleTracksAreSweptAsTheMarkMovesOn)
{
	constexpr int64_t kDay = 24 * 60 * 60;
	Device dev("1f");
	dev->last_detection_time = kMark;
	ASSERT_TRUE(feed(dev.get(), encode_response({at("gone", 1000, 0), at("stays", 1500, 0)})));
	sintela_tracks_expire(dev.get());
	EXPECT_EQ(dev.tracks(), 2);

	/* a day and a moment after "gone", less than a day after "stays" */
	ASSERT_TRUE(feed(dev.get(), encode_response({at("new", 1001 + kDay, 0)})));
	sintela_tracks_expire(dev.get());
	EXPECT_EQ(dev.tracks(), 2);
	EXPECT_EQ(track_context(dev.get(), "gone"), "(no track)");
	EXPECT_NE(track_context(dev.get(), "stays"), "(no track)");
	EXPECT_EQ(debug_count("Releasing track 'gone': no update for 24 hours"), 1u);

	/* the sweep looks once an hour of the mark: "stays" is due, but not yet looked for */
	ASSERT_TRUE(feed(dev.get(), encode_response({at("new", 1501 + kDay, 0)})));
	sintela_tracks_expire(dev.get());
	EXPECT_EQ(dev.tracks(), 2);
	ASSERT_TRUE(feed(dev.get(), encode_response({at("new", 1001 + kDay + 3600, 0)})));
	sintela_tracks_expire(dev.get());
	EXPECT_EQ(dev.tracks(), 1);
	EXPECT_EQ(track_context(dev.get(), "stays"), "(no track)");
}

/*
 * A track remembers the track whose detection came next, and the next
 * detection takes it without a search when the ids agree: whatever order the
 * server reports in, each id keeps its one track.
 */
TEST_F(Tracking, EachIdFindsItsOwnTrackWhateverTheOrderOfTheResponses)
{
	constexpr int64_t kDay = 24 * 60 * 60;
	const struct {
		const char *name;
		std::vector<std::vector<std::string>> responses; /* ids, in order */
		int64_t step = 1;                                /* seconds between responses */
		size_t new_tracks;
	} cases[] = {
		{"the same order at every poll", {{"a", "b", "c"}, {"a", "b", "c"}, {"a", "b", "c"}}, 1, 3},
		{"the order reversed", {{"a", "b", "c"}, {"c", "b", "a"}, {"a", "b", "c"}}, 1, 3},
		{"one left out, then back", {{"a", "b", "c"}, {"a", "c"}, {"a", "b", "c"}}, 1, 3},
		{"a new one in between", {{"a", "b"}, {"a", "n", "b"}, {"a", "b"}}, 1, 3},
		{"an id twice in a row", {{"a", "a", "b"}, {"a", "b", "b"}}, 1, 2},
		{"two that follow each other both ways", {{"a", "b", "a", "b"}, {"b", "a"}}, 1, 2},
		{"every track released for 24 hours", {{"a", "b"}, {"a", "b"}}, kDay + 1, 4},
	};
	for (const auto &c : cases) {
		log_.clear();
		const size_t pushed = audit_.size();
		Device dev("1f");
		dev->last_detection_time = kMark;
		int64_t second = 200;
		size_t detections = 0;
		std::vector<std::string> order;
		for (const auto &ids : c.responses) {
			std::vector<Detection> response;
			for (const std::string &id : ids) {
				/* a second apart, so that each is a new update of its track */
				response.push_back(at(id, second++, 0));
				order.push_back(id);
			}
			ASSERT_TRUE(feed(dev.get(), encode_response(response))) << c.name;
			detections += ids.size();
			second += c.step;
		}

		const auto entries = audit_.entries();
		ASSERT_EQ(entries.size() - pushed, detections) << c.name;
		EXPECT_EQ(debug_count("Creating new track"), c.new_tracks) << c.name;
		/* each event names its own id, which it takes from the track it was made
		 * for, and the last one of each id carries its registered track's context */
		std::map<std::string, std::string> last;
		for (size_t i = 0; i < order.size(); i++) {
			EXPECT_EQ(json_value(classifier(entries[pushed + i], "GEO-Sintela-id")), order[i])
				<< c.name << ": detection " << i;
			last[order[i]] = entries[pushed + i].context;
		}
		EXPECT_EQ(static_cast<size_t>(dev.tracks()), last.size()) << c.name;
		for (const auto &[id, context] : last) {
			EXPECT_EQ(context, track_context(dev.get(), id)) << c.name << ": " << id;
		}
	}
}

/* ---- the event -------------------------------------------------------- */

TEST_F(Tracking, AResponseBecomesExactlyTheseEntries)
{
	ScriptedClock clock(
		{{1700000000, 123456}, {1700000000, 654321}, {1700000009, 5000}, {1700000009, 999999}});
	Device dev("1f");
	dev->last_detection_time = kMark;
	Detection first = at("car-1", 200, 0, "vehicle");
	first.position = {51.5, -0.125};
	first.severity = 2;
	Detection second = at("walker", 201, 0, "person");
	second.position = {-33.865143, 151.2099};
	ASSERT_TRUE(feed(dev.get(), encode_response({first, second})));

	struct Expected {
		std::string id, target, lat, lng, cls;
	} expected[] = {
		{"car-1", R"({"value":"target","inited_at":"1700000000123","created":"1700000000654"})",
			R"({"value":"51.500000"})", R"({"value":"-0.125000"})", R"({"value":"vehicle"})"},
		{"walker", R"({"value":"target","inited_at":"1700000009005","created":"1700000009999"})",
			R"({"value":"-33.865143"})", R"({"value":"151.209900"})", R"({"value":"person"})"},
	};
	const auto entries = audit_.entries();
	ASSERT_EQ(entries.size(), 2u);
	for (size_t i = 0; i < 2; i++) {
		const Entry &e = entries[i];
		const Expected &x = expected[i];
		EXPECT_EQ(e.objid, "1f") << x.id;
		EXPECT_EQ(e.source, TARQ_AUDIT_SOURCE_SENSOR) << x.id;
		EXPECT_EQ(e.type, 81) << x.id;
		EXPECT_EQ(e.context, track_context(dev.get(), x.id)) << x.id;
		EXPECT_EQ(e.created.tv_sec, i ? 1700000009 : 1700000000) << x.id;
		EXPECT_EQ(e.created.tv_usec, i ? 999999 : 654321) << x.id;
		const std::vector<Classifier> classifiers = {
			{"EVENT-SOURCE", R"({"value":"sensor"})"},
			{"EVENT-DESTINATION", R"({"value":"1"})"},
			{"GEO-target", x.target},
			{"GEO-lat", x.lat},
			{"GEO-lng", x.lng},
			{"GEO-Sintela-class", x.cls},
			{"GEO-Sintela-id", R"({"value":")" + x.id + R"("})"},
			{"message", R"({"text":""})"},
		};
		EXPECT_EQ(e.classifiers, classifiers) << x.id;
		EXPECT_TRUE(e.witnesses.empty()) << x.id;
		EXPECT_TRUE(e.snapshots.empty()) << x.id;
	}
	const std::string ctx = track_context(dev.get(), "car-1");
	EXPECT_EQ(debug_count("Track '" + std::string("car-1") + "', " + ctx +
			  ", classification: 'vehicle', lat: 51.500000, lon: -0.125000"),
		1u);
}

TEST_F(Tracking, PositionAndCreatedTimeFormatting)
{
	const struct {
		const char *name;
		std::optional<std::pair<double, double>> position;
		suseconds_t usec;
		const char *lat, *lng, *millis;
	} cases[] = {
		{"no position", std::nullopt, 0, "0.000000", "0.000000", "000"},
		{"5000 microseconds", std::make_pair(1.0, 2.0), 5000, "1.000000", "2.000000", "005"},
		{"last microsecond", std::make_pair(-1.5, 1e-7), 999999, "-1.500000", "0.000000", "999"},
		{"999 microseconds", std::make_pair(0.0000006, -0.0000004), 999, "0.000001", "-0.000000",
			"000"},
	};
	for (const auto &c : cases) {
		ScriptedClock clock({{1700000000, c.usec}, {1700000000, c.usec}});
		const size_t pushed = audit_.size();
		Device dev("1f");
		dev->last_detection_time = kMark;
		Detection d = at("car-1", 200, 0);
		d.position = c.position;
		ASSERT_TRUE(feed(dev.get(), encode_response({d}))) << c.name;
		const auto entries = audit_.entries();
		ASSERT_EQ(entries.size(), pushed + 1) << c.name;
		const Entry &e = entries.back();
		EXPECT_EQ(json_value(classifier(e, "GEO-lat")), c.lat) << c.name;
		EXPECT_EQ(json_value(classifier(e, "GEO-lng")), c.lng) << c.name;
		const std::string ms = std::string("1700000000") + c.millis;
		EXPECT_EQ(classifier(e, "GEO-target"),
			R"({"value":"target","inited_at":")" + ms + R"(","created":")" + ms + R"("})")
			<< c.name;
	}
}

TEST_F(Tracking, ServerTextsAreEscapedIntoValidJson)
{
	const struct {
		const char *name;
		std::string text;
		std::string value; /* what the JSON's "value" reads back */
		bool verbatim;     /* stored without any escape */
	} cases[] = {
		{"plain", "vehicle", "vehicle", true},
		{"quote and backslash", R"(say "hi" \ bye)", R"(say "hi" \ bye)", false},
		{"short escapes", "a\tb\nc\rd\be\ff", "a\tb\nc\rd\be\ff", false},
		{"other control characters", "\x01x\x1f", "\x01x\x1f", false},
		{"delete stays", "a\x7f", "a\x7f", true},
		{"UTF-8 stays", "Fahrzeug \xc3\xbc \xe2\x9c\x93 \xf0\x9d\x84\x9e",
			"Fahrzeug \xc3\xbc \xe2\x9c\x93 \xf0\x9d\x84\x9e", true},
		{"stray byte",
			"a\xff"
			"b",
			"a\xef\xbf\xbd"
			"b",
			false},
		{"cut sequence", "a\xc3", "a\xef\xbf\xbd", false},
		{"overlong form", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", false},
		{"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false},
		{"all quotes", std::string(127, '"'), std::string(127, '"'), false},
		{"all control", std::string(127, '\x01'), std::string(127, '\x01'), false},
	};
	for (const auto &c : cases) {
		const size_t pushed = audit_.size();
		Device dev("1f");
		dev->last_detection_time = kMark;
		const std::string id = c.text.substr(0, SINTELA_TRACK_ID_MAX);
		ASSERT_TRUE(feed(dev.get(), encode_response({at(id, 200, 0, c.text)}))) << c.name;
		const auto entries = audit_.entries();
		ASSERT_EQ(entries.size(), pushed + 1) << c.name;
		const std::string cls = classifier(entries.back(), "GEO-Sintela-class");
		EXPECT_EQ(json_value(cls), c.value) << c.name << ": " << cls;
		if (c.verbatim) {
			EXPECT_EQ(cls, "{\"value\":\"" + c.text + "\"}") << c.name;
		}
		const std::string stored = classifier(entries.back(), "GEO-Sintela-id");
		const std::string value = json_value(stored);
		EXPECT_EQ(value, c.value.substr(0, value.size())) << c.name << ": " << stored;
	}
}

/* ---- associated devices ---------------------------------------------- */

TEST_F(Tracking, AssociatedDevicesBecomeWitnessesAndSnapshots)
{
	const struct {
		const char *name;
		std::optional<std::string> attribute;
		bool pushed;
		std::vector<std::string> devices;
		const char *log; /* a message expected, or nullptr */
		size_t times;    /* how often, for the two events */
	} cases[] = {
		{"absent", std::nullopt, true, {}, nullptr, 0},
		{"empty array", "[]", true, {}, nullptr, 0},
		{"two names", R"(["cam-1","cam-2"])", true, {"cam-1", "cam-2"}, nullptr, 0},
		/* said once for the text, not for every event */
		{"one non-string skipped", R"(["cam-1",7,"cam-2"])", true, {"cam-1", "cam-2"},
			R"(Skipping element 1 of 'ASSOCIATED_DEVICES' attribute, which is no string: '["cam-1",7,"cam-2"]')",
			1},
		{"non-strings skipped", R"(["cam-1",7,null,{"a":1},["x"],"cam-2"])", true, {"cam-1", "cam-2"},
			"Skipping 4 elements of 'ASSOCIATED_DEVICES' attribute, which are no strings (the "
			"first is element 1)",
			1},
		/* an event dropped: said for each */
		{"an object", R"({"cam-1":true})", false, {},
			R"(Failed to parse 'ASSOCIATED_DEVICES' attribute: '{"cam-1":true}')", 2},
		{"not JSON", "cam-1, cam-2", false, {},
			"Failed to parse 'ASSOCIATED_DEVICES' attribute: 'cam-1, cam-2'", 2},
	};
	for (const auto &c : cases) {
		log_.clear();
		const size_t pushed = audit_.size();
		Device dev("1f", c.attribute);
		dev->last_detection_time = kMark;
		tarq::journal::Recorder journal;

		/* The second detection finds the track the first one made, whatever became of its event. */
		ASSERT_TRUE(feed(dev.get(), encode_response({at("car-1", 200, 0), at("car-1", 201, 7)})))
			<< c.name;

		EXPECT_EQ(dev.tracks(), 1) << c.name;
		EXPECT_EQ(debug_count("Got existing track: 'car-1'"), 1u) << c.name;
		EXPECT_EQ(dev->last_detection_time.tv_sec, 201) << c.name;
		EXPECT_EQ(dev->last_detection_time.tv_nsec, 7) << c.name;
		if (c.log)
			EXPECT_EQ(log_.count(c.log), c.times) << c.name;
		else
			EXPECT_EQ(log_.count("ASSOCIATED_DEVICES"), 0u) << c.name;

		const auto entries = audit_.entries();
		ASSERT_EQ(entries.size() - pushed, c.pushed ? 2u : 0u) << c.name;
		std::vector<Snapshot> snapshots;
		for (const auto &name : c.devices)
			snapshots.push_back({name, 0, std::nullopt});
		for (size_t i = pushed; i < entries.size(); i++) {
			EXPECT_EQ(entries[i].witnesses, c.devices) << c.name;
			EXPECT_EQ(entries[i].snapshots, snapshots) << c.name;
		}

		/* per event: witness, snapshot, for each device in turn, then the push */
		std::vector<std::string> expected;
		for (size_t i = pushed; i < entries.size(); i++) {
			for (const auto &name : c.devices) {
				expected.push_back("tarq_auditentry_add_witness:" + name);
				expected.push_back("tarq_auditentry_add_snapshot_w_retry:" + name + ":0");
			}
			expected.push_back("tarq_auditlog_push:" + entries[i].context);
		}
		std::vector<std::string> calls;
		for (const auto &call : journal.calls())
			for (const char *kept : {"tarq_auditentry_add_witness:",
				     "tarq_auditentry_add_snapshot_w_retry:", "tarq_auditlog_push:"})
				if (call.rfind(kept, 0) == 0)
					calls.push_back(call);
		EXPECT_EQ(calls, expected) << c.name;
	}
}

TEST_F(Tracking, AssociatedDevicesFollowTheAttributesText)
{
	/* The attribute's text is replaced between responses, as a reload of the
	 * configuration would; each text is read, and reported, once. */
	Device dev("1f", R"(["cam-1",7])");
	dev->last_detection_time = kMark;
	tarq_variable *attribute = tarq_category_first(dev->cfg);
	const char *own = attribute->value;
	const struct {
		const char *text; /* nullptr: the device's own */
		std::vector<std::string> witnesses;
		size_t warnings; /* in all, so far */
	} steps[] = {
		{nullptr, {"cam-1"}, 1},
		{nullptr, {"cam-1"}, 1},
		{R"(["cam-2",false])", {"cam-2"}, 2},
		{R"(["cam-2",false])", {"cam-2"}, 2},
		{nullptr, {"cam-1"}, 3},
	};
	std::string text;
	int64_t second = 200;
	for (const auto &s : steps) {
		text = s.text ? s.text : own;
		attribute->value = text.c_str();
		const size_t pushed = audit_.size();
		ASSERT_TRUE(feed(dev.get(), encode_response({at("car-1", second++, 0)}))) << text;
		const auto entries = audit_.entries();
		ASSERT_EQ(entries.size(), pushed + 1) << text;
		EXPECT_EQ(entries.back().witnesses, s.witnesses) << text;
		EXPECT_EQ(log_.count("of 'ASSOCIATED_DEVICES' attribute, which is no string"), s.warnings)
			<< text;
	}
	attribute->value = own;
}

/* ---- the callback's contract ------------------------------------------ */

TEST_F(Tracking, NoStreamOrAnotherFieldReadsNothing)
{
	Device dev("1f");
	dev->last_detection_time = kMark;
	dev->debug_enabled = 1;
	void *arg = dev.get();

	/* The bytes of one whole detection, which the callback must leave unread. */
	const std::string response = encode_response({at("car-1", 200, 0)});
	const std::string element = response.substr(2);
	ASSERT_EQ(static_cast<unsigned char>(response[1]), element.size());

	for (pb_size_t tag : {pb_size_t{0}, pb_size_t{2}, pb_size_t{6}}) {
		pb_field_iter_t field{};
		field.tag = tag;
		pb_istream_t stream =
			pb_istream_from_buffer(reinterpret_cast<const pb_byte_t *>(element.data()),
				element.size());
		EXPECT_TRUE(decode_detections_cb(&stream, &field, &arg)) << "tag " << tag;
		EXPECT_EQ(stream.bytes_left, element.size()) << "tag " << tag;
	}
	pb_field_iter_t field{};
	field.tag = api_DetectionsResponse_detections_tag;
	EXPECT_TRUE(decode_detections_cb(nullptr, &field, &arg));

	EXPECT_EQ(audit_.size(), 0u);
	EXPECT_EQ(dev.tracks(), 0);
	EXPECT_EQ(dev->last_detection_time.tv_sec, kMark.tv_sec);
	EXPECT_EQ(dev->last_detection_time.tv_nsec, kMark.tv_nsec);
	EXPECT_TRUE(log_.lines().empty());
}

/* Protocol buffer bytes written by hand, for what the encoder will not make. */
std::string varint(uint64_t value)
{
	std::string out;
	do {
		const auto byte = static_cast<char>((value & 0x7f) | (value > 0x7f ? 0x80 : 0));
		out += byte;
		value >>= 7;
	} while (value);
	return out;
}
std::string field_bytes(uint32_t tag, const std::string &bytes)
{
	return varint(tag << 3 | 2) + varint(bytes.size()) + bytes;
}
std::string field_varint(uint32_t tag, uint64_t value)
{
	return varint(tag << 3) + varint(value);
}
/* One element of DetectionsResponse.detections with these bytes. */
std::string element(const std::string &detection)
{
	return field_bytes(1, detection);
}
std::string stamp(int64_t seconds, int32_t nanos)
{
	return field_varint(1, static_cast<uint64_t>(seconds)) +
		field_varint(2, static_cast<uint32_t>(nanos));
}

TEST_F(Tracking, AnUndecodableDetectionIsSkippedAndTheRestHandled)
{
	const std::string updated = field_bytes(3, stamp(250, 0));
	const struct {
		const char *name;
		std::string detection; /* the bytes of the middle detection */
		const char *error;     /* the one error line */
	} cases[] = {
		{"id of 128 bytes", field_bytes(1, std::string(128, 'y')) + updated,
			"Skipping detection 'yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy': its id is longer than 127 bytes"},
		{"id of 5000 bytes after the time", updated + field_bytes(1, "z" + std::string(4999, 'y')),
			"Skipping detection 'zyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy': its id is longer than 127 bytes"},
		{"classification of 128 bytes",
			field_bytes(5, std::string(128, 'c')) + field_bytes(1, "car-2"),
			"Skipping detection 'car-2': its classification is longer than 127 bytes"},
		{"both too long",
			field_bytes(1, std::string(200, 'y')) + field_bytes(5, std::string(128, 'c')),
			"Skipping detection 'yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy': its id and classification are "
			"longer than 127 bytes"},
		{"a time that is no message", field_bytes(1, "car-2") + field_varint(3, 7),
			"Skipping detection 'car-2': it cannot be decoded: wrong wire type"},
		{"a cut time", field_bytes(1, "car-2") + field_bytes(3, "\x08"),
			"Skipping detection 'car-2': it cannot be decoded: "},
		{"a severity beyond 32 bits", field_bytes(1, "car-2") + field_varint(6, 1ull << 32),
			"Skipping detection 'car-2': it cannot be decoded: integer too large"},
	};
	for (const auto &c : cases) {
		log_.clear();
		const size_t pushed = audit_.size();
		Device dev("1f");
		dev->last_detection_time = kMark;
		const std::string bytes = encode_response({at("car-1", 200, 0)}) + element(c.detection) +
			encode_response({at("car-3", 300, 0)});

		EXPECT_TRUE(feed(dev.get(), bytes)) << c.name;

		const auto entries = audit_.entries();
		ASSERT_EQ(entries.size(), pushed + 2) << c.name;
		EXPECT_EQ(json_value(classifier(entries[pushed], "GEO-Sintela-id")), "car-1") << c.name;
		EXPECT_EQ(json_value(classifier(entries[pushed + 1], "GEO-Sintela-id")), "car-3") << c.name;
		EXPECT_EQ(dev.tracks(), 2) << c.name;
		EXPECT_EQ(dev->last_detection_time.tv_sec, 300) << c.name;
		std::vector<std::string> errors;
		for (const auto &line : log_.lines())
			if (line.level == TARQ_LOG_ERROR)
				errors.push_back(line.message);
		ASSERT_EQ(errors.size(), 1u) << c.name;
		EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << c.name << ": " << errors[0];
	}
}

/* The detection decoder reads what nanopb's pb_decode reads from the same bytes, and fails where it fails. */
TEST_F(Tracking, DetectionsDecodeAsNanopbDecodesThem)
{
	const std::string id = field_bytes(1, "car-1");
	const struct {
		const char *name;
		std::string bytes;
		bool decodes = true;
	} cases[] = {
		{"empty", ""},
		{"every field",
			id + field_bytes(2, stamp(90, 5)) + field_bytes(3, stamp(100, 999999999)) +
				field_bytes(4,
					std::string(
						"\x09\x00\x00\x00\x00\x00\x00\xf0\x3f\x11\x00\x00\x00\x00\x00\x00\x00\xc0",
						18)) +
				field_bytes(5, "vehicle") + field_varint(6, 2)},
		{"fields in reverse order",
			field_varint(6, 3) + field_bytes(5, "person") + field_bytes(3, stamp(7, 8)) + id},
		{"127-byte texts",
			field_bytes(1, std::string(127, 'i')) + field_bytes(5, std::string(127, 'c'))},
		{"the last text counts",
			id + field_bytes(1, "car-2") + field_bytes(5, "a") + field_bytes(5, "")},
		{"repeated times merge",
			field_bytes(3, field_varint(1, 100)) + field_bytes(3, field_varint(2, 7))},
		{"severity of 32 bits", field_varint(6, 0xffff'ffffull)},
		{"negative severity", field_varint(6, static_cast<uint64_t>(-1)), false},
		{"severity beyond 32 bits", field_varint(6, 0x1'0000'0005ull), false},
		{"id of 128 bytes", field_bytes(1, std::string(128, 'i')), false},
		{"a text that is no string", field_varint(1, 5), false},
		{"zero tag", id + std::string("\x00\x01", 2), false},
		{"a cut field",
			id +
				std::string("\x2a\x05"
					    "ab",
					4),
			false},
		{"unknown fields",
			id + field_varint(9, 1) + field_bytes(10, "xyz") +
				std::string("\x3d\x01\x02\x03\x04", 5) +
				std::string("\x41\x01\x02\x03\x04\x05\x06\x07\x08", 9) +
				field_bytes(3, stamp(5, 6))},
		{"embedded NUL in the id", field_bytes(1, std::string("ab\0cd", 5))},
	};
	for (const auto &c : cases) {
		api_Detection ours = api_Detection_init_zero, theirs = api_Detection_init_zero;
		pb_istream_t a = pb_istream_from_buffer(reinterpret_cast<const pb_byte_t *>(c.bytes.data()),
			c.bytes.size());
		pb_istream_t b = pb_istream_from_buffer(reinterpret_cast<const pb_byte_t *>(c.bytes.data()),
			c.bytes.size());
		sintela_detection_fault fault;
		ASSERT_EQ(pb_decode(&b, &api_Detection_msg, &theirs), c.decodes)
			<< c.name << ": " << PB_GET_ERROR(&b);
		ASSERT_EQ(sintela_decode_detection(&a, &ours, &fault), c.decodes) << c.name;
		if (!c.decodes)
			continue;
		EXPECT_EQ(a.bytes_left, 0u) << c.name;
		EXPECT_EQ(std::memcmp(ours.id, theirs.id, sizeof ours.id), 0) << c.name;
		EXPECT_EQ(std::memcmp(ours.classification, theirs.classification, sizeof ours.classification),
			0)
			<< c.name;
		EXPECT_EQ(ours.has_start_time, theirs.has_start_time) << c.name;
		EXPECT_EQ(ours.start_time.seconds, theirs.start_time.seconds) << c.name;
		EXPECT_EQ(ours.start_time.nanos, theirs.start_time.nanos) << c.name;
		EXPECT_EQ(ours.has_last_update_time, theirs.has_last_update_time) << c.name;
		EXPECT_EQ(ours.last_update_time.seconds, theirs.last_update_time.seconds) << c.name;
		EXPECT_EQ(ours.last_update_time.nanos, theirs.last_update_time.nanos) << c.name;
		EXPECT_EQ(ours.has_latest_position, theirs.has_latest_position) << c.name;
		EXPECT_EQ(ours.latest_position.latitude, theirs.latest_position.latitude) << c.name;
		EXPECT_EQ(ours.latest_position.longitude, theirs.latest_position.longitude) << c.name;
		EXPECT_EQ(std::memcmp(&ours.severity, &theirs.severity, sizeof ours.severity), 0) << c.name;
	}
}

TEST_F(Tracking, DebugOnWritesEveryDecodedDetection)
{
	for (int32_t debug : {0, 1, 0x40000000}) {
		log_.clear();
		Device dev("1f");
		dev->last_detection_time = kMark;
		dev->debug_enabled = debug;
		Detection kept = at("car-1", 200, 123456789, "vehicle");
		kept.position = {1.5, -2.25};
		kept.severity = 7; /* not a DetectionSeverity: servers may send any number */
		Detection skipped = at("walker", 99, 5000, "person");
		ASSERT_TRUE(feed(dev.get(), encode_response({kept, skipped})));

		std::vector<std::string> verbose;
		for (const auto &line : log_.lines())
			if (line.level == TARQ_LOG_VERBOSE)
				verbose.push_back(line.message);
		std::vector<std::string> expected;
		if (debug) {
			expected = {
				"[0000001f] Got detection: id: 'car-1', class: 'vehicle', severety: '7', "
				"last_update_time: '200.123456', latest_position: 'lat:1.500000, lon:-2.250000'",
				"[0000001f] Got detection: id: 'walker', class: 'person', severety: '0', "
				"last_update_time: '99.000005', latest_position: 'lat:0.000000, lon:0.000000'",
			};
		}
		EXPECT_EQ(verbose, expected) << "debug_enabled " << debug;
	}
}

/* The longest verbose line a server can cause: two texts of 127 bytes, the widest
 * numbers, and positions at the far end of a double, each 317 characters in %f. */
TEST_F(Tracking, DebugOnWritesTheLongestDetectionLineWhole)
{
	Device dev("ffffffffffff");
	dev->last_detection_time = kMark;
	dev->debug_enabled = 1;
	const std::string id(127, 'i'), classification(127, 'c');
	Detection d = at(id, INT64_MIN, -999999999, classification);
	d.position = {-DBL_MAX, -DBL_MAX};
	d.severity = INT32_MIN;
	ASSERT_TRUE(feed(dev.get(), encode_response({d})));

	std::string position(318, '\0');
	position.resize(static_cast<size_t>(std::snprintf(position.data(), position.size(), "%f", -DBL_MAX)));
	ASSERT_EQ(position.size(), 317u);
	const std::string expected = "[ffffffffffff] Got detection: id: '" + id + "', class: '" +
		classification +
		"', severety: '-2147483648', last_update_time: '-9223372036854775808.-999999', "
		"latest_position: 'lat:" +
		position + ", lon:" + position + "'";
	std::vector<std::string> verbose;
	for (const auto &line : log_.lines())
		if (line.level == TARQ_LOG_VERBOSE)
			verbose.push_back(line.message);
	EXPECT_EQ(verbose, std::vector<std::string>{expected});
}

TEST_F(Tracking, DebugMessagesFollowTheHostLevels)
{
	const struct {
		const char *name;
		int debug;
		unsigned int flags;
		std::vector<std::pair<std::string, int>> levels;
		bool written;
	} cases[] = {
		{"global 8", 8, 0, {}, true},
		{"global 7", 7, 0, {}, false},
		{"module 8", 0, TARQ_OPT_FLAG_DEBUG_MODULE, {{"zentrop", 8}}, true},
		{"file 8", 0, TARQ_OPT_FLAG_DEBUG_MODULE, {{"tracking.cc", 8}}, true},
		{"module levels off", 0, 0, {{"zentrop", 8}}, false},
	};
	for (const auto &c : cases) {
		tarq::options::Scoped scoped;
		tarq::options::set_debug(c.debug);
		tarq::options::set_flags(c.flags);
		for (const auto &[name, level] : c.levels)
			tarq::options::set_module_level(name, level);
		log_.clear();
		Device dev("1f");
		dev->last_detection_time = kMark;
		ASSERT_TRUE(feed(dev.get(), encode_response({at("car-1", 200, 0), at("car-1", 50, 0)})))
			<< c.name;
		const size_t n = c.written ? 1 : 0;
		EXPECT_EQ(debug_count("Creating new track: 'car-1'"), n) << c.name;
		EXPECT_EQ(debug_count("Track 'car-1', "), n) << c.name;
		EXPECT_EQ(debug_count(kSkipped), n) << c.name;
	}
}

/* ---- storage ---------------------------------------------------------- */

TEST_F(Tracking, EventsLandInTheDatabaseAndSurviveARestart)
{
	char dir_template[] = "/tmp/zentrop-tracking-XXXXXX";
	ASSERT_NE(mkdtemp(dir_template), nullptr);
	const std::filesystem::path dir = dir_template;
	const std::string db = (dir / "audit.db").string();
	std::string error;
	ASSERT_TRUE(tarq::auditlog::start(db, &error)) << error;
	{
		Device dev("1f", R"(["cam-1"])");
		dev->last_detection_time = kMark;
		ASSERT_TRUE(feed(dev.get(),
			encode_response({at("car-1", 200, 0), at("car-2", 201, 0),
				at("car-1", 202, 0, R"(odd "class" \)")})));
	}
	tarq::auditlog::stop();
	ASSERT_TRUE(tarq::auditlog::start(db, &error)) << error;
	const auto stored = tarq::auditlog::read({}, &error);
	tarq::auditlog::stop();
	std::filesystem::remove_all(dir);

	ASSERT_TRUE(error.empty()) << error;
	const auto pushed = audit_.entries();
	ASSERT_EQ(pushed.size(), 3u);
	ASSERT_EQ(stored.size(), pushed.size());
	for (size_t i = 0; i < stored.size(); i++) {
		EXPECT_EQ(stored[i].objid, pushed[i].objid) << "event " << i;
		EXPECT_EQ(stored[i].source, pushed[i].source) << "event " << i;
		EXPECT_EQ(stored[i].type, pushed[i].type) << "event " << i;
		EXPECT_EQ(stored[i].context, pushed[i].context) << "event " << i;
		EXPECT_EQ(stored[i].created.tv_sec, pushed[i].created.tv_sec) << "event " << i;
		EXPECT_EQ(stored[i].created.tv_usec, pushed[i].created.tv_usec) << "event " << i;
		EXPECT_EQ(stored[i].classifiers, pushed[i].classifiers) << "event " << i;
		EXPECT_EQ(stored[i].witnesses, pushed[i].witnesses) << "event " << i;
		EXPECT_EQ(stored[i].snapshots, pushed[i].snapshots) << "event " << i;
	}
	EXPECT_EQ(stored[0].context, stored[2].context);
	EXPECT_EQ(json_value(classifier(stored[2], "GEO-Sintela-class")), R"(odd "class" \)");
}

} // namespace
