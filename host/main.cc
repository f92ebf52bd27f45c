/*
 * tarq-host: reads the configuration, loads the modules it names, runs until
 * SIGINT or SIGTERM, and unloads the modules again in reverse order.
 *
 *   tarq-host [-c FILE] [--check-modules] [-x "command words"] [-r "command words" [-t SECONDS]] [--version]
 *             [--help]
 *
 * --check-modules loads, lists and unloads each module in turn and exits
 * non-zero, naming them, when any module is refused. -x runs one console
 * command with the modules loaded but no device started; -r sends one to the
 * host running with this configuration, over its console socket, and gives
 * up when the host stays silent for -t seconds or SIGINT or SIGTERM comes.
 * Both exit with the command's status (host/console/console.h). A host in a terminal offers
 * the interactive console (host/console/console_terminal.h). Before devices run, the
 * var dir is checked and locked (host/core/var_dir.h): a var dir that another user
 * could change, or that another host holds, is refused before anything runs.
 * Under systemd (Type=notify) the host says READY once its devices run and
 * STOPPING when a signal begins the stop (host/core/service.h).
 *
 * Threads: main runs everything here. SIGINT and SIGTERM are blocked before
 * any other thread exists, so every thread inherits the mask and main alone
 * takes them, with sigwait().
 */
#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/audit/auditlog.h"
#include "host/camera/camera.h"
#include "host/camera/camera_config.h"
#include "host/camera/snapshot.h"
#include "host/console/console.h"
#include "host/console/console_socket.h"
#include "host/console/console_terminal.h"
#include "host/core/config.h"
#include "host/core/logger.h"
#include "host/core/module.h"
#include "host/core/obj2.h"
#include "host/core/service.h"
#include "host/core/utils.h"
#include "host/core/var_dir.h"
#include "host/devices/device_runner.h"
#include "host/http/http_server.h"
#include "host/mqtt/mqtt_metrics.h"
#include "host/mqtt/mqtt_publisher.h"
#include "tarq/logger.h"

namespace {

const char kDefaultConfig[] = "etc/tarq.conf";

struct Arguments {
	std::string config = kDefaultConfig;
	bool check_modules = false;
	bool help = false;
	bool version = false;
	const char *execute = nullptr;                                            /* -x: the command line */
	const char *remote = nullptr;                                             /* -r: the command line */
	std::chrono::milliseconds remote_timeout = tarq::console::kRemoteTimeout; /* -t */
};

void usage(FILE *to)
{
	fprintf(to,
		"Usage: tarq-host [-c FILE] [--check-modules] [-x WORDS] [-r WORDS [-t SECONDS]] [--version] [--help]\n"
		"  -c, --config FILE   configuration file (default %s)\n"
		"      --check-modules load, list and unload each configured module; exit non-zero\n"
		"                      naming every module that is refused\n"
		"  -x, --execute WORDS run one console command with the modules loaded and no\n"
		"                      device started; exit 0 when it ran, 1 when no command\n"
		"                      matches (or it failed), 2 when it showed its usage\n"
		"  -r, --remote WORDS  send one console command to the host running with this\n"
		"                      configuration, print its answer and exit as -x does\n"
		"  -t, --timeout SECONDS\n"
		"                      with -r: give up (exit 1) when the host stays silent this\n"
		"                      long (default %lld)\n"
		"  -V, --version       the program's version\n"
		"  -h, --help          this text\n",
		kDefaultConfig, static_cast<long long>(tarq::console::kRemoteTimeout.count()));
}

/* -t: seconds, decimals allowed, more than 0; false on anything else. */
bool parse_timeout(const char *text, std::chrono::milliseconds *out)
{
	const tarq::config::Key key{"", "-t", tarq::config::Kind::decimal_seconds, nullptr, 1, 86400000};
	tarq::config::Value value;
	if (!tarq::config::parse_value(key, text, &value)) {
		fprintf(stderr, "tarq-host: -t %s is not %s\n", tarq::config::shown(text).c_str(),
			tarq::config::expected(key).c_str());
		return false;
	}
	*out = std::chrono::milliseconds(value.number);
	return true;
}

/* False on a bad argument (already reported). */
bool parse_arguments(int argc, char **argv, Arguments *args)
{
	enum {
		kCheckModules = 256
	};
	static const option options[] = {
		{"config", required_argument, nullptr, 'c'},
		{"check-modules", no_argument, nullptr, kCheckModules},
		{"execute", required_argument, nullptr, 'x'},
		{"remote", required_argument, nullptr, 'r'},
		{"timeout", required_argument, nullptr, 't'},
		{"version", no_argument, nullptr, 'V'},
		{"help", no_argument, nullptr, 'h'},
		{nullptr, 0, nullptr, 0},
	};
	int opt;
	while ((opt = getopt_long(argc, argv, "c:hVx:r:t:", options, nullptr)) != -1) {
		switch (opt) {
		case 'c':
			args->config = optarg;
			break;
		case kCheckModules:
			args->check_modules = true;
			break;
		case 'h':
			args->help = true;
			break;
		case 'V':
			args->version = true;
			break;
		case 'x':
			args->execute = optarg;
			break;
		case 'r':
			args->remote = optarg;
			break;
		case 't':
			if (!parse_timeout(optarg, &args->remote_timeout)) {
				return false;
			}
			break;
		default:
			return false;
		}
	}
	if (optind < argc) {
		fprintf(stderr, "tarq-host: unexpected argument '%s'\n", argv[optind]);
		return false;
	}
	return true;
}

/* module_dir/name, or name itself when it holds a path. */
std::vector<std::string> module_paths()
{
	std::vector<std::string> paths;
	const std::string dir = tarq::config::module_dir();
	for (const std::string &name : tarq::config::modules()) {
		paths.push_back(name.find('/') != std::string::npos ? name : dir + "/" + name);
	}
	return paths;
}

/* Loads and unloads each module alone; the number refused. */
int check_modules()
{
	int refused = 0;
	for (const std::string &path : module_paths()) {
		std::string error;
		if (!tarq::modules::load(path, &error)) {
			printf("refused: %s\n", error.c_str());
			++refused;
			continue;
		}
		for (const std::string &name : tarq::modules::loaded()) {
			printf("ok: %s (%s)\n", name.c_str(), path.c_str());
		}
		tarq::modules::unload_all();
	}
	fflush(stdout);
	return refused;
}

/* Names what is left over; a leak here is a bug of the host or a module. */
void report_leftovers()
{
	const size_t blocks = tarq::utils::outstanding();
	const size_t objects = tarq::obj2::live();
	if (blocks == 0 && objects == 0) {
		return;
	}
	tarq_log_warning("At exit %zu tracked blocks are outstanding and %zu objects alive:\n%s%s", blocks,
		objects, tarq::utils::report().c_str(), tarq::obj2::report().c_str());
}

/* The var dir, checked and then locked for the host's life; null, with *error, when refused. */
std::unique_ptr<tarq::var_dir::Lock> claim_var_dir(std::string *error)
{
	const std::string dir = tarq::config::var_dir();
	if (!tarq::var_dir::check(dir, error)) {
		return nullptr;
	}
	return tarq::var_dir::Lock::take(dir, error);
}

/* <var_dir>/audit.db, created mode 0600 and never through a symbolic link. */
bool start_audit_log(tarq::auditlog::SnapshotTaker *snapshots, std::string *error)
{
	const std::string path = tarq::config::var_dir() + "/audit.db";
	const int fd = tarq::var_dir::open_file(path, O_RDWR, 0600, error);
	if (fd < 0) {
		return false;
	}
	close(fd);
	tarq::auditlog::Options options;
	options.stop_timeout = std::chrono::seconds(tarq::config::audit_stop_timeout());
	options.queue_limit = static_cast<size_t>(tarq::config::audit_queue_limit()) << 20;
	options.snapshots = snapshots;
	return tarq::auditlog::start(path, options, error);
}

/* -x: the one command, with the modules loaded; its exit status. */
int execute(const char *line)
{
	int status = 1;
	{
		tarq::console::HostCommands host_commands;
		std::string error;
		for (const std::string &path : module_paths()) {
			if (!tarq::modules::load(path, &error)) {
				tarq_log_error("Module %s not loaded: %s", path.c_str(), error.c_str());
			}
		}
		status = tarq::console::exit_status(
			tarq::console::run_line(STDOUT_FILENO, STDERR_FILENO, line));
		tarq::modules::unload_all();
	}
	tarq::config::reset();
	report_leftovers();
	return status;
}

/* The snapshot worker's bounds, from [snapshots]. */
tarq::snapshot::WorkerOptions snapshot_options()
{
	tarq::snapshot::WorkerOptions o;
	o.max_age = tarq::config::snapshots_max_age();
	const tarq::config::FreeSpace free = tarq::config::snapshots_min_free();
	o.min_free_bytes = free.percent < 0 ? free.bytes : 0;
	o.min_free_percent = free.percent < 0 ? 0 : free.percent;
	o.max_bytes = tarq::config::snapshots_max_bytes();
	o.keep = std::chrono::hours(24 * tarq::config::snapshots_keep_days());
	return o;
}

/*
 * The devices' shutdown, so that no snapshot is lost: the sensors stop first
 * (no more events), the log stores what they pushed and hands on its
 * snapshot requests, the worker tries each pending one at once while the
 * cameras still run, and only then do the cameras stop. One deadline, from
 * the signal, bounds all of it and the audit log's stop after it: a database
 * that refuses writes costs one stop_timeout, not one per wait.
 */
void stop_devices(tarq::DeviceRunner &runner, tarq::snapshot::Worker &snapshots,
	std::chrono::steady_clock::time_point deadline)
{
	runner.stop_where(
		[](const tarq_device_interface *iface) { return iface->type != TARQ_DEVICE_TYPE_CAMERA; });
	const auto left = [deadline] {
		return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
					deadline - std::chrono::steady_clock::now()),
			std::chrono::milliseconds(0));
	};
	if (!tarq::auditlog::flush(left()) || !snapshots.finish(left())) {
		tarq_log_warning(
			"Shutdown: snapshots still pending after %lld s go on after the cameras stop",
			static_cast<long long>(tarq::config::audit_stop_timeout()));
	}
	runner.stop_all();
}

/*
 * The MQTT publisher when [mqtt] url is set; null otherwise, or when its
 * settings are refused (logged: the host runs on without it).
 */
std::unique_ptr<tarq::mqtt::Publisher> start_mqtt(const tarq::DeviceRunner &runner)
{
	if (tarq::config::mqtt_url().empty()) {
		return nullptr;
	}
	tarq::mqtt::PublisherSettings settings;
	settings.url = tarq::config::mqtt_url();
	settings.topic_prefix = tarq::config::mqtt_topic_prefix();
	settings.username = tarq::config::mqtt_username();
	settings.password_file = tarq::config::mqtt_password_file();
	settings.ca_file = tarq::config::mqtt_ca_file();
	settings.client_id = tarq::config::mqtt_client_id();
	settings.db_path = tarq::config::var_dir() + "/audit.db";
	if (const auto listen = tarq::config::http_listen()) {
		/* A wildcard address is no address for subscribers: they get the host's name. */
		std::string host = listen->host;
		if (host == "0.0.0.0" || host == "::") {
			char name[256] = {};
			host = gethostname(name, sizeof name - 1) == 0 ? name : "localhost";
		}
		const bool ipv6 = host.find(':') != std::string::npos;
		settings.snapshot_base =
			std::string(tarq::config::http_certificate_file().empty() ? "http" : "https") +
			"://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(listen->port) +
			"/snapshots/";
	}
	settings.device_states = [&runner] {
		std::vector<std::pair<std::string, std::string>> states;
		for (const std::string &objid : runner.objids()) {
			if (const auto state = runner.state(objid)) {
				states.emplace_back(objid, tarq::to_string(*state));
			}
		}
		return states;
	};
	std::string error;
	auto publisher = tarq::mqtt::Publisher::start(settings, &error);
	if (!publisher) {
		tarq_log_error("MQTT not started: %s", error.c_str());
	}
	return publisher;
}

void wait_for_signal(const sigset_t &signals)
{
	int signal = 0;
	while (sigwait(&signals, &signal) != 0) {
	}
	tarq_log_notice("Signal %d (%s): shutting down", signal, strsignal(signal));
}

} // namespace

int main(int argc, char **argv)
{
	sigset_t signals;
	sigemptyset(&signals);
	sigaddset(&signals, SIGINT);
	sigaddset(&signals, SIGTERM);
	pthread_sigmask(SIG_BLOCK, &signals, nullptr);

	Arguments args;
	if (!parse_arguments(argc, argv, &args)) {
		usage(stderr);
		return 2;
	}
	if (args.help) {
		usage(stdout);
		return 0;
	}
	if (args.version) {
		printf("tarq-host %s\n", TARQ_VERSION);
		return 0;
	}

	std::string error;
	/* The host runs cameras itself, so it knows their keys: a wrong one is a fault of the file. */
	tarq::config::Checks checks;
	checks.devices.push_back(tarq::camera::config_check());
	if (!tarq::config::load(args.config, &error, checks)) {
		fprintf(stderr, "tarq-host: %s\n", error.c_str());
		return 2;
	}
	if (args.remote) {
		/* SIGINT and SIGTERM are blocked: the wait reads them and ends. */
		tarq::console::RemoteOptions options;
		options.timeout = args.remote_timeout;
		options.end_on = &signals;
		const int status = tarq::console::remote(tarq::console::socket_path(tarq::config::var_dir()),
			args.remote, STDOUT_FILENO, &error, options);
		if (!error.empty()) {
			fprintf(stderr, "tarq-host: %s\n", error.c_str());
		}
		tarq::config::reset();
		return status;
	}
	/* The logger creates the file mode 0640 and never opens it through a symbolic link. */
	if (!tarq::log::set_file(tarq::config::log_file(), &error)) {
		fprintf(stderr, "tarq-host: %s\n", error.c_str());
		tarq::config::reset();
		return 2;
	}

	if (args.check_modules) {
		const int refused = check_modules();
		tarq::config::reset();
		report_leftovers();
		return refused == 0 ? 0 : 1;
	}
	if (args.execute) {
		return execute(args.execute);
	}

	/* Registered before any module's, unregistered after the last is gone. */
	auto host_commands = std::make_unique<tarq::console::HostCommands>();

	const std::unique_ptr<tarq::var_dir::Lock> var_dir_lock = claim_var_dir(&error);
	if (!var_dir_lock) {
		fprintf(stderr, "tarq-host: %s\n", error.c_str());
		tarq::config::reset();
		return 2;
	}

	for (const std::string &path : module_paths()) {
		if (!tarq::modules::load(path, &error)) {
			tarq_log_error("Module %s not loaded: %s", path.c_str(), error.c_str());
		}
	}
	std::string names;
	for (const std::string &name : tarq::modules::loaded()) {
		names += (names.empty() ? "" : ", ") + name;
	}
	tarq_log_notice("Running with %zu modules loaded: %s", tarq::modules::loaded().size(),
		names.empty() ? "(none)" : names.c_str());

	/*
	 * Devices run once the modules that register their interfaces are
	 * loaded, and are stopped, joined and destroyed before any module is
	 * unloaded. The audit log is up before the first device and is flushed
	 * and stopped after the last one is destroyed.
	 */
	tarq::snapshot::Worker snapshots(tarq::config::snapshots_dir(), snapshot_options());
	if (!start_audit_log(&snapshots, &error)) {
		tarq_log_error("Audit log not started: %s", error.c_str());
		tarq::modules::unload_all();
		host_commands.reset();
		tarq::config::reset();
		report_leftovers();
		return 1;
	}
	/* The host's own camera source runs as a device like the modules' ones. */
	tarq::camera::register_interface();
	std::chrono::steady_clock::time_point deadline;
	{
		tarq::DeviceRunner runner;
		tarq::console::set_device_runner(&runner);
		const size_t devices = runner.start_all();
		tarq_log_notice("Running %zu of %zu configured devices", devices,
			tarq::config::devices().size());
		auto mqtt = start_mqtt(runner);
		std::optional<tarq::mqtt::PublisherMetrics> mqtt_metrics;
		if (mqtt) {
			mqtt_metrics.emplace(*mqtt);
		}
		tarq::service::ready("Running " + std::to_string(devices) + " of " +
			std::to_string(tarq::config::devices().size()) + " configured devices");

		/* The HTTP door, like the consoles, closes before the devices stop. */
		std::unique_ptr<tarq::http::Server> http;
		if (const auto settings = tarq::http::settings_from_config(snapshots.dir(), &runner)) {
			std::string http_error;
			http = tarq::http::Server::start(*settings, &http_error);
			if (http) {
				tarq_log_notice("HTTP: the live page is at %s", http->url().c_str());
			} else {
				tarq_log_error("HTTP not started: %s", http_error.c_str());
			}
		}

		/* The consoles end before the devices stop: no command runs during shutdown. */
		std::string console_error;
		auto socket = tarq::console::SocketServer::start(tarq::console::socket_path(
									 tarq::config::var_dir()),
			&console_error);
		if (!socket) {
			tarq_log_error("Console socket not opened: %s", console_error.c_str());
		}
		auto terminal = tarq::console::Terminal::start(tarq::config::var_dir() + "/console_history",
			[] { kill(getpid(), SIGTERM); });

		wait_for_signal(signals);
		deadline = std::chrono::steady_clock::now() +
			std::chrono::seconds(tarq::config::audit_stop_timeout());
		tarq::service::stopping();

		terminal.reset();
		socket.reset();
		http.reset();
		tarq::console::set_device_runner(nullptr);
		stop_devices(runner, snapshots, deadline);
		/* After the last events are stored; what it could not send, the next start sends. */
		mqtt_metrics.reset();
		mqtt.reset();
	}
	tarq::camera::unregister_interface();
	tarq::auditlog::stop(deadline);

	tarq::modules::unload_all();
	host_commands.reset();
	tarq::config::reset();
	report_leftovers();
	return 0;
}
