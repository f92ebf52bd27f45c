/*
 * A Sintela device end to end: zentrop.so loaded through the host's loader,
 * run by the device runner, polling onyx-sim over mutual TLS on 127.0.0.1,
 * its events stored by the audit log in a scratch directory.
 *
 * Each test starts a server of its own (port 0) with the test PKI, configures
 * one device that points at it and waits, with a deadline, on what the server
 * records or the audit store holds. Timings are never asserted tighter than
 * scheduling noise allows.
 */
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "host/core/logger.h"
#include "sensor_device.h"
#include "tests/support/rtsp_server.h"

namespace {

using namespace sensor_device;
using tarq::test::Child;
namespace fs = std::filesystem;

const std::string kHost = TARQ_BUILD_DIR "/host/tarq-host";

using SensorPolling = SensorDeviceTest;

/* Every polled detection becomes an event with the target's identity, place and class. */
TEST_F(SensorPolling, PollsTheScenarioIntoTheAuditStore)
{
	static const struct {
		const char *id;
		const char *classification;
		double lat, lng;
	} targets[] = {
		{"walker-1", "person", 55.904500, -3.286000},
		{"truck-7", "vehicle", 55.911800, -3.263500},
		{"dig-3", "digging", -33.868800, 151.209300},
	};
	onyx_sim::Scenario scenario = late_in_the_second();
	for (const auto &t : targets)
		scenario.targets.push_back(standing(t.id, t.classification, t.lat, t.lng));
	start_server(scenario);
	start_device();

	ASSERT_TRUE(eventually(
		[&] {
			auto counts = per_target(stored());
			for (const auto &t : targets) {
				if (counts[t.id] < 2)
					return false;
			}
			return true;
		},
		20s))
		<< "events per target did not reach 2 (" << describe(per_target(stored()))
		<< "); the server saw " << server_->request_count() << " calls";

	auto entries = stored();
	std::map<std::string, std::set<std::string>> contexts;
	for (const auto &e : entries) {
		std::string id = value_of(e.classifier("GEO-Sintela-id"));
		const auto *t = std::find_if(std::begin(targets), std::end(targets),
			[&](const auto &t) { return id == t.id; });
		ASSERT_NE(t, std::end(targets)) << "an event for a target nobody plays: " << id;
		EXPECT_EQ(e.source, 3) << id;
		EXPECT_EQ(e.type, 81) << id;
		EXPECT_EQ(value_of(e.classifier("GEO-Sintela-class")), t->classification) << id;
		EXPECT_EQ(value_of(e.classifier("GEO-lat")), fixed6(t->lat)) << id;
		EXPECT_EQ(value_of(e.classifier("GEO-lng")), fixed6(t->lng)) << id;
		EXPECT_EQ(e.classifiers.size(), 8u) << id;
		contexts[id].insert(e.context);
	}
	std::set<std::string> all;
	for (const auto &[id, set] : contexts) {
		EXPECT_EQ(set.size(), 1u) << id << ": one track, one context";
		all.insert(set.begin(), set.end());
	}
	EXPECT_EQ(all.size(), std::size(targets)) << "each target its own track";
	EXPECT_EQ(runner_->restarts(kObjid), 0u);
}

/* The pause between the end of one pass and the next request is about 0.8 s. */
TEST_F(SensorPolling, PausesAboutEightTenthsOfASecondBetweenPolls)
{
	start_server({});
	start_device();
	ASSERT_TRUE(server_->wait_for_requests(5, 20s));

	auto requests = server_->requests();
	for (size_t i = 1; i < requests.size(); i++) {
		auto gap =
			std::chrono::duration<double>(requests[i].arrival - requests[i - 1].arrival).count();
		/* A pass is the 0.8 s pause plus a loopback round trip: loose bounds. */
		EXPECT_GE(gap, 0.6) << "request " << i;
		EXPECT_LE(gap, 2.5) << "request " << i;
		EXPECT_EQ(requests[i].method, onyx_sim::Method::detections) << "request " << i;
		EXPECT_TRUE(requests[i].parsed) << "request " << i;
		EXPECT_TRUE(requests[i].since && requests[i].until) << "request " << i;
	}
}

/*
 * The server goes away mid-run: the loop returns -1, the runner starts it
 * again, and once the server is back on its port polling resumes and events
 * are stored again.
 */
TEST_F(SensorPolling, AServerThatRestartsMidRunIsPolledAgainOnceItIsBack)
{
	onyx_sim::Scenario scenario = late_in_the_second();
	scenario.targets.push_back(standing("walker-1", "person", 55.9045, -3.286));
	start_server(scenario);
	int port = server_->port();
	tarq::log::Capture log;
	start_device("client", quick_restarts());
	ASSERT_TRUE(eventually([&] { return !stored().empty(); }, 20s));

	server_->stop();
	ASSERT_TRUE(restarted(1, 30s)) << "the loop did not end when the server went away";
	EXPECT_EQ(runner_->status(kObjid)->last_result, -1);
	EXPECT_TRUE(log.contains("Request error. Code: "));

	size_t before = stored().size();
	std::string error;
	server_ = onyx_sim::Server::start(server_options(scenario, port), &error);
	ASSERT_TRUE(server_) << "port " << port << ": " << error;
	ASSERT_TRUE(server_->wait_for_requests(2, 60s)) << "polling did not resume";
	ASSERT_TRUE(eventually([&] { return stored().size() > before; }, 20s))
		<< "no events after the server came back";
	EXPECT_EQ(runner_->state(kObjid), tarq::DeviceState::running);
}

/*
 * One error result: the loop returns -1 and the runner starts it again after
 * its pause. A target that lived only during that pause is still asked for,
 * since the restart keeps the time mark, and becomes one event however often
 * the quiet server reports it again.
 */
TEST_F(SensorPolling, AnErrorAndARestartLoseNothing)
{
	start_server({});
	server_->fault_once(onyx_sim::Method::detections, 2, onyx_sim::Fault::error(14, "unavailable"));
	tarq::RunnerTimings timings;
	timings.first_pause = 2000ms;
	start_device("client", timings);
	ASSERT_TRUE(restarted(1, 20s));

	/* Its whole life lies after the failed call and before the next one. */
	const auto failed = server_->requests().at(1).arrival;
	onyx_sim::Scenario blip;
	onyx_sim::Target t = standing("blip", "person", 55.9045, -3.286);
	t.start = std::chrono::duration_cast<onyx_sim::Clock::duration>(failed - server_->origin()) + 10ms;
	t.duration = 890ms;
	blip.targets.push_back(t);
	server_->set_scenario(blip);

	ASSERT_TRUE(eventually([&] { return !stored().empty(); }, 20s))
		<< "the target of the restart pause was never stored";
	/* Three more polls, each reporting it again. */
	const size_t calls = server_->call_count(onyx_sim::Method::detections);
	ASSERT_TRUE(server_->wait_for_requests(calls + 3, 20s));
	const auto counts = per_target(stored());
	EXPECT_EQ(counts.at("blip"), 1u) << describe(counts);
	EXPECT_EQ(runner_->restarts(kObjid), 1u);
}

/*
 * A server that takes a call and never answers: the loop gives the call up
 * after its own wait, without an error or a restart, and the next request
 * asks again from the same start, so a target that lived only while the call
 * hung is stored. A stop while a call hangs ends the device at once.
 */
TEST_F(SensorPolling, ServerThatNeverAnswers)
{
	onyx_sim::Scenario scenario = late_in_the_second();
	onyx_sim::Target brief = standing("brief-1", "person", 55.9045, -3.286);
	brief.start = 2s;
	brief.duration = 3s; /* over long before the loop gives up the first call */
	scenario.targets.push_back(brief);
	start_server(scenario);
	server_->fault_once(onyx_sim::Method::detections, 1, onyx_sim::Fault::silence());
	tarq::log::Capture log;
	start_device("client", quick_restarts());

	ASSERT_TRUE(server_->wait_for_requests(2, 30s)) << "the loop never gave up the first call";
	ASSERT_TRUE(eventually([&] { return per_target(stored())["brief-1"] >= 1; }, 20s))
		<< "the target of the missed window was not stored: " << describe(per_target(stored()));
	auto requests = server_->requests();
	ASSERT_GE(requests.size(), 2u);
	EXPECT_EQ(requests[1].since, requests[0].since) << "the second request asks from the same start";
	EXPECT_GE(requests[1].arrival - requests[0].arrival, 9s)
		<< "the first call was given up before the wait ended";
	EXPECT_EQ(runner_->restarts(kObjid), 0u);
	EXPECT_EQ(log.count("Request error. Code: "), 0u);

	/* The next call hangs too. */
	server_->fault_next(onyx_sim::Method::detections, onyx_sim::Fault::silence());
	ASSERT_TRUE(server_->wait_for_requests(requests.size() + 1, 10s));
	auto stopping = std::async(std::launch::async, [&] { runner_.reset(); });
	EXPECT_EQ(stopping.wait_for(4s), std::future_status::ready) << "stop did not end the response wait";
}

/* Every answer takes 6 s, within the loop's wait: each one's detections are stored. */
TEST_F(SensorPolling, SlowAnswersWithinTheWaitAreDelivered)
{
	onyx_sim::Scenario scenario = late_in_the_second();
	scenario.targets.push_back(standing("walker-1", "person", 55.9045, -3.286));
	start_server(scenario);
	server_->fault_from(onyx_sim::Method::detections, 1, onyx_sim::Fault::delayed(6000ms));
	tarq::log::Capture log;
	start_device("client", quick_restarts());

	ASSERT_TRUE(eventually([&] { return per_target(stored())["walker-1"] >= 1; }, 40s))
		<< "no event from a slow answer; the server saw " << server_->request_count() << " calls";
	EXPECT_EQ(runner_->restarts(kObjid), 0u);
	EXPECT_EQ(log.count("Request error. Code: "), 0u);
}

/*
 * A connection that cannot be made says why in the configured log file, one
 * line per reason: the server's certificate fails verification, nobody
 * answers at the port, the server refuses the client's certificate.
 */
TEST_F(SensorPolling, EachConnectionFailureSaysWhyInTheLogFile)
{
	static const struct {
		const char *name;
		const char *server_certificate; /* nullptr: the server is stopped before the device starts */
		const char *client_certificate;
		const char *cause;
	} cases[] = {
		{"server certificate of another CA", "other-server", "client",
			"the server's certificate failed verification"},
		{"nobody at the port", nullptr, "client", "the server could not be reached"},
		{"client certificate of another CA", "server", "other-client",
			"it refused the client certificate"},
	};
	const std::string path = dir_ + "/tarq.log";
	std::string error;
	ASSERT_TRUE(tarq::log::set_file(path, &error)) << error;
	auto failures = [&] {
		std::vector<std::string> lines;
		std::ifstream in(path);
		for (std::string line; std::getline(in, line);) {
			if (line.find("Request error. Code: 14 ") != std::string::npos)
				lines.push_back(line);
		}
		return lines;
	};
	size_t seen = 0;
	for (const auto &t : cases) {
		auto options = server_options({});
		options.cert_file =
			kPki + "/" + (t.server_certificate ? t.server_certificate : "server") + ".pem";
		options.key_file =
			kPki + "/" + (t.server_certificate ? t.server_certificate : "server") + ".key";
		server_ = onyx_sim::Server::start(options, &error);
		ASSERT_TRUE(server_) << t.name << ": " << error;
		if (!t.server_certificate)
			server_->stop();
		start_device(t.client_certificate, quick_restarts());
		EXPECT_TRUE(eventually([&] { return failures().size() > seen; }, 30s)) << t.name;
		runner_.reset();
		ASSERT_TRUE(tarq::config::remove_device(kObjid)) << t.name;
		auto lines = failures();
		ASSERT_GT(lines.size(), seen) << t.name;
		for (size_t i = seen; i < lines.size(); i++) {
			EXPECT_NE(lines[i].find(t.cause), std::string::npos) << t.name << ": " << lines[i];
			for (const auto &other : cases) {
				if (&other != &t) {
					EXPECT_EQ(lines[i].find(other.cause), std::string::npos)
						<< t.name << ": " << lines[i];
				}
			}
		}
		seen = lines.size();
	}
	tarq::log::set_file("");
}

/*
 * A client certificate that the server does not trust: every call fails with
 * a non-zero code, the loop returns -1, the runner restarts it with a growing
 * pause, and the log says what failed.
 */
TEST_F(SensorPolling, AClientCertificateTheServerDoesNotTrustFailsEveryCallAndRestartsWithAGrowingPause)
{
	start_server({});
	tarq::log::Capture log;
	start_device("other-client", quick_restarts());

	ASSERT_TRUE(restarted(2, 60s));
	auto status = runner_->status(kObjid);
	EXPECT_EQ(status->last_result, -1);
	EXPECT_EQ(server_->request_count(), 0u) << "the server took a call from an unknown client";
	EXPECT_TRUE(log.contains("next start in 100 ms"));
	EXPECT_TRUE(log.contains("next start in 200 ms"));

	/*
	 * The server drops the connection during the handshake, so the client
	 * cannot know why; but the log must say that the connection failed,
	 * not merely that a deadline passed.
	 */
	std::string failure, reason;
	for (const auto &line : log.lines()) {
		std::string text = line.message;
		if (failure.empty() && text.find("Request error. Code: ") != std::string::npos)
			failure = text;
		std::transform(text.begin(), text.end(), text.begin(),
			[](unsigned char c) { return std::tolower(c); });
		for (const char *word : {"connect", "handshake", "tls", "ssl", "certificate"}) {
			if (reason.empty() && text.find(word) != std::string::npos)
				reason = line.message;
		}
	}
	ASSERT_NE(failure, "");
	EXPECT_EQ(failure.find("Request error. Code: 0 "), std::string::npos) << failure;
	EXPECT_NE(reason, "") << "no log line says that the connection failed; the error was: " << failure;
}

/*
 * tarq-host itself: a configuration naming zentrop.so and a Sintela device at
 * the server; it polls, stores events, and on SIGTERM or SIGINT destroys the
 * device, keeps every event, leaves nothing behind and exits 0.
 */
TEST_F(SensorPolling, HostProgramPollsAndStopsOnASignal)
{
	onyx_sim::Scenario scenario = late_in_the_second();
	scenario.targets.push_back(standing("walker-1", "person", 55.9045, -3.286));
	start_server(scenario);

	static const struct {
		const char *name;
		int signal;
	} cases[] = {
		{"SIGTERM", SIGTERM},
		{"SIGINT", SIGINT},
	};
	for (const auto &c : cases) {
		const std::string var = dir_ + "/" + c.name;
		fs::create_directories(var);
		const std::string conf = var + "/tarq.conf", log_file = var + "/host.log";
		{
			std::ofstream out(conf);
			out << "[general]\nmodule_dir = " TARQ_BUILD_DIR "/modules\nmodules = zentrop.so\n"
			    << "var_dir = " << var << "\nlog_file = " << log_file << "\n"
			    << "[grpc]\nca_file = " << kPki << "/ca.pem\n"
			    << "[device:" << kObjid << "]\ninterface = Sintela\nDEVIP = 127.0.0.1\n"
			    << "HTTP_PORT = " << server_->port()
			    << "\nCREDENTIALS = " << credentials("client") << "\n";
		}

		Child host({kHost, "-c", conf});
		ASSERT_TRUE(host.running()) << kHost;
		tarq::auditlog::Query q;
		q.db_path = var + "/audit.db";
		auto events = [&] {
			std::string error;
			return tarq::auditlog::read(q, &error);
		};
		/* The host's writer commits in groups: an event shows up a moment after it is made. */
		bool polled = eventually([&] { return !events().empty(); }, 20s);
		const bool ended = host.stop(c.signal);
		const int status = host.status();
		std::string host_log = read_file(log_file);
		ASSERT_TRUE(polled) << c.name << ": no event stored; the server saw "
				    << server_->request_count() << " calls\n"
				    << host_log;
		ASSERT_TRUE(ended) << c.name << ": tarq-host did not stop\n" << host_log;
		ASSERT_TRUE(WIFEXITED(status)) << c.name << ": status " << status << "\n" << host_log;
		EXPECT_EQ(WEXITSTATUS(status), 0) << c.name << "\n" << host_log;

		std::string error;
		auto entries = tarq::auditlog::read(q, &error);
		EXPECT_EQ(error, "") << c.name;
		EXPECT_FALSE(entries.empty()) << c.name << "\n" << host_log;
		for (const auto &e : entries)
			EXPECT_EQ(value_of(e.classifier("GEO-Sintela-id")), "walker-1") << c.name;
		EXPECT_NE(host_log.find("Device " + kObjid + " (Sintela): destroyed"), std::string::npos)
			<< c.name << "\n"
			<< host_log;
		EXPECT_EQ(host_log.find("outstanding"), std::string::npos) << c.name << ": leftovers\n"
									   << host_log;
	}
}

/*
 * tarq-host while another process holds its database's write lock: a stop
 * ends within [audit] stop_timeout and a second of the signal, however many
 * waits the shutdown has (the sensors' events, their snapshots, the writer),
 * and keeps every event the server sent in the spill file, which the next
 * start stores.
 */
TEST_F(SensorPolling, HostProgramStopsWithinItsTimeoutWhileTheDatabaseIsLocked)
{
	constexpr auto kStopTimeout = 2s; /* one wait after another would take twice that */
	onyx_sim::Scenario scenario = late_in_the_second();
	/* Their updates come once the lock is held: 3 s after the origin, and once more at the end. */
	for (int i = 0; i < 20; i++) {
		onyx_sim::Target t = standing("t-" + std::to_string(i), "person", 55.9 + 0.001 * i, -3.28);
		t.start = 3s;
		t.duration = 1s;
		scenario.targets.push_back(std::move(t));
	}
	const auto all_updates = static_cast<size_t>(
		onyx_sim::counters_at(scenario, *scenario.origin, *scenario.origin + 1h).event_updates);
	start_server(scenario);

	const std::string var = dir_ + "/locked";
	fs::create_directories(var);
	const std::string conf = var + "/tarq.conf", log_file = var + "/host.log", db = var + "/audit.db";
	{
		std::ofstream out(conf);
		out << "[general]\nmodule_dir = " TARQ_BUILD_DIR "/modules\nmodules = zentrop.so\n"
		    << "var_dir = " << var << "\nlog_file = " << log_file << "\n"
		    << "[audit]\nstop_timeout = " << kStopTimeout.count() << "\n"
		    << "[grpc]\nca_file = " << kPki << "/ca.pem\n"
		    << "[device:" << kObjid << "]\ninterface = Sintela\nDEVIP = 127.0.0.1\n"
		    << "HTTP_PORT = " << server_->port() << "\nCREDENTIALS = " << credentials("client")
		    << "\n";
	}
	Child host({kHost, "-c", conf});
	ASSERT_TRUE(host.running()) << kHost;
	auto log_says = [&](const char *text) { return read_file(log_file).find(text) != std::string::npos; };

	/* Another process's write lock: a second connection holding an exclusive transaction. */
	sqlite3 *other = nullptr;
	const bool up = eventually([&] { return log_says("configured devices"); }, 20s);
	bool locked = false;
	if (up && sqlite3_open(db.c_str(), &other) == SQLITE_OK) {
		sqlite3_busy_timeout(other, 5000);
		locked = sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
	}
	/* Every update sent, and the device back for more: all of them were pushed. */
	bool pending = locked && eventually([&] { return server_->updates_sent() == all_updates; }, 20s);
	const size_t calls = server_->call_count(onyx_sim::Method::detections);
	pending = pending && server_->wait_for_requests(server_->request_count() + 1, 10s) &&
		eventually([&] { return log_says("Cannot store"); }, 20s);

	const auto signalled = std::chrono::steady_clock::now();
	const bool ended = host.stop(SIGTERM);
	const int status = host.status();
	const auto took = std::chrono::steady_clock::now() - signalled;
	sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
	sqlite3_close(other);
	const std::string host_log = read_file(log_file);
	ASSERT_TRUE(up) << "the host did not start\n" << host_log;
	ASSERT_TRUE(locked) << "no lock on " << db;
	ASSERT_TRUE(pending) << server_->updates_sent() << " of " << all_updates << " updates sent after "
			     << calls << " calls\n"
			     << host_log;
	ASSERT_TRUE(ended) << "tarq-host did not stop\n" << host_log;
	ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << host_log;
	EXPECT_EQ(WEXITSTATUS(status), 0) << host_log;
	EXPECT_LT(took, kStopTimeout + 1s)
		<< std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n"
		<< host_log;
	EXPECT_TRUE(fs::exists(tarq::auditlog::spill_path(db))) << host_log;

	tarq::auditlog::stop(); /* the fixture's log; the host's database is opened next */
	std::string error;
	ASSERT_TRUE(tarq::auditlog::start(db, &error)) << error;
	ASSERT_TRUE(tarq::auditlog::flush(10s));
	tarq::auditlog::Query q;
	q.db_path = db;
	const auto entries = tarq::auditlog::read(q, &error);
	tarq::auditlog::stop();
	EXPECT_EQ(error, "");
	EXPECT_EQ(entries.size(), all_updates) << "every update the server sent, stored once\n" << host_log;
	EXPECT_EQ(host_log.find("Lost"), std::string::npos) << host_log;
}

} // namespace
