/*
 * The audit trail end to end at a site's rate: N zentrop devices in this one
 * process (the host) against N onyx-sim servers, child processes, whose
 * targets all update once a second on the same whole second, so that every
 * second's updates arrive together, as a real site's do.
 *
 * BM_SensorLoad/N/RATE runs N devices with RATE/N targets per server, all
 * through the audit log in its default configuration (queue_limit, stop
 * timeout), for a window of a few seconds after a warm-up. It counts what the
 * peers did and what was stored: the updates each server says it sent (its
 * last line on stderr), against the events stored in the database once the
 * devices stopped and the log was flushed. The targets end together a while
 * before the devices stop, so every update a server sent reached its device:
 * lost = sent - stored, which must be 0. The host's CPU is the process's (getrusage) over the window, in cores,
 * with the audit threads' share read from /proc (their names). The servers'
 * CPU is theirs, not the host's.
 *
 * Needs the test PKI (TARQ_BENCH_PKI, or the build tree's test-pki) and
 * onyx-sim in the build tree (or TARQ_ONYX_SIM). TARQ_BENCH_LOAD_SECONDS
 * (default 4) sets the window.
 *
 * Threads: the benchmark's thread drives and waits; each device's loop runs
 * on a thread of its own, as the host's device runner would run it.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "host/audit/auditlog.h"
#include "host/core/config.h"
#include "tarq/config.h"

#include "bench_support.h"

extern char **environ;

/* Every push on its way to the host (-Wl,--wrap): the events the devices made. */
static std::atomic<uint64_t> g_pushes{0};
extern "C" int __real_tarq_auditlog_push(struct tarq_auditentry *e);
extern "C" int __wrap_tarq_auditlog_push(struct tarq_auditentry *e)
{
	g_pushes.fetch_add(1, std::memory_order_relaxed);
	return __real_tarq_auditlog_push(e);
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string g_pki_dir, g_cert, g_key, g_sim_program;
std::string g_scratch;

/*
 * onyx-sim as a child process on a scenario of `targets` standing targets
 * that update every whole second; its first line on stdout is its port, its
 * last on stderr says how many target updates it sent.
 */
class LoadedSim {
public:
	LoadedSim(int index, size_t targets, long long origin, int duration_s, std::string *error)
	{
		const std::string base = g_scratch + "/sim-" + std::to_string(index);
		const std::string scenario = base + ".json";
		log_ = base + ".log";
		{
			std::ofstream out(scenario);
			out << "{\"origin\": " << origin << ", \"update_interval_s\": 1, \"targets\": [";
			for (size_t i = 0; i < targets; i++) {
				char target[160];
				std::snprintf(target, sizeof target,
					"%s{\"id\": \"onyx-det-%02d-%07zu\", \"classification\": \"vehicle\", "
					"\"duration_s\": %d, \"path\": [[%.6f, %.6f]]}",
					i ? "," : "", index, i, duration_s,
					51.5 + 1e-5 * static_cast<double>(i), -0.12 - 1e-3 * index);
				out << target;
			}
			out << "]}";
		}
		int pipe_out[2];
		if (pipe2(pipe_out, O_CLOEXEC) != 0) {
			*error = "cannot make a pipe";
			return;
		}
		out_ = pipe_out[0];
		const std::string cert = g_pki_dir + "/server.pem", key = g_pki_dir + "/server.key",
				  ca = g_pki_dir + "/ca.pem";
		std::vector<const char *> argv = {g_sim_program.c_str(), "--port", "0", "--cert",
			cert.c_str(), "--key", key.c_str(), "--ca", ca.c_str(), "--scenario",
			scenario.c_str(), nullptr};
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_adddup2(&actions, pipe_out[1], STDOUT_FILENO);
		posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_.c_str(),
			O_WRONLY | O_CREAT | O_TRUNC, 0600);
		const int rc = posix_spawn(&pid_, g_sim_program.c_str(), &actions, nullptr,
			const_cast<char *const *>(argv.data()), environ);
		posix_spawn_file_actions_destroy(&actions);
		close(pipe_out[1]);
		if (rc != 0) {
			close(out_);
			out_ = -1;
			pid_ = -1;
			*error = "cannot run " + g_sim_program;
		}
	}
	~LoadedSim()
	{
		stop();
		if (out_ >= 0)
			close(out_);
	}
	LoadedSim(const LoadedSim &) = delete;
	LoadedSim &operator=(const LoadedSim &) = delete;

	/* Waits for the port the server prints once it serves; false with *error when none comes. */
	bool wait_port(std::string *error)
	{
		std::string line;
		const auto deadline = Clock::now() + 20s;
		while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
			pollfd p = {out_, POLLIN, 0};
			const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
				deadline - Clock::now());
			if (poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0)
				continue;
			char buf[64];
			const ssize_t n = read(out_, buf, sizeof buf);
			if (n <= 0)
				break;
			line.append(buf, static_cast<size_t>(n));
		}
		close(out_);
		out_ = -1;
		port_ = std::atoi(line.c_str());
		if (port_ <= 0)
			*error = "onyx-sim gave no port (\"" + line + "\"): " + bench::read_file(log_);
		return port_ > 0;
	}

	int port() const { return port_; }

	/* Stops the server; the updates it sent, or -1 when it did not say. */
	long long stop()
	{
		if (pid_ > 0) {
			kill(pid_, SIGTERM);
			bench::reap(pid_, 10000);
			pid_ = -1;
			const std::string text = bench::read_file(log_);
			const size_t at = text.rfind(" target updates sent");
			if (at != std::string::npos) {
				size_t from = at;
				while (from > 0 && std::isdigit(static_cast<unsigned char>(text[from - 1])))
					--from;
				sent_ = std::atoll(text.c_str() + from);
			}
		}
		return sent_;
	}

private:
	pid_t pid_ = -1;
	int out_ = -1; /* the child's stdout, until its port came */
	int port_ = 0;
	std::string log_;
	long long sent_ = -1;
};

/* One zentrop device: its category, its instance and the thread of its loop. */
struct Device {
	std::string objid; /* the device keeps the pointer, as the host's configuration would */
	tarq_category *cfg = nullptr;
	void *impl = nullptr;
	std::thread loop;
	std::atomic<bool> ended{false};
};

void no_frames(struct tarq_frame *, void *)
{
}

double process_cpu()
{
	rusage u;
	getrusage(RUSAGE_SELF, &u);
	return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
		static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

/* CPU seconds of this process's threads by name (from /proc, in clock ticks). */
std::map<std::string, double> cpu_by_thread()
{
	std::map<std::string, double> out;
	const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
	std::error_code ec;
	for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
		std::string name;
		std::getline(std::ifstream(task.path() / "comm"), name);
		const std::string stat = bench::read_file((task.path() / "stat").string());
		const size_t close = stat.rfind(')');
		if (close == std::string::npos)
			continue;
		std::istringstream fields(stat.substr(close + 2));
		std::string field;
		double utime = 0, stime = 0;
		/* After the name: state is field 3; utime and stime are 14 and 15. */
		for (int i = 3; i <= 15 && fields >> field; i++) {
			if (i == 14)
				utime = std::atof(field.c_str());
			if (i == 15)
				stime = std::atof(field.c_str());
		}
		out[name] += (utime + stime) * tick;
	}
	return out;
}

/* The events stored of the devices (by their object ids). */
long long stored_events(const std::string &db_path)
{
	sqlite3 *db = nullptr;
	long long n = -1;
	if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
		sqlite3_stmt *s = nullptr;
		if (sqlite3_prepare_v2(db, "SELECT count(*) FROM events WHERE objid GLOB '0000b*'", -1, &s, nullptr) == SQLITE_OK &&
			sqlite3_step(s) == SQLITE_ROW)
			n = sqlite3_column_int64(s, 0);
		sqlite3_finalize(s);
	}
	sqlite3_close(db);
	return n;
}

void BM_SensorLoad(benchmark::State &state)
{
	const auto count = static_cast<size_t>(state.range(0));
	const auto rate = static_cast<size_t>(state.range(1));
	const char *env = std::getenv("TARQ_BENCH_LOAD_SECONDS");
	const double window = env ? std::atof(env) : 4.0;
	const std::string credentials = "{\"certificate\":\"" + bench::json_lines(g_cert) + "\",\"privatekey\":\"" +
		bench::json_lines(g_key) + "\"}";
	static int run = 0;

	for (auto _ : state) {
		const std::string db_path = g_scratch + "/load-" + std::to_string(run++) + ".db";
		std::string error;
		/* The default configuration: what tarq-host runs with when [audit] says nothing. */
		if (!tarq::auditlog::start(db_path, tarq::auditlog::Options{}, &error)) {
			state.SkipWithError(error.c_str());
			break;
		}
		/*
		 * Every server's targets update on the same whole seconds, from an
		 * origin far enough ahead for the servers and the connections to be
		 * up, until they end together: then each server has said all it
		 * will, and what it sent can be matched with what was stored.
		 */
		const auto wall_now = std::chrono::system_clock::now();
		const auto origin = std::chrono::floor<std::chrono::seconds>(
			wall_now + 3s + std::chrono::milliseconds(20 * count));
		const auto active = std::chrono::seconds(static_cast<long long>(std::ceil(window)) + 3);
		std::vector<std::unique_ptr<LoadedSim>> sims;
		for (size_t i = 0; i < count && error.empty(); i++) {
			sims.push_back(std::make_unique<LoadedSim>(static_cast<int>(i), rate / count,
				static_cast<long long>(origin.time_since_epoch().count()),
				static_cast<int>(active.count()), &error));
		}
		/* All of them started at once, then their ports. */
		for (size_t i = 0; i < sims.size() && error.empty(); i++)
			sims[i]->wait_port(&error);
		std::vector<Device> devices(count);
		for (size_t i = 0; i < count && error.empty(); i++) {
			char objid[32];
			std::snprintf(objid, sizeof objid, "0000b%03zx", i);
			const std::string port = std::to_string(sims[i]->port());
			Device &d = devices[i];
			d.objid = objid;
			d.cfg = tarq_category_new(objid, "", 0);
			tarq_variable_append(d.cfg, tarq_variable_new("DEVIP", "127.0.0.1", ""));
			tarq_variable_append(d.cfg, tarq_variable_new("HTTP_PORT", port.c_str(), ""));
			tarq_variable_append(d.cfg,
				tarq_variable_new("CREDENTIALS", credentials.c_str(), ""));
			if (sintela_sensor_init(d.cfg, d.objid.c_str(), &d.impl) != 0)
				error = "sintela_sensor_init failed";
		}
		if (error.empty()) {
			for (Device &d : devices) {
				d.loop = std::thread([dev = &d] {
					sintela_sensor_loop(dev->impl, no_frames, nullptr);
					dev->ended = true;
				});
			}
		}
		/* A late start would be a lighter load than the row says. */
		if (error.empty() && std::chrono::system_clock::now() > origin - 1s)
			error = "the servers and devices took too long to start; the targets began without them";
		/* The first bursts through: then the window. */
		if (error.empty())
			std::this_thread::sleep_until(origin + 1500ms);
		const auto threads0 = cpu_by_thread();
		const double cpu0 = process_cpu();
		const uint64_t pushes0 = g_pushes.load();
		const auto t0 = Clock::now();
		if (error.empty())
			std::this_thread::sleep_for(std::chrono::duration<double>(window));
		const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
		const double cpu = process_cpu() - cpu0;
		const uint64_t pushes = g_pushes.load() - pushes0;
		auto threads1 = cpu_by_thread();
		/* The last updates (the targets' end) polled and pushed. */
		if (error.empty())
			std::this_thread::sleep_until(origin + active + 2500ms);

		for (Device &d : devices) {
			if (d.loop.joinable()) {
				sintela_sensor_stop(d.impl);
				d.loop.join();
			}
			if (!d.ended && d.impl && error.empty())
				error = "a device's loop did not run";
			if (d.impl)
				sintela_sensor_destroy(d.impl);
			tarq_category_destroy(d.cfg);
		}
		const bool flushed = tarq::auditlog::flush(120s);
		tarq::auditlog::stop();
		long long sent = 0;
		for (auto &sim : sims) {
			const long long n = sim->stop();
			if (n < 0 && error.empty())
				error = "a server did not say how many updates it sent";
			sent += n;
		}
		sims.clear();
		const long long stored = stored_events(db_path);
		for (const char *suffix : {"", "-wal", "-shm", "-spill"})
			std::remove((db_path + suffix).c_str());
		if (!error.empty()) {
			state.SkipWithError(error.c_str());
			break;
		}
		if (!flushed) {
			state.SkipWithError("the audit log did not store everything within 120 s");
			break;
		}
		auto share = [&](const std::string &name) {
			return (threads1[name] - threads0.at(name)) / elapsed;
		};
		state.SetIterationTime(elapsed);
		state.counters["cores"] = cpu / elapsed;
		state.counters["events_per_s"] = static_cast<double>(pushes) / elapsed;
		state.counters["us_per_event"] = pushes ? cpu / static_cast<double>(pushes) * 1e6 : 0;
		state.counters["writer_cores"] = threads0.count("tarq-audit") ? share("tarq-audit") : 0;
		state.counters["ckpt_cores"] =
			threads0.count("tarq-audit-ckpt") ? share("tarq-audit-ckpt") : 0;
		state.counters["spill_cores"] =
			threads0.count("tarq-audit-spil") ? share("tarq-audit-spil") : 0;
		state.counters["sent"] = static_cast<double>(sent);
		state.counters["stored"] = static_cast<double>(stored);
		state.counters["lost"] = static_cast<double>(sent - stored);
	}
	state.SetLabel(std::to_string(count) + " devices, " + std::to_string(rate) +
		" target updates/s on the same second, default audit configuration");
}
BENCHMARK(BM_SensorLoad)
	->Args({10, 100000})
	->Args({50, 100000})
	->Args({100, 100000})
	->Args({100, 200000})
	->Iterations(1)
	->UseManualTime()
	->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;

	const char *pki = std::getenv("TARQ_BENCH_PKI");
	g_pki_dir = pki ? pki : TARQ_BUILD_DIR "/test-pki";
	g_cert = bench::read_file(g_pki_dir + "/client.pem");
	g_key = bench::read_file(g_pki_dir + "/client.key");
	if (g_cert.empty() || g_key.empty()) {
		std::fprintf(stderr,
			"sensor_load_bench: no test PKI in %s (scripts/make-test-pki DIR, then "
			"TARQ_BENCH_PKI=DIR)\n",
			g_pki_dir.c_str());
		return 1;
	}
	tarq::config::set_grpc_ca_file(g_pki_dir + "/ca.pem");
	const char *sim = std::getenv("TARQ_ONYX_SIM");
	g_sim_program = sim ? sim : TARQ_BUILD_DIR "/tools/onyx-sim/onyx-sim";

	bench::TempDir dir;
	if (!dir.ok())
		return 1;
	g_scratch = dir.path();
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	tarq::config::reset();
	return bench::exit_status("sensor_load_bench");
}
