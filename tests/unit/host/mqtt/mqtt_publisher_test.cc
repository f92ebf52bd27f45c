/*
 * The MQTT publisher against a real broker (Debian's mosquitto, started per
 * test on a free loopback port with a password file): what goes out on each
 * topic, in what order, and that neither a broker outage nor a restart of
 * the publisher loses an event. Events are pushed through the audit log's C
 * API and stored in a real database, as the sensor module's are.
 */
#include "host/mqtt/mqtt_publisher.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "host/audit/auditlog.h"
#include "host/core/logger.h"
#include "host/mqtt/event_message.h"
#include "host/mqtt/mqtt_client.h"
#include "tarq/auditlog.h"
#include "tarq/obj2.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/pki.h"

namespace {

using namespace std::chrono_literals;
using tarq_test::Broker;
using tarq_test::Subscriber;
namespace audit = tarq::auditlog;

// A limit and not a delay: the waits end as soon as what they wait for has happened. It is long so
// that a slow machine does not fail a test.
constexpr auto kWait = 20s;

// Gives each test a directory and an audit log of its own, so event ids start at 1 in every test.
// Publishers are locals of the test body, so they are gone before TearDown stops the log they read
// from.
class MqttPublisher : public ::testing::Test {
protected:
	void SetUp() override
	{
		// An array and not a string literal, because mkdtemp writes the name it chose over the
		// X's.
		char pattern[] = "/tmp/tarq-mqtt-XXXXXX";
		ASSERT_NE(mkdtemp(pattern), nullptr);
		dir_ = pattern;
		db_ = dir_ + "/audit.db";
		std::string error;
		ASSERT_TRUE(audit::start(db_, &error)) << error;
	}
	void TearDown() override
	{
		// Stopped first, so the log is not still writing to the database when its directory is
		// removed.
		audit::stop();
		std::filesystem::remove_all(dir_);
	}

	// Settings that work with the given broker; a test changes the fields it is about. With the
	// shortest and longest pause both 1 s, the wait before a new connection stays short and fits
	// well within kWait.
	tarq::mqtt::PublisherSettings settings(const Broker &broker) const
	{
		tarq::mqtt::PublisherSettings s;
		s.url = broker.url();
		s.topic_prefix = "site";
		s.username = Broker::kUser;
		s.password_file = broker.password_file();
		// The same for each publisher made here. A broker closes the older of two connections with
		// the same id, so two publishers must not run at once on one broker.
		s.client_id = "tarq-host-under-test";
		s.db_path = db_;
		s.poll = 50ms;
		s.min_pause_s = 1;
		s.max_pause_s = 1;
		return s;
	}

	/* Pushes one sensor event of the given track and stores it. */
	void push(const std::string &context, const std::string &target, double lat)
	{
		timeval now{};
		gettimeofday(&now, nullptr);
		tarq_auditentry *e = tarq_auditentry_alloc2("0000001f", TARQ_AUDIT_SOURCE_SENSOR, 81,
			context.c_str(), &now);
		ASSERT_NE(e, nullptr);
		tarq_auditentry_add_classifier2(e, "GEO-lat", "{\"value\":\"%.6f\"}", lat);
		tarq_auditentry_add_classifier2(e, "GEO-lng", "{\"value\":\"%.6f\"}", -0.125);
		tarq_auditentry_add_classifier2(e, "GEO-Sintela-class", "{\"value\":\"%s\"}", "vehicle");
		tarq_auditentry_add_classifier2(e, "GEO-Sintela-id", "{\"value\":\"%s\"}", target.c_str());
		// EXPECT and not ASSERT, so that the reference below is given back also when the push
		// fails.
		EXPECT_GE(tarq_auditlog_push(e), 0);
		ao2_ref(e, -1);
		// Waits until the event is stored, so events get their ids in the order of the calls. An
		// ASSERT here ends push but not the test that called it.
		ASSERT_TRUE(audit::flush(5s));
	}

	std::string dir_;
	std::string db_;
};

/* The ids of the event messages, in the order they arrived, each once. */
std::vector<std::int64_t> event_ids(const std::vector<Subscriber::Message> &messages)
{
	std::vector<std::int64_t> ids;
	std::set<std::int64_t> seen;
	for (const auto &m : messages) {
		if (!m.topic.ends_with("/events")) {
			continue;
		}
		// A payload that is not JSON gives null, which jansson's calls accept, and so counts as id
		// 0. That makes any comparison with one_to fail.
		json_t *j = json_loads(m.payload.c_str(), 0, nullptr);
		const std::int64_t id = json_integer_value(json_object_get(j, "id"));
		json_decref(j);
		// An event may arrive twice when it is sent again after a lost connection. The first
		// arrival gives it its place: 1, 2, 2, 3 becomes 1, 2, 3, while 1, 3, 2 stays as it is and
		// shows the wrong order.
		if (seen.insert(id).second) {
			ids.push_back(id);
		}
	}
	return ids;
}

// What event_ids must equal when nothing is missing or out of order: one_to(3) is 1, 2, 3.
std::vector<std::int64_t> one_to(std::int64_t n)
{
	std::vector<std::int64_t> ids;
	for (std::int64_t i = 1; i <= n; ++i) {
		ids.push_back(i);
	}
	return ids;
}

TEST_F(MqttPublisher, StoredEventsGoOutInOrderWithTheirTrackAvailabilityAndDeviceStates)
{
	Broker broker;
	ASSERT_TRUE(broker.start());
	Subscriber sub(broker, "site/#");
	// The subscription must stand before the publisher starts, or the first messages could be
	// missed.
	ASSERT_TRUE(sub.wait_subscribed(1, kWait));
	auto s = settings(broker);
	s.device_states = [] {
		return std::vector<std::pair<std::string, std::string>>{{"0000001f", "running"}};
	};
	std::string error;
	{
		auto publisher = tarq::mqtt::Publisher::start(s, &error);
		ASSERT_NE(publisher, nullptr) << error;
		push("track-a", "T1", 51.5);
		push("track-a", "T1", 51.25);
		push("track-b", "T2", 50.0);
		// The broker's acknowledgement does not say that the subscriber has its copy yet, so that
		// is waited for separately. The state is waited for too, because the publisher stops at
		// the end of this block.
		ASSERT_TRUE(publisher->wait_acknowledged(3, kWait));
		ASSERT_TRUE(sub.wait_for([](const auto &m) { return event_ids(m).size() == 3; }, kWait));
		ASSERT_TRUE(sub.wait_for(
			[](const auto &m) {
				return std::any_of(m.begin(), m.end(),
					[](const auto &x) { return x.topic == "site/0000001f/state"; });
			},
			kWait));
	}
	// "offline" goes out when the publisher stops and is its last message. Once it is here, the
	// list read below is complete.
	ASSERT_TRUE(sub.wait_for(
		[](const auto &m) {
			return std::any_of(m.begin(), m.end(), [](const auto &x) {
				return x.topic == "site/available" && x.payload == "offline";
			});
		},
		kWait));

	std::vector<std::string> types, targets, contexts;
	std::vector<double> lats;
	std::vector<std::string> availability;
	for (const auto &m : sub.messages()) {
		if (m.topic == "site/available") {
			availability.push_back(m.payload);
		} else if (m.topic == "site/0000001f/state") {
			// The state may come more than once, so its value is checked but not how often it was
			// sent.
			EXPECT_EQ(m.payload, "running");
		} else if (m.topic == "site/events") {
			json_t *j = json_loads(m.payload.c_str(), 0, nullptr);
			// Must stop here on null: the strings read below would be null too, and a std::string
			// cannot be made from that.
			ASSERT_NE(j, nullptr) << m.payload;
			types.push_back(json_string_value(json_object_get(j, "type")));
			targets.push_back(json_string_value(json_object_get(j, "target_id")));
			contexts.push_back(json_string_value(json_object_get(j, "context")));
			lats.push_back(json_real_value(json_object_get(j, "lat")));
			EXPECT_STREQ(json_string_value(json_object_get(j, "device")), "0000001f");
			EXPECT_STREQ(json_string_value(json_object_get(j, "class")), "vehicle");
			// Compared exactly, which works because -0.125 and the latitudes used have exact
			// binary values and fit in the six decimals they are stored with.
			EXPECT_EQ(json_real_value(json_object_get(j, "lng")), -0.125);
			EXPECT_TRUE(
				std::string(json_string_value(json_object_get(j, "time"))).ends_with("Z"));
			json_decref(j);
		} else {
			ADD_FAILURE() << "unexpected topic " << m.topic;
		}
	}
	// The second event has the context of the first and so is an update; the third opens another
	// track.
	EXPECT_EQ(types, (std::vector<std::string>{"new", "update", "new"}));
	EXPECT_EQ(targets, (std::vector<std::string>{"T1", "T1", "T2"}));
	EXPECT_EQ(contexts, (std::vector<std::string>{"track-a", "track-a", "track-b"}));
	EXPECT_EQ(lats, (std::vector<double>{51.5, 51.25, 50.0}));
	EXPECT_EQ(availability, (std::vector<std::string>{"online", "offline"}));
}

TEST_F(MqttPublisher, ABrokerOutageAndARestartLoseNoEventAndSayNewOncePerTrack)
{
	Broker broker;
	ASSERT_TRUE(broker.start());
	// Limited to the events topic, so the loop at the end can read each message as an event.
	Subscriber sub(broker, "site/events");
	ASSERT_TRUE(sub.wait_subscribed(1, kWait));
	tarq::log::Capture log;
	std::string error;
	{
		auto publisher = tarq::mqtt::Publisher::start(settings(broker), &error);
		ASSERT_NE(publisher, nullptr) << error;
		for (int i = 0; i < 5; ++i) {
			push("track-a", "T1", 50.0 + i);
		}
		ASSERT_TRUE(publisher->wait_acknowledged(5, kWait));

		broker.stop();
		// Waits until the publisher has noticed the loss, so the next five events are surely
		// stored during the outage.
		ASSERT_TRUE(log.wait_for("MQTT: connection to " + broker.url() + " lost", kWait));
		for (int i = 0; i < 5; ++i) {
			// One event opens track-b and four continue track-a under other target ids. They must
			// not be "new" again, since the context makes the track and not the target.
			push(i == 0 ? "track-b" : "track-a", "T" + std::to_string(i), 40.0 + i);
		}
		// The mark stays at the last event the broker answered for, although five more are stored.
		EXPECT_EQ(publisher->acknowledged(), 5);
		ASSERT_TRUE(broker.start());
		ASSERT_TRUE(publisher->wait_acknowledged(10, kWait));
		ASSERT_TRUE(sub.wait_for([](const auto &m) { return event_ids(m) == one_to(10); }, kWait))
			<< "got " << event_ids(sub.messages()).size();
	}
	// Counted before the next publisher adds a connection of its own: one from the start and one
	// after the outage. The publisher has stopped by now, and a stop of its own must not be logged
	// as a lost connection.
	EXPECT_EQ(log.count("MQTT: connected to"), 2u);
	EXPECT_EQ(log.count("lost"), 1u);

	/* The host is down while three more are stored; the next one sends just those. */
	for (int i = 0; i < 3; ++i) {
		push("track-c", "T9", 30.0 + i);
	}
	{
		auto publisher = tarq::mqtt::Publisher::start(settings(broker), &error);
		ASSERT_NE(publisher, nullptr) << error;
		// 13 is the id of the last event, not the number this publisher sent: it takes up the mark
		// where the earlier one left it.
		ASSERT_TRUE(publisher->wait_acknowledged(13, kWait));
		ASSERT_TRUE(sub.wait_for([](const auto &m) { return event_ids(m) == one_to(13); }, kWait));
	}
	std::map<std::string, int> news;
	std::set<std::int64_t> seen;
	for (const auto &m : sub.messages()) {
		json_t *j = json_loads(m.payload.c_str(), 0, nullptr);
		const std::int64_t id = json_integer_value(json_object_get(j, "id"));
		// An event delivered twice counts once, so a repeat does not look like a second "new" for
		// its track.
		if (seen.insert(id).second &&
			std::string(json_string_value(json_object_get(j, "type"))) == "new") {
			++news[json_string_value(json_object_get(j, "context"))];
		}
		json_decref(j);
	}
	EXPECT_EQ(news, (std::map<std::string, int>{{"track-a", 1}, {"track-b", 1}, {"track-c", 1}}));
}

/*
 * libmosquitto's message ids are 16 bits. Once the states sent have used
 * every id, an event must still wait for the broker's own answer: a broker
 * that holds its answers back holds the mark back too.
 */
TEST_F(MqttPublisher, AnEventIsAcknowledgedOnlyByTheBrokerAfterTheMessageIdsWrapRound)
{
	Broker broker;
	ASSERT_TRUE(broker.start());
	constexpr int kDevices = 1000, kRounds = 70; /* 70000 states: past 65535 ids */
	// Declared before the publisher, which calls the function that refers to it, so it is
	// destroyed after the publisher has stopped. It is atomic because those calls need not come
	// from the test's thread.
	std::atomic<int> rounds{0};
	auto s = settings(broker);
	s.poll = 1ms;
	s.device_states = [&rounds] {
		// The text changes with each call, s0 up to s69, so each of the 70 rounds brings 1000
		// changed states. Later calls repeat s69.
		const int round = std::min(rounds.fetch_add(1), kRounds - 1);
		std::vector<std::pair<std::string, std::string>> states;
		for (int d = 0; d < kDevices; ++d) {
			states.emplace_back("d" + std::to_string(d), "s" + std::to_string(round));
		}
		return states;
	};
	std::string error;
	auto publisher = tarq::mqtt::Publisher::start(s, &error);
	ASSERT_TRUE(publisher) << error;
	const auto deadline = std::chrono::steady_clock::now() + kWait;
	// Asked for at short intervals up to a deadline; the ASSERT after the loop tells success from
	// time running out.
	while (publisher->published() < std::uint64_t{kDevices} * kRounds &&
		std::chrono::steady_clock::now() < deadline) {
		std::this_thread::sleep_for(5ms);
	}
	ASSERT_GE(publisher->published(), std::uint64_t{kDevices} * kRounds);

	// The broker stays up but answers nothing, unlike stop() in the outage test, so the event goes
	// out on a connection that is still open.
	broker.pause();
	push("track-a", "t-1", 51.5);
	publisher->poke();
	// This wait is meant to run out, so it is kept short. An old acknowledgement taken for this
	// event's would end it early.
	EXPECT_FALSE(publisher->wait_acknowledged(1, 1s)) << "acknowledged while the broker said nothing";
	broker.resume();
	// The same event, with nothing pushed again: the broker's late answer is enough.
	EXPECT_TRUE(publisher->wait_acknowledged(1, kWait));
}

TEST_F(MqttPublisher, AWrongPasswordIsSaidOnceAndNothingGoesOut)
{
	Broker broker;
	ASSERT_TRUE(broker.start());
	tarq::log::Capture log;
	auto s = settings(broker);
	s.password_file = broker.password_file("not-the-password");
	std::string error;
	auto publisher = tarq::mqtt::Publisher::start(s, &error);
	// Starting succeeds all the same: the broker refuses the login later, while connecting, and
	// the log is where it shows.
	ASSERT_NE(publisher, nullptr) << error;
	ASSERT_TRUE(log.wait_for("refused the connection", kWait));
	push("track-a", "T1", 1.0);
	// Longer than the 1 s pause between attempts, so there is time for another refusal, which must
	// not be logged again.
	EXPECT_FALSE(publisher->wait_acknowledged(1, 1500ms));
	EXPECT_EQ(log.count("refused the connection"), 1u);
	EXPECT_FALSE(publisher->connected());
}

TEST_F(MqttPublisher, TlsWithTheBrokersCaPublishes)
{
	Broker broker({.tls = true,
		.ca = tarq_test::pki("ca.pem"),
		.certificate = tarq_test::pki("server.pem"),
		.key = tarq_test::pki("server.key")});
	ASSERT_TRUE(broker.start());
	auto s = settings(broker);
	// The client is given the authority's certificate to check the broker's own against.
	s.ca_file = tarq_test::pki("ca.pem");
	std::string error;
	auto publisher = tarq::mqtt::Publisher::start(s, &error);
	ASSERT_NE(publisher, nullptr) << error;
	push("track-a", "T1", 1.0);
	EXPECT_TRUE(publisher->wait_acknowledged(1, kWait));
}

TEST(MqttSettings, BadUrlsAndPrefixesAreRefusedWithTheirReason)
{
	struct Case {
		const char *url;
		const char *prefix;
		// A part of the message, enough to tell that the refusal came for the right reason.
		const char *error; /* nullptr: accepted */
	} cases[] = {
		{"mqtt://127.0.0.1:1883", "tarq", nullptr},
		{"mqtts://broker.example", "site/a", nullptr},
		{"mqtt://[::1]:1884", "tarq", nullptr},
		{"http://127.0.0.1", "tarq", "not an mqtt:// or mqtts:// URL"},
		{"mqtt://", "tarq", "no host"},
		{"mqtt://h:0", "tarq", "port"},
		{"mqtt://h:99999", "tarq", "port"},
		{"mqtt://h:12ab", "tarq", "port"},
		{"mqtt://[::1", "tarq", "']'"},
		{"mqtt://user@h", "tarq", "login"},
		{"mqtt://h", "site/#", "wildcards"},
		{"mqtt://h", "a+b", "wildcards"},
		{"mqtt://h", "$SYS", "'$'"},
		{"mqtt://h", "/tarq", "'/'"},
		{"mqtt://h", "", "topic_prefix"},
	};
	for (const Case &c : cases) {
		tarq::mqtt::PublisherSettings s;
		s.url = c.url;
		s.topic_prefix = c.prefix;
		// Does not exist, yet the first three cases are accepted: the check looks at the settings
		// and does not open the database.
		s.db_path = "/nonexistent/audit.db";
		std::string error;
		const bool ok = tarq::mqtt::check_settings(s, &error);
		if (c.error == nullptr) {
			EXPECT_TRUE(ok) << c.url << " " << c.prefix << ": " << error;
		} else {
			EXPECT_FALSE(ok) << c.url << " " << c.prefix;
			EXPECT_NE(error.find(c.error), std::string::npos)
				<< c.url << " " << c.prefix << ": " << error;
		}
	}
}

TEST(MqttEventMessage, SnapshotsCarryTheirUrlFailureOrPending)
{
	audit::Entry e;
	e.id = 7;
	e.objid = "0000001f";
	e.context = "ctx";
	e.created.tv_sec = 1766700000;
	// Must be padded to six digits: 42 microseconds are .000042, not .42.
	e.created.tv_usec = 42;
	// One snapshot of each kind: a picture stored, a failure, and neither of the two, which is the
	// one still pending.
	e.snapshots = {{"cam-1", 0, "/var/lib/tarq/snapshots/7-0.jpg", 1, std::nullopt},
		{"cam-2", 0, std::nullopt, std::nullopt, "camera lost"}, {"cam-3", 0, std::nullopt}};
	// A single pending snapshot is enough to leave the entry unsettled.
	EXPECT_FALSE(tarq::mqtt::snapshots_settled(e));
	// The address is the given base followed by the file name alone:
	// /var/lib/tarq/snapshots/7-0.jpg becomes 7-0.jpg after the base, and the directory on disk is
	// not sent.
	const std::string with_http = tarq::mqtt::event_message(e, true, "http://127.0.0.1:8080/snapshots/");
	EXPECT_NE(with_http.find("\"time\":\"2025-12-25T22:00:00.000042Z\""), std::string::npos) << with_http;
	EXPECT_NE(with_http.find(
			  "{\"device\":\"cam-1\",\"url\":\"http://127.0.0.1:8080/snapshots/7-0.jpg\"}"),
		std::string::npos)
		<< with_http;
	EXPECT_NE(with_http.find("{\"device\":\"cam-2\",\"failure\":\"camera lost\"}"), std::string::npos);
	EXPECT_NE(with_http.find("{\"device\":\"cam-3\",\"pending\":true}"), std::string::npos);
	// With no base to build an address on, the file name goes out as "picture" instead of "url".
	// The second argument decides the type, and false makes it an update.
	const std::string without = tarq::mqtt::event_message(e, false, "");
	EXPECT_NE(without.find("{\"device\":\"cam-1\",\"picture\":\"7-0.jpg\"}"), std::string::npos)
		<< without;
	EXPECT_NE(without.find("\"type\":\"update\""), std::string::npos);
}

} // namespace
