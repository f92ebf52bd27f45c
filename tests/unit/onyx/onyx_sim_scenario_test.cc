/*
 * onyx-sim without the network: scenario files (the demo's among them) and
 * what they refuse, the --fault options, and the status counters.
 * The window itself is tested over gRPC (tests/integration/onyx_sim_test.cc).
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "onyx_sim.h"

namespace {

using namespace std::chrono_literals;
using onyx_sim::Clock;
using onyx_sim::Fault;
using onyx_sim::Method;

// Loads the demo file from the source tree and checks it at two moments. The time is an argument
// of detections_at and counters_at, so an hour passes without waiting. The set folds repeated
// classes, so it checks which kinds occur and not how many targets have each.
TEST(OnyxSimScenario, ReadsTheDemoScenario)
{
	onyx_sim::Scenario s;
	std::string error;
	ASSERT_TRUE(onyx_sim::load_scenario(TARQ_SOURCE_DIR "/etc/onyx-demo-scenario.json", &s, &error))
		<< error;
	std::set<std::string> classes;
	for (const onyx_sim::Target &t : s.targets) {
		classes.insert(t.classification);
	}
	EXPECT_EQ(classes, (std::set<std::string>{"person", "vehicle", "digging"}));
	EXPECT_EQ(s.status.sitename, "demo-fibre-north");
	EXPECT_FALSE(s.origin) << "the demo starts when the server does";

	/* An hour in, everything has ended and each target was updated. */
	const Clock::time_point origin = Clock::now();
	auto all = onyx_sim::detections_at(s, origin, origin + 3600s, {}, {}, {});
	EXPECT_EQ(all.size(), s.targets.size());
	EXPECT_EQ(onyx_sim::counters_at(s, origin, origin + 3600s).active_events, 0);
	// At the origin itself the result must be empty, which holds only while each demo target has a
	// start later than zero.
	EXPECT_TRUE(onyx_sim::detections_at(s, origin, origin, {}, {}, {}).empty())
		<< "nobody starts at once";
}

TEST(OnyxSimScenario, SaysWhatIsWrongWithAScenario)
{
	// Each case breaks one thing and names a fragment of the message expected for it. For faults
	// inside a target the fragment carries the place, such as targets[0].path[1], counted from 0.
	// Several values lie just past a limit: latitude 91, severity 4, and 4294967296, which is 2^32
	// and one more than 32 bits can hold.
	const struct {
		const char *name;
		const char *json;
		const char *says;
	} cases[] = {
		{"not JSON", "{\"targets\": [", "line 1"},
		{"not an object", "[]", "must be a JSON object"},
		{"no targets", "{}", "needs \"targets\""},
		{"a typo", "{\"targets\": [], \"update_interval\": 1}", "unknown member \"update_interval\""},
		{"a target without an id", "{\"targets\": [{\"path\": [[1, 2]]}]}",
			"targets[0]: needs \"id\""},
		{"a target without a path", "{\"targets\": [{\"id\": \"x\"}]}", "targets[0]: needs \"path\""},
		{"an empty path", "{\"targets\": [{\"id\": \"x\", \"path\": []}]}", "targets[0].path"},
		{"a point off the globe", "{\"targets\": [{\"id\": \"x\", \"path\": [[1, 2], [91, 0]]}]}",
			"targets[0].path[1]: lies outside"},
		{"a point of one number", "{\"targets\": [{\"id\": \"x\", \"path\": [[1]]}]}",
			"must be [lat, lng]"},
		{"a negative speed",
			"{\"targets\": [{\"id\": \"x\", \"path\": [[1, 2]], \"speed_mps\": -1}]}",
			"targets[0].speed_mps"},
		{"an interval of 0",
			"{\"targets\": [{\"id\": \"x\", \"path\": [[1, 2]], \"update_interval_s\": 0}]}",
			"must be above 0"},
		{"an unknown severity",
			"{\"targets\": [{\"id\": \"x\", \"path\": [[1, 2]], \"severity\": \"dire\"}]}",
			"unknown severity \"dire\""},
		{"a severity out of range",
			"{\"targets\": [{\"id\": \"x\", \"path\": [[1, 2]], \"severity\": 4}]}",
			"must be 0 to 3"},
		{"a repeated id",
			"{\"targets\": [{\"id\": \"x\", \"path\": [[1, 2]]}, {\"id\": \"x\", \"path\": [[1, 2]]}]}",
			"targets[1].id: repeats \"x\""},
		{"a counter out of range", "{\"targets\": [], \"status\": {\"num_open_files\": 4294967296}}",
			"status.num_open_files: is out of range"},
	};
	for (const auto &c : cases) {
		onyx_sim::Scenario s;
		std::string error;
		EXPECT_FALSE(onyx_sim::parse_scenario(c.json, &s, &error)) << c.name;
		// Looks for the fragment anywhere in the message, so the wording around it may change
		// without breaking the test.
		EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
	}
}

// A site's worth of targets loads, and a repeated id is still found among them.
TEST(OnyxSimScenario, LoadsAHundredThousandTargetsAndFindsARepeatAmongThem)
{
	// The ids run from t-0 to t-99999. Loading this many in a unit test is practical only if the
	// search for repeats doesn't compare each id with all the earlier ones.
	constexpr int kTargets = 100000;
	std::string json = "{\"targets\": [";
	for (int i = 0; i < kTargets; ++i) {
		// The comma goes before each target but the first, so the list can be closed or continued
		// after the loop.
		json += (i ? "," : "") + std::string("{\"id\": \"t-") + std::to_string(i) +
			"\", \"path\": [[1, 2]]}";
	}
	// Copied while the list is still open, so this must come before the closing brackets are added
	// to json. The extra target gets index 100000.
	const std::string repeated = json + ", {\"id\": \"t-4242\", \"path\": [[1, 2]]}]}";
	json += "]}";
	onyx_sim::Scenario s;
	std::string error;
	ASSERT_TRUE(onyx_sim::parse_scenario(json, &s, &error)) << error;
	EXPECT_EQ(s.targets.size(), static_cast<size_t>(kTargets));
	EXPECT_EQ(s.targets.back().id, "t-99999");
	EXPECT_FALSE(onyx_sim::parse_scenario(repeated, &s, &error));
	// The error names the later of the two, at index 100000, and not the first use of the id at
	// index 4242.
	EXPECT_NE(error.find("targets[100000].id: repeats \"t-4242\""), std::string::npos) << error;
}

TEST(OnyxSimScenario, ReadsSeveritiesByNameOrNumber)
{
	// The inner quotes belong to the JSON, so the first three cases are strings and the last two
	// numbers. Names are accepted in either case, short or with the full enum prefix; 0 and 3 are
	// the ends of the numeric range.
	const struct {
		const char *severity;
		int value;
	} cases[] = {{"\"low\"", 1}, {"\"MEDIUM\"", 2}, {"\"DETECTION_SEVERITY_HIGH\"", 3}, {"0", 0},
		{"3", 3}};
	for (const auto &c : cases) {
		const std::string json =
			std::string("{\"targets\": [{\"id\": \"x\", \"path\": [[1, 2]], \"severity\": ") +
			c.severity + "}]}";
		onyx_sim::Scenario s;
		std::string error;
		ASSERT_TRUE(onyx_sim::parse_scenario(json, &s, &error)) << c.severity << ": " << error;
		EXPECT_EQ(s.targets.at(0).severity, c.value) << c.severity;
	}
}

TEST(OnyxSimScenario, ParsesFaultSpecifications)
{
	// A rule reads method@call=kind, with a plus after the call number when it also holds for
	// later calls, and for some kinds an argument after a colon. So "status@3+=delay:1500" applies
	// from the third status call onwards.
	const struct {
		const char *text;
		Method method;
		size_t call;
		bool onwards;
		Fault::Kind kind;
	} good[] = {
		{"detections@1=status:14:down for maintenance", Method::detections, 1, false,
			Fault::Kind::status},
		{"status@3+=delay:1500", Method::status, 3, true, Fault::Kind::delay},
		{"any@2=hang", Method::any, 2, false, Fault::Kind::no_answer},
		{"detections@1+=raw:0a00", Method::detections, 1, true, Fault::Kind::raw},
		{"detections@4=malformed", Method::detections, 4, false, Fault::Kind::malformed},
		{"detections@4=truncated", Method::detections, 4, false, Fault::Kind::truncated},
		{"detections@1=long-id:300", Method::detections, 1, false, Fault::Kind::long_id},
		{"detections@1=long-classification", Method::detections, 1, false,
			Fault::Kind::long_classification},
		{"status@1=unknown-fields", Method::status, 1, false, Fault::Kind::unknown_fields},
	};
	for (const auto &c : good) {
		onyx_sim::FaultRule rule;
		std::string error;
		ASSERT_TRUE(onyx_sim::parse_fault_rule(c.text, &rule, &error)) << c.text << ": " << error;
		EXPECT_EQ(rule.method, c.method) << c.text;
		EXPECT_EQ(rule.first_call, c.call) << c.text;
		EXPECT_EQ(rule.onwards, c.onwards) << c.text;
		EXPECT_EQ(rule.fault.kind, c.kind) << c.text;
	}
	// The table above checks only the kind, so the arguments are checked here, one kind at a time.
	// The same rule is filled again by each call.
	onyx_sim::FaultRule rule;
	ASSERT_TRUE(onyx_sim::parse_fault_rule("detections@1=status:14:down: really", &rule, nullptr));
	EXPECT_EQ(rule.fault.code, 14);
	// Only the first two colons separate; what follows is the message, with its own colon and
	// space kept.
	EXPECT_EQ(rule.fault.message, "down: really");
	ASSERT_TRUE(onyx_sim::parse_fault_rule("status@1=raw:0a0141", &rule, nullptr));
	// Two hex digits make a byte, so 0a0141 gives three. The explicit length keeps the literal
	// right even if a zero byte is put in.
	EXPECT_EQ(rule.fault.bytes, std::string("\x0a\x01\x41", 3));
	ASSERT_TRUE(onyx_sim::parse_fault_rule("detections@1=long-id:300", &rule, nullptr));
	EXPECT_EQ(rule.fault.length, 300u);
	ASSERT_TRUE(onyx_sim::parse_fault_rule("status@3+=delay:1500", &rule, nullptr));
	EXPECT_EQ(rule.fault.delay, 1500ms);

	// Calls count from 1, so 0 is refused. The status codes 0 and 17 lie on either side of the
	// gRPC error codes 1 to 16. "abc" has an odd number of hex digits, "0g" has a digit that isn't
	// hex, and "hang" takes no argument.
	const char *const bad[] = {"detections", "detections@1", "radar@1=hang", "detections@0=hang",
		"detections@x=hang", "detections@1=status", "detections@1=status:0", "detections@1=status:17",
		"detections@1=delay:-5", "detections@1=raw:0g", "detections@1=raw:abc", "detections@1=hang:5",
		"detections@1=long-id:many", "detections@1=flood"};
	for (const char *text : bad) {
		std::string error;
		EXPECT_FALSE(onyx_sim::parse_fault_rule(text, &rule, &error)) << text;
		// rfind with position 0 matches only at the start, so the message must open with the
		// option as the user typed it.
		EXPECT_EQ(error.rfind(std::string("--fault ") + text, 0), 0u) << text << ": " << error;
	}
}

TEST(OnyxSimScenario, CountsActiveTargetsAndUpdates)
{
	onyx_sim::Scenario s;
	onyx_sim::Target t;
	t.id = "t";
	// A path of one point is a target that stands still, so its end comes from the duration set
	// below and not from the length of a walk.
	t.path = {{0, 0}};
	t.start = 10s;
	t.duration = 5500ms;
	s.targets = {t};
	// A fixed origin makes the instants exact, so the cases can sit right on the edges.
	const Clock::time_point origin = Clock::time_point(1000s);
	// The target is active from 10 s up to but not including 15.5 s. It counts one update at the
	// start and one for each full second after it, which makes six at 15 s. The end adds a
	// seventh, and the count then stays at 7.
	const struct {
		Clock::duration at;
		int active, updates;
	} cases[] = {
		{9s, 0, 0},
		{10s, 1, 1},
		{10999ms, 1, 1},
		{11s, 1, 2},
		{15s, 1, 6},
		{15500ms, 0, 7},
		{100s, 0, 7},
	};
	for (const auto &c : cases) {
		const onyx_sim::Counters got = onyx_sim::counters_at(s, origin, origin + c.at);
		const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.at).count();
		EXPECT_EQ(got.active_events, c.active) << ms << " ms";
		EXPECT_EQ(got.event_updates, c.updates) << ms << " ms";
	}
}

} // namespace
