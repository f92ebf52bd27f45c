/*
 * tarq-host's /metrics on a whole site: a Sintela device polling onyx-sim, a
 * camera decoding a looping clip through pelcane.so with snapshots for the
 * sensor's events, HTTP on a free port, MQTT to a real broker and one console
 * command. The text is fetched with curl, checked by promtool, and each family
 * is checked against what the peers saw: the events in the store, the
 * messages the subscriber got, the one console connection made.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "sensor_device.h"
#include "tests/support/camera_clips.h"
#include "tests/support/metrics_text.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/rtsp_server.h"

namespace {

using namespace std::chrono_literals;
using sensor_device::credentials;
using sensor_device::kObjid;
using sensor_device::kPki;
using sensor_device::read_file;
using tarq::test::Child;
using tarq::test::sample;
using tarq_test::Broker;
using tarq_test::Subscriber;

/* A command's exit status and standard output. */
struct Ran {
	// The wait status as pclose returns it, not decoded: 0 means a clean exit, while an exit with
	// 1 shows as 256 on Linux. It stays -1 when the shell could not be started.
	int status = -1;
	std::string out;
};

// Only standard output is collected; a caller that wants the error text in it adds 2>&1 to the
// command.
Ran run(const std::string &command)
{
	Ran r;
	FILE *p = popen(command.c_str(), "r");
	if (!p) {
		return r;
	}
	char buffer[4096];
	for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) {
		r.out.append(buffer, n);
	}
	r.status = pclose(p);
	return r;
}

class MetricsHost : public testing::Test {
protected:
	// The sensor server and the broker must both be up before write_config, which puts the port of
	// one and the URL of the other into the host's configuration.
	void SetUp() override
	{
		dir_ = clips_.path();
		onyx_sim::ServerOptions o;
		o.cert_file = kPki + "/server.pem";
		o.key_file = kPki + "/server.key";
		o.ca_file = kPki + "/ca.pem";
		o.scenario = sensor_device::late_in_the_second();
		o.scenario.targets.push_back(sensor_device::standing("walker-1", "person", 55.9045, -3.286));
		std::string error;
		server_ = onyx_sim::Server::start(o, &error);
		ASSERT_TRUE(server_) << error;
		ASSERT_TRUE(broker_.start());
	}

	void TearDown() override
	{
		std::error_code ec;
		// Removes what the host stored under var; the error_code keeps a failure from throwing.
		std::filesystem::remove_all(dir_ + "/var", ec);
	}

	std::string write_config(const std::string &clip) const
	{
		const std::string conf = dir_ + "/tarq.conf";
		// Port 0 lets the system pick a free HTTP port, so the test has to learn it from the log
		// through base_url. ASSOCIATED_DEVICES ties cam-1 to the sensor, and LOOP keeps the short
		// clip playing for as long as the test waits. The temporary stream is closed at the end of
		// the statement, before the host reads the file.
		std::ofstream(conf) << "[general]\nmodule_dir = " TARQ_BUILD_DIR "/modules\n"
				    << "modules = zentrop.so, pelcane.so\nvar_dir = " << dir_
				    << "/var\nlog_file = " << log_ << "\n"
				    << "[grpc]\nca_file = " << kPki << "/ca.pem\n"
				    << "[http]\nlisten = 127.0.0.1:0\n"
				    << "[mqtt]\nurl = " << broker_.url()
				    << "\ntopic_prefix = site\nusername = " << Broker::kUser
				    << "\npassword_file = " << broker_.password_file() << "\n"
				    << "[device:" << kObjid << "]\ninterface = Sintela\nDEVIP = 127.0.0.1\n"
				    << "HTTP_PORT = " << server_->port()
				    << "\nCREDENTIALS = " << credentials("client")
				    << "\nASSOCIATED_DEVICES = [\"cam-1\"]\n"
				    << "[device:cam-1]\ninterface = Camera\nURL = " << clip
				    << "\nLOOP = yes\nAUDIO = no\nPROCESSORS = Decoder\n"
				    << "VAE_ENGINES = {\"od\":{\"active\":true,\"streamnum\":1}}\n";
		return conf;
	}

	/* The HTTP door's base URL from the host's log ("http://127.0.0.1:port"), or empty. */
	std::string base_url() const
	{
		const std::string text = read_file(log_);
		const std::string mark = "the live page is at ";
		const size_t at = text.find(mark);
		// Empty means that the host has not logged its address yet; the test polls until this
		// changes.
		if (at == std::string::npos) {
			return "";
		}
		std::string url = text.substr(at + mark.size(), text.find('\n', at) - at - mark.size());
		// Drops the closing slash, so that adding "/metrics" does not give a double one.
		while (!url.empty() && (url.back() == '/' || url.back() == '\r')) {
			url.pop_back();
		}
		return url;
	}

	tarq::test::ClipDir clips_;
	std::string dir_;
	// Must stay below clips_: members are initialised in the order they are declared, and this one
	// uses its path.
	std::string log_ = clips_.path() + "/host.log";
	std::unique_ptr<onyx_sim::Server> server_;
	Broker broker_;
};

TEST_F(MetricsHost, EachFamilyCountsWhatHappenedAndPromtoolAcceptsTheText)
{
	const std::string clip = clips_.make({"clip.mp4", "libx264", 25, 25});
	ASSERT_FALSE(clip.empty());
	// The subscription is confirmed before the host starts, so the first events it publishes are
	// not missed.
	Subscriber sub(broker_, "site/events");
	ASSERT_TRUE(sub.wait_subscribed(1, 20s));
	const std::string conf = write_config(clip);
	Child host(std::vector<std::string>{TARQ_BUILD_DIR "/host/tarq-host", "-c", conf});
	ASSERT_TRUE(host.running());
	ASSERT_TRUE(sensor_device::eventually([&] { return !base_url().empty(); }, 20s)) << read_file(log_);
	const std::string url = base_url() + "/metrics";

	/* A stored event with its snapshot written, and the subscriber has had an event. */
	tarq::auditlog::Query q;
	q.db_path = dir_ + "/var/audit.db";
	// Reads the audit store anew at each call and counts the snapshots that have a picture. An
	// event can be stored before its picture is there, so counting events alone would not show
	// that a snapshot was written.
	auto written = [&] {
		size_t n = 0;
		for (const auto &e : tarq::auditlog::read(q)) {
			for (const auto &s : e.snapshots) {
				n += s.picture ? 1 : 0;
			}
		}
		return n;
	};
	ASSERT_TRUE(sensor_device::eventually([&] { return written() > 0; }, 30s)) << read_file(log_);
	ASSERT_TRUE(sub.wait_for([](const auto &m) { return !m.empty(); }, 20s));
	// The only console command of the test. The table below relies on it by asking for exactly one
	// accepted connection, so another -r here would change that number.
	const Ran console =
		run(std::string(TARQ_BUILD_DIR "/host/tarq-host -c '") + conf + "' -r 'device list' 2>&1");
	ASSERT_EQ(console.status, 0) << console.out;

	/* What the peers saw, read before the metrics: each count is at least that. */
	const size_t stored = tarq::auditlog::read(q).size();
	const size_t pictures = written();
	const size_t received = sub.messages().size();
	const std::string text_file = dir_ + "/metrics.txt";
	// Headers and body go to separate files: the content type is checked in one, and promtool gets
	// the other without anything added. -sS hides the progress but keeps error messages, which
	// 2>&1 brings into fetched.out.
	const Ran fetched =
		run("curl -sS -D " + dir_ + "/headers.txt -o '" + text_file + "' '" + url + "' 2>&1");
	ASSERT_EQ(fetched.status, 0) << fetched.out;
	const std::string text = read_file(text_file);
	EXPECT_NE(read_file(dir_ + "/headers.txt").find("text/plain; version=0.0.4"), std::string::npos);
	const Ran checked = run("promtool check metrics < '" + text_file + "' 2>&1");
	EXPECT_EQ(checked.status, 0) << checked.out << "\n" << text;

	// Labels are part of the text that is looked up, so their quotes and their order in the table
	// have to match the host's output.
	const std::string target = "target=\"127.0.0.1:" + std::to_string(server_->port()) + "\"";
	const std::string cam = "camera=\"cam-1\"";
	// The host goes on working between the reading of the peers and the fetch, so growing counters
	// get only a lower bound: with 4 events stored, 6 passes and 3 fails. Rows with equal bounds
	// ask for an exact value, such as 0 lost events or 1 connection.
	const struct {
		std::string series;
		double at_least;
		double at_most; /* -1: no bound */
	} cases[] = {
		{"tarq_audit_events_stored_total", static_cast<double>(stored), -1},
		{"tarq_audit_events_lost_total{reason=\"queue_full\"}", 0, 0},
		{"tarq_audit_events_lost_total{reason=\"spill_refused\"}", 0, 0},
		{"tarq_audit_events_lost_total{reason=\"not_running\"}", 0, 0},
		{"tarq_audit_queue_bytes", 0, -1},
		{"tarq_audit_spilling", 0, 0},
		{"tarq_audit_spill_entries", 0, 0},
		{"tarq_grpc_calls_total{" + target + ",code=\"OK\"}", 1, -1},
		{"tarq_grpc_call_duration_seconds_count{" + target + "}", 1, -1},
		{"tarq_grpc_call_duration_seconds_bucket{" + target + ",le=\"+Inf\"}", 1, -1},
		{"tarq_device_restarts_total{device=\"" + kObjid + "\"}", 0, 0},
		{"tarq_device_restarts_total{device=\"cam-1\"}", 0, 0},
		{"tarq_camera_frames_total{" + cam + ",stream=\"1\"}", 1, -1},
		{"tarq_camera_pictures_total{" + cam + ",stream=\"1\"}", 1, -1},
		{"tarq_processor_attachments_total{" + cam + ",processor=\"Decoder\"}", 1, 1},
		{"tarq_processor_detaches_total{" + cam + ",processor=\"Decoder\",reason=\"requested\"}", 0,
			0},
		{"tarq_snapshots_total{result=\"written\"}", static_cast<double>(pictures), -1},
		{"tarq_console_connections_total{result=\"accepted\"}", 1, 1},
		{"tarq_mqtt_messages_published_total", static_cast<double>(received), -1},
		{"tarq_mqtt_backlog_events", 0, -1},
		{"tarq_mqtt_connected", 1, 1},
	};
	for (const auto &c : cases) {
		const double v = sample(text, c.series);
		EXPECT_GE(v, c.at_least) << c.series << "\n" << text;
		// An upper bound of 0 is a real one, so only negative values switch this check off.
		if (c.at_most >= 0) {
			EXPECT_LE(v, c.at_most) << c.series << "\n" << text;
		}
	}
	// With nothing stored or received the lower bounds taken from them would be 0 and prove
	// nothing.
	EXPECT_GT(stored, 0u);
	EXPECT_GT(received, 0u);
	/* The server answered every call that the host counts as answered OK, and no more. */
	EXPECT_LE(sample(text, "tarq_grpc_calls_total{" + target + ",code=\"OK\"}"),
		static_cast<double>(server_->request_count()));

	// The host is stopped here and not left to the cleanup, so that its exit status can be
	// checked: it must end by itself with 0, not by a signal.
	ASSERT_TRUE(host.stop());
	EXPECT_TRUE(WIFEXITED(host.status()) && WEXITSTATUS(host.status()) == 0) << read_file(log_);
}

} // namespace
