/*
 * The cost of the site's doors on the sensor path: detection events pushed
 * into the audit log and stored, with HTTP and MQTT off, and with both on.
 *
 * BM_SensorPathDoors runs paired passes in one run, off and on in turn. Each
 * pass pushes a burst of detection events built beforehand and times it until
 * the writer has stored all of it. With the doors on, the HTTP server runs
 * with a client reading the live event stream (/api/events/live), and the
 * MQTT publisher sends every stored event to a real mosquitto broker that the
 * benchmark starts; both read the store while the writer fills it. The
 * figures are the medians of each variant's events per second (wall time:
 * the doors' threads compete with the writer for the CPU and the database,
 * which is the cost this measures), and what the doors did (events the
 * broker acknowledged, bytes the live client read), so an "on" pass that
 * did nothing cannot pass for cheap. The publisher resumes from its mark, so
 * an "on" pass after the first also sends the "off" pass's burst before it.
 *
 * Threads: the benchmark's thread builds and pushes; the writer, the HTTP
 * server, its live client and the publisher run on threads of their own.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "host/audit/auditlog.h"
#include "host/http/http_server.h"
#include "host/http/http_settings.h"
#include "host/mqtt/mqtt_publisher.h"
#include "tarq/auditlog.h"
#include "tarq/obj2.h"
#include "tests/support/mosquitto_broker.h"

#include "bench_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string g_dir;
std::string g_db_path;

/* An event as zentrop makes it for a detection (eight classifiers). */
tarq_auditentry *detection_event(size_t n)
{
	char context[40];
	std::snprintf(context, sizeof context, "%08x-1dd2-11b2-8000-0242ac120002", static_cast<unsigned>(n));
	timeval created;
	gettimeofday(&created, nullptr);
	tarq_auditentry *e =
		tarq_auditentry_alloc2("00c0ffee", TARQ_AUDIT_SOURCE_SENSOR, 81, context, &created);
	if (!e) {
		return nullptr;
	}
	tarq_auditentry_add_classifier2(e, "EVENT-SOURCE", "{\"value\":\"sensor\"}");
	tarq_auditentry_add_classifier2(e, "EVENT-DESTINATION", "{\"value\":\"1\"}");
	tarq_auditentry_add_classifier2(e, "GEO-target", "{\"value\":\"target\"}");
	tarq_auditentry_add_classifier2(e, "GEO-lat", "{\"value\":\"%.6f\"}", 51.501234);
	tarq_auditentry_add_classifier2(e, "GEO-lng", "{\"value\":\"%.6f\"}", -0.124567);
	tarq_auditentry_add_classifier2(e, "GEO-Sintela-class", "{\"value\":\"%s\"}", "vehicle");
	tarq_auditentry_add_classifier2(e, "GEO-Sintela-id", "{\"value\":\"%s\"}",
		bench::track_id(n).c_str());
	tarq_auditentry_add_classifier2(e, "message", "{\"text\":\"\"}");
	return e;
}

/* Reads the live stream of the server at port until the server closes it. */
class LiveClient {
public:
	explicit LiveClient(int port)
	{
		fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_port = htons(static_cast<uint16_t>(port));
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
			return;
		}
		const std::string request = "GET /api/events/live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
		if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
			static_cast<ssize_t>(request.size())) {
			return;
		}
		reader_ = std::thread([this] {
			char buffer[16384];
			for (ssize_t n; (n = recv(fd_, buffer, sizeof buffer, 0)) > 0;) {
				bytes_ += static_cast<std::uint64_t>(n);
			}
		});
	}
	~LiveClient()
	{
		if (fd_ >= 0) {
			shutdown(fd_, SHUT_RDWR);
		}
		if (reader_.joinable()) {
			reader_.join();
		}
		if (fd_ >= 0) {
			close(fd_);
		}
	}
	LiveClient(const LiveClient &) = delete;
	LiveClient &operator=(const LiveClient &) = delete;

	std::uint64_t bytes() const { return bytes_; }

private:
	int fd_ = -1;
	std::atomic<std::uint64_t> bytes_{0};
	std::thread reader_;
};

double median(std::vector<double> v)
{
	if (v.empty()) {
		return 0;
	}
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

void BM_SensorPathDoors(benchmark::State &state)
{
	const auto n = static_cast<size_t>(state.range(0));
	constexpr int kPairs = 3;
	tarq_test::Broker broker;
	if (!broker.start()) {
		state.SkipWithError("cannot start mosquitto");
		return;
	}
	std::vector<double> off_rates, on_rates;
	double published = 0, live_bytes = 0;
	std::vector<tarq_auditentry *> burst;
	for (auto _ : state) {
		for (int pass = 0; pass < 2 * kPairs; ++pass) {
			const bool on = pass % 2 == 1;
			burst.clear();
			for (size_t i = 0; i < n; ++i) {
				if (tarq_auditentry *e = detection_event(i)) {
					burst.push_back(e);
				}
			}
			std::unique_ptr<tarq::http::Server> http;
			std::unique_ptr<LiveClient> live;
			std::unique_ptr<tarq::mqtt::Publisher> mqtt;
			if (on) {
				std::string error;
				tarq::http::Settings hs;
				hs.listen = "127.0.0.1:0";
				hs.audit_db = g_db_path;
				hs.snapshot_dir = g_dir;
				http = tarq::http::Server::start(hs, &error);
				tarq::mqtt::PublisherSettings ms;
				ms.url = broker.url();
				ms.username = tarq_test::Broker::kUser;
				ms.password_file = broker.password_file();
				ms.db_path = g_db_path;
				if (http) {
					mqtt = tarq::mqtt::Publisher::start(ms, &error);
				}
				if (!http || !mqtt) {
					for (tarq_auditentry *e : burst) {
						ao2_t_ref(e, -1, "bench event");
					}
					state.SkipWithError(("cannot start the doors: " + error).c_str());
					return;
				}
				live = std::make_unique<LiveClient>(http->port());
			}
			const auto t0 = Clock::now();
			for (tarq_auditentry *e : burst) {
				tarq_auditlog_push(e);
				ao2_t_ref(e, -1, "bench event");
			}
			const bool stored = tarq::auditlog::flush(120s);
			const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
			if (!stored) {
				state.SkipWithError("the writer did not store the burst within 120 s");
				return;
			}
			(on ? on_rates : off_rates).push_back(static_cast<double>(burst.size()) / seconds);
			if (on) {
				/* What the doors did: the whole burst acknowledged, the live stream read. */
				tarq::auditlog::Query newest;
				newest.limit = 1;
				newest.newest = true;
				std::int64_t last = 0;
				for (const auto &e : tarq::auditlog::read(newest)) {
					last = e.id;
				}
				mqtt->wait_acknowledged(last, 60s);
				published += static_cast<double>(mqtt->published());
				mqtt.reset();
				http.reset();
				live_bytes += static_cast<double>(live->bytes());
				live.reset();
			}
		}
	}
	const double off = median(off_rates), on = median(on_rates);
	state.counters["events"] = static_cast<double>(n);
	state.counters["off_events_per_s"] = off;
	state.counters["on_events_per_s"] = on;
	state.counters["on_over_off"] = off > 0 ? on / off : 0;
	state.counters["published_per_pass"] = published / kPairs;
	state.counters["live_bytes_per_pass"] = live_bytes / kPairs;
}
BENCHMARK(BM_SensorPathDoors)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
		return 1;
	}
	bench::TempDir dir;
	g_dir = dir.path();
	if (!bench::start_audit_log(dir, "doors_bench", &g_db_path)) {
		return 1;
	}
	benchmark::RunSpecifiedBenchmarks();
	tarq::auditlog::stop();
	benchmark::Shutdown();
	return bench::exit_status("doors_bench");
}
