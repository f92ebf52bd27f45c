/*
 * A Sintela device against onyx-sim over mutual TLS on 127.0.0.1.
 *
 * onyx-sim runs as a child process with no scenario (an idle server), so
 * this process's CPU account holds the device's cost alone: the polling
 * loop's thread and the host gRPC client's threads.
 *
 * BM_IdleDeviceCpu runs zentrop's polling loop for a bounded time (15 s, or
 * TARQ_BENCH_IDLE_SECONDS) and scales the CPU time it took to a minute: one
 * device, and ten devices in the one process.
 * BM_RoundTrip sets one poll the loop's way (the request encoded, the call
 * made through the host's client, the promise waited on in 10 ms tries, the
 * response decoded and the promise released) against its baseline, the same
 * bytes sent with a bare grpc++ generic stub through grpc's callback API;
 * and, for the record, waited on the caller's own completion queue. The
 * bare calls are made by child processes (this program again, with
 * --bare-caller PORT callback|queue): grpc's callback API starts poller
 * threads that serve every channel of their process, so in one process they
 * would read the host's answers too and hand them on to the host's queue
 * thread, a hop neither path has alone.
 *
 * Needs the test PKI (scripts/make-test-pki) in TARQ_BENCH_PKI, or in the
 * build tree's test-pki, and onyx-sim in the build tree (or TARQ_ONYX_SIM).
 *
 * Threads: the benchmark's thread drives; each device's loop runs on a thread
 * of its own, as the host's device runner would run it. The bare caller's
 * process makes one call each time the benchmark asks on its standard input
 * and answers with the call's wall time on its standard output.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "host/core/config.h"
#include "host/core/obj2.h"
#include "host/core/utils.h"
#include "tarq/config.h"
#include "tarq/grpc.h"
#include "tarq/obj2.h"
#include "tarq/promise.h"

#include "bench_support.h"

extern char **environ;

/* Every call the loop makes passes here on its way to the host (-Wl,--wrap). */
static std::atomic<uint64_t> g_calls{0};
extern "C" struct tarq_promise *__real_tarq_grpc_client_call(struct tarq_grpc_client *client,
	const char *method, const struct tarq_grpc_request *request, int deadline_s, int connect_timeout_s);
extern "C" struct tarq_promise *__wrap_tarq_grpc_client_call(struct tarq_grpc_client *client,
	const char *method, const struct tarq_grpc_request *request, int deadline_s, int connect_timeout_s)
{
	g_calls.fetch_add(1, std::memory_order_relaxed);
	return __real_tarq_grpc_client_call(client, method, request, deadline_s, connect_timeout_s);
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char *kMethod = "api.Onyx/GetDetections";

struct Pki {
	std::string dir;
	std::string ca, cert, key; /* PEM texts of the CA and the client */
};
Pki g_pki;

/* onyx-sim as a child process; it prints its port as its first line. */
class OnyxSim {
public:
	OnyxSim(const std::string &program, std::string *error)
	{
		int out[2];
		if (pipe2(out, O_CLOEXEC) != 0) {
			*error = "cannot make a pipe";
			return;
		}
		const std::string cert = g_pki.dir + "/server.pem", key = g_pki.dir + "/server.key",
				  ca = g_pki.dir + "/ca.pem";
		std::vector<const char *> argv = {program.c_str(), "--address", "127.0.0.1", "--port", "0",
			"--cert", cert.c_str(), "--key", key.c_str(), "--ca", ca.c_str(), nullptr};
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
		const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr,
			const_cast<char *const *>(argv.data()), environ);
		posix_spawn_file_actions_destroy(&actions);
		close(out[1]);
		if (rc != 0) {
			close(out[0]);
			pid_ = -1;
			*error = "cannot run " + program;
			return;
		}
		/* The first line, within 20 s. */
		std::string line;
		const auto deadline = Clock::now() + 20s;
		while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
			pollfd p = {out[0], POLLIN, 0};
			const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
			if (poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0)
				continue;
			char buf[64];
			const ssize_t n = read(out[0], buf, sizeof buf);
			if (n <= 0)
				break;
			line.append(buf, static_cast<size_t>(n));
		}
		close(out[0]);
		port_ = std::atoi(line.c_str());
		if (port_ <= 0)
			*error = "onyx-sim gave no port (\"" + line + "\")";
	}
	~OnyxSim()
	{
		if (pid_ <= 0)
			return;
		kill(pid_, SIGTERM);
		bench::reap(pid_, 5000);
	}
	OnyxSim(const OnyxSim &) = delete;
	OnyxSim &operator=(const OnyxSim &) = delete;

	int port() const { return port_; }

private:
	pid_t pid_ = -1;
	int port_ = 0;
};

std::unique_ptr<OnyxSim> g_sim;

/* What the loop sends, built by the loop's own function: the window from a second ago to now. */
std::string detections_request()
{
	pb_byte_t buffer[128] = {};
	timespec mark;
	clock_gettime(CLOCK_REALTIME, &mark);
	const time_t now = mark.tv_sec;
	mark.tv_sec -= 1;
	size_t size = 0;
	const char *error = nullptr;
	if (!sintela_detections_request(&mark, now, buffer, sizeof buffer, &size, &error))
		return {};
	return std::string(reinterpret_cast<const char *>(buffer), size);
}

/* ---- the idle device ---- */

void count_sink(struct tarq_frame *, void *hint)
{
	static_cast<std::atomic<uint64_t> *>(hint)->fetch_add(1, std::memory_order_relaxed);
}

double cpu_seconds()
{
	rusage u;
	getrusage(RUSAGE_SELF, &u);
	return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
		static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double clock_seconds(clockid_t clock)
{
	timespec t;
	clock_gettime(clock, &t);
	return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

/* One zentrop device of the idle run: its category, its instance and the thread of its loop. */
struct IdleDevice {
	std::string objid; /* the device keeps a pointer to it, as the host's own does */
	tarq_category *cfg = nullptr;
	void *impl = nullptr;
	std::thread loop;
	clockid_t clock{};
	int result = 0;
	bool done = false;
};

/*
 * range(0) devices in this one process, each with its own client, all
 * polling the same idle onyx-sim; the process's CPU time over all of them.
 */
void BM_IdleDeviceCpu(benchmark::State &state)
{
	const auto count = static_cast<size_t>(state.range(0));
	const char *env = std::getenv("TARQ_BENCH_IDLE_SECONDS");
	const double seconds = env ? std::atof(env) : 15.0;
	const std::string port = std::to_string(g_sim->port());
	const std::string credentials = "{\"certificate\":\"" + bench::json_lines(g_pki.cert) +
		"\",\"privatekey\":\"" + bench::json_lines(g_pki.key) + "\"}";

	for (auto _ : state) {
		std::mutex mutex;
		std::condition_variable ended;
		std::atomic<uint64_t> tries{0};
		std::vector<IdleDevice> devices(count);
		bool initialised = true;
		for (size_t i = 0; i < count && initialised; i++) {
			char objid[32];
			std::snprintf(objid, sizeof objid, "0000a%03zx", i);
			IdleDevice &d = devices[i];
			d.objid = objid;
			d.cfg = tarq_category_new(objid, "", 0);
			tarq_variable_append(d.cfg, tarq_variable_new("DEVIP", "127.0.0.1", ""));
			tarq_variable_append(d.cfg, tarq_variable_new("HTTP_PORT", port.c_str(), ""));
			tarq_variable_append(d.cfg, tarq_variable_new("CREDENTIALS", credentials.c_str(), ""));
			initialised = sintela_sensor_init(d.cfg, d.objid.c_str(), &d.impl) == 0;
		}
		if (initialised) {
			for (IdleDevice &d : devices) {
				d.loop = std::thread([&, dev = &d] {
					const int rc = sintela_sensor_loop(dev->impl, count_sink, &tries);
					std::lock_guard lock(mutex);
					dev->result = rc;
					dev->done = true;
					ended.notify_all();
				});
				pthread_getcpuclockid(d.loop.native_handle(), &d.clock);
			}
		}
		/* True when the time ran out with every loop still polling. */
		auto ran_out = [&](Clock::duration d) {
			std::unique_lock lock(mutex);
			return !ended.wait_for(lock, d, [&] {
				return std::any_of(devices.begin(), devices.end(), [](const IdleDevice &x) { return x.done; });
			});
		};
		auto loops_cpu = [&] {
			double sum = 0;
			for (const IdleDevice &d : devices)
				sum += clock_seconds(d.clock);
			return sum;
		};

		/* The first pass makes the connections: leave it out of the account. */
		bool polling = initialised && ran_out(2s);
		const uint64_t calls0 = g_calls.load();
		const double loop0 = polling ? loops_cpu() : 0;
		const double cpu0 = cpu_seconds();
		const auto t0 = Clock::now();
		polling = polling && ran_out(std::chrono::duration_cast<Clock::duration>(
					     std::chrono::duration<double>(seconds)));
		const double cpu = cpu_seconds() - cpu0;
		const double loop_cpu = polling ? loops_cpu() - loop0 : 0;
		const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
		const uint64_t calls = g_calls.load() - calls0;

		int result = 0;
		for (IdleDevice &d : devices) {
			if (d.loop.joinable()) {
				sintela_sensor_stop(d.impl);
				d.loop.join();
				if (d.done && d.result)
					result = d.result;
			}
			if (d.impl)
				sintela_sensor_destroy(d.impl);
			tarq_category_destroy(d.cfg);
		}
		if (!initialised) {
			state.SkipWithError("sintela_sensor_init failed");
			break;
		}
		if (!polling) {
			state.SkipWithError(("a polling loop ended early with " + std::to_string(result)).c_str());
			break;
		}
		state.SetIterationTime(elapsed);
		state.counters["cpu_s_per_min"] = cpu / elapsed * 60.0;
		state.counters["cpu_s"] = cpu;
		state.counters["seconds"] = elapsed;
		state.counters["polls_per_min"] = static_cast<double>(calls) / elapsed * 60.0;
		/* The loops' own threads (each pause is one wait on the stop flag) and the rest (gRPC's threads). */
		state.counters["loop_thread_s_per_min"] = loop_cpu / elapsed * 60.0;
		state.counters["other_threads_s_per_min"] = (cpu - loop_cpu) / elapsed * 60.0;
		if (calls)
			state.counters["us_per_pass"] = loop_cpu / static_cast<double>(calls) * 1e6;
		state.counters["sink_calls"] = static_cast<double>(tries.load());
	}
	state.SetLabel(std::to_string(count) + " zentrop device(s) polling an idle onyx-sim, mutual TLS");
}
BENCHMARK(BM_IdleDeviceCpu)->Arg(1)->Arg(10)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

/* ---- one poll's round trip ---- */

/* A poll the loop's way through the host's client: encode, call, 10 ms tries, decode, release. */
class HostPoll {
public:
	explicit HostPoll(int port) : dev_("0000a1b3")
	{
		client_ = tarq_grpc_client_create("127.0.0.1", static_cast<uint16_t>(port));
		if (client_)
			tarq_grpc_client_set_certificate_key(client_, g_pki.cert.c_str(), g_pki.key.c_str());
		clock_gettime(CLOCK_REALTIME, &dev_->last_detection_time);
	}
	~HostPoll() { tarq_grpc_client_destroy(&client_); }
	HostPoll(const HostPoll &) = delete;
	HostPoll &operator=(const HostPoll &) = delete;

	bool operator()()
	{
		if (!client_)
			return false;
		pb_byte_t buffer[128] = {};
		size_t size = 0;
		const char *error = nullptr;
		if (!sintela_detections_request(&dev_->last_detection_time, time(nullptr), buffer,
			    sizeof buffer, &size, &error))
			return false;
		const tarq_grpc_request call = {buffer, size};
		tarq_promise *promise = tarq_grpc_client_call(client_, kMethod, &call, 5, 5);
		if (!promise)
			return false;
		const tarq_grpc_response *response = nullptr;
		for (int i = 0; i < 1000 && !response; i++) {
			void *value = nullptr;
			const timeval wait = {0, 10000};
			if (tarq_promise_get(promise, &value, &wait) != -1)
				response = static_cast<const tarq_grpc_response *>(value);
		}
		bool ok = response && response->result.code == 0;
		if (ok) {
			api_DetectionsResponse message = api_DetectionsResponse_init_zero;
			message.detections.funcs.decode = decode_detections_cb;
			message.detections.arg = dev_.get();
			pb_istream_t istream = pb_istream_from_buffer(
				static_cast<const pb_byte_t *>(response->data), response->size);
			ok = pb_decode(&istream, &api_DetectionsResponse_msg, &message);
		}
		ao2_cleanup(promise);
		return ok;
	}

private:
	tarq_grpc_client *client_ = nullptr;
	bench::Device dev_;
};

/*
 * The same request bytes through a bare grpc++ generic stub, with the same
 * call options, in one of two ways. Callback: grpc's own asynchronous API,
 * whose threads take the answer and wake the caller, as the host's queue
 * thread does for a promise; the row's baseline. Queue: the caller waits on
 * a completion queue of its own, grpc's synchronous way, with no hand-off
 * between threads at all.
 */
enum class BareWay { callback, queue };

class BareCall {
public:
	BareCall(int port, BareWay way) : bytes_(detections_request()), way_(way)
	{
		grpc::SslCredentialsOptions ssl;
		ssl.pem_root_certs = g_pki.ca;
		ssl.pem_cert_chain = g_pki.cert;
		ssl.pem_private_key = g_pki.key;
		channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(ssl));
		stub_ = std::make_unique<grpc::GenericStub>(channel_);
	}
	~BareCall()
	{
		queue_.Shutdown();
		void *tag;
		bool ok;
		while (queue_.Next(&tag, &ok)) {
		}
	}
	BareCall(const BareCall &) = delete;
	BareCall &operator=(const BareCall &) = delete;

	bool operator()()
	{
		grpc::ClientContext context;
		context.set_deadline(std::chrono::system_clock::now() + 5s);
		context.set_wait_for_ready(true);
		grpc::Slice slice(bytes_.data(), bytes_.size());
		grpc::ByteBuffer request(&slice, 1);
		grpc::ByteBuffer response;
		grpc::Status status;
		if (way_ == BareWay::callback) {
			std::mutex mutex;
			std::condition_variable cv;
			bool done = false;
			stub_->UnaryCall(&context, "/api.Onyx/GetDetections", grpc::StubOptions(), &request,
				&response, [&](grpc::Status s) {
					std::lock_guard lock(mutex);
					status = std::move(s);
					done = true;
					cv.notify_one();
				});
			std::unique_lock lock(mutex);
			cv.wait(lock, [&] { return done; });
		} else {
			auto reader =
				stub_->PrepareUnaryCall(&context, "/api.Onyx/GetDetections", request, &queue_);
			reader->StartCall();
			reader->Finish(&response, &status, this);
			void *tag = nullptr;
			bool finished = false;
			if (!queue_.Next(&tag, &finished) || tag != this || !finished)
				return false;
		}
		std::vector<grpc::Slice> slices;
		if (status.ok() && response.Valid())
			(void)response.Dump(&slices);
		benchmark::DoNotOptimize(slices);
		return status.ok();
	}

private:
	std::string bytes_;
	BareWay way_;
	std::shared_ptr<grpc::Channel> channel_;
	std::unique_ptr<grpc::GenericStub> stub_;
	grpc::CompletionQueue queue_; /* the queue way's */
};

/* This program as a bare caller: one call per byte read, its wall time in microseconds written back. */
int run_bare_caller(int port, BareWay way)
{
	BareCall bare(port, way);
	char ask;
	while (read(STDIN_FILENO, &ask, 1) == 1) {
		const auto t0 = Clock::now();
		double us = bare() ? std::chrono::duration<double, std::micro>(Clock::now() - t0).count() : -1;
		if (write(STDOUT_FILENO, &us, sizeof us) != static_cast<ssize_t>(sizeof us))
			return 1;
	}
	return 0;
}

/* The bare caller's process, asked for one call at a time over two pipes. */
class BareCaller {
public:
	BareCaller(int port, BareWay way, std::string *error)
	{
		int ask[2], answer[2];
		if (pipe2(ask, O_CLOEXEC) != 0 || pipe2(answer, O_CLOEXEC) != 0) {
			*error = "cannot make a pipe";
			return;
		}
		const std::string port_text = std::to_string(port);
		const std::vector<const char *> argv = {"/proc/self/exe", "--bare-caller", port_text.c_str(),
			way == BareWay::callback ? "callback" : "queue", nullptr};
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_adddup2(&actions, ask[0], STDIN_FILENO);
		posix_spawn_file_actions_adddup2(&actions, answer[1], STDOUT_FILENO);
		const int rc = posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr,
			const_cast<char *const *>(argv.data()), environ);
		posix_spawn_file_actions_destroy(&actions);
		close(ask[0]);
		close(answer[1]);
		ask_ = ask[1];
		answer_ = answer[0];
		if (rc != 0) {
			pid_ = -1;
			*error = "cannot start the bare caller";
		}
	}
	~BareCaller()
	{
		close(ask_);
		close(answer_);
		if (pid_ <= 0)
			return;
		/* It leaves at the end of its input; a stuck one is killed after 5 s. */
		bench::reap(pid_, 5000);
	}
	BareCaller(const BareCaller &) = delete;
	BareCaller &operator=(const BareCaller &) = delete;

	/* One call, within 10 s; false when it failed or the caller is gone. */
	bool call(double *us)
	{
		const char ask = 'c';
		if (pid_ <= 0 || write(ask_, &ask, 1) != 1)
			return false;
		pollfd p = {answer_, POLLIN, 0};
		if (poll(&p, 1, 10000) != 1 || read(answer_, us, sizeof *us) != static_cast<ssize_t>(sizeof *us))
			return false;
		return *us >= 0;
	}

private:
	pid_t pid_ = -1;
	int ask_ = -1;
	int answer_ = -1;
};

double median(std::vector<double> v)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	return v[v.size() / 2];
}

/*
 * Each iteration makes one host poll and one bare call, in alternating
 * order, over two channels to the same server: both see the same load, and
 * the medians leave out calls that a neighbour disturbed. Only one call is
 * in flight at a time: the bare caller waits for the benchmark's word.
 */
void BM_RoundTrip(benchmark::State &state)
{
	HostPoll host(g_sim->port());
	std::string error;
	BareCaller callback(g_sim->port(), BareWay::callback, &error);
	BareCaller queue(g_sim->port(), BareWay::queue, &error);
	if (!error.empty()) {
		state.SkipWithError(error.c_str());
		return;
	}
	double first = 0;
	if (!host() || !callback.call(&first) || !queue.call(&first)) {
		state.SkipWithError("the first calls failed");
		return;
	}
	/* The three in turn, each round starting one further on. */
	std::vector<double> us[3];
	bool ok = true;
	for (auto _ : state) {
		const size_t round = us[0].size();
		for (size_t k = 0; k < 3; k++) {
			const size_t which = (round + k) % 3;
			double took = 0;
			if (which == 0) {
				const auto t0 = Clock::now();
				ok = host() && ok;
				took = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
			} else {
				ok = (which == 1 ? callback : queue).call(&took) && ok;
			}
			us[which].push_back(took);
		}
		if (!ok) {
			state.SkipWithError("a call failed");
			break;
		}
	}
	const double h = median(us[0]), b = median(us[1]), q = median(us[2]);
	state.counters["host_us"] = h;
	state.counters["bare_us"] = b;
	state.counters["bare_queue_us"] = q;
	state.counters["ratio"] = b > 0 ? h / b : 0;
	state.counters["rounds"] = static_cast<double>(us[0].size());
	state.SetLabel("median wall time per call: host poll vs bare grpc++ generic call (callback; own queue)");
}
BENCHMARK(BM_RoundTrip)->MinTime(3.0)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
	const bool bare_caller = argc == 4 && std::string_view(argv[1]) == "--bare-caller";
	if (!bare_caller) {
		benchmark::Initialize(&argc, argv);
		if (benchmark::ReportUnrecognizedArguments(argc, argv))
			return 1;
	}

	const char *pki = std::getenv("TARQ_BENCH_PKI");
	g_pki.dir = pki ? pki : TARQ_BUILD_DIR "/test-pki";
	g_pki.ca = bench::read_file(g_pki.dir + "/ca.pem");
	g_pki.cert = bench::read_file(g_pki.dir + "/client.pem");
	g_pki.key = bench::read_file(g_pki.dir + "/client.key");
	if (g_pki.ca.empty() || g_pki.cert.empty() || g_pki.key.empty()) {
		std::fprintf(stderr, "polling_bench: no test PKI in %s (scripts/make-test-pki DIR, then "
				     "TARQ_BENCH_PKI=DIR)\n", g_pki.dir.c_str());
		return 1;
	}
	if (bare_caller)
		return run_bare_caller(std::atoi(argv[2]),
			std::string_view(argv[3]) == "queue" ? BareWay::queue : BareWay::callback);
	tarq::config::set_grpc_ca_file(g_pki.dir + "/ca.pem");

	const char *sim = std::getenv("TARQ_ONYX_SIM");
	std::string error;
	g_sim = std::make_unique<OnyxSim>(sim ? sim : TARQ_BUILD_DIR "/tools/onyx-sim/onyx-sim", &error);
	if (!error.empty()) {
		std::fprintf(stderr, "polling_bench: %s\n", error.c_str());
		return 1;
	}
	benchmark::RunSpecifiedBenchmarks();
	g_sim.reset();
	benchmark::Shutdown();
	tarq::config::reset();
	return bench::exit_status("polling_bench");
}
