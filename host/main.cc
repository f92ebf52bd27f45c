/*
 * tarq-host: reads the configuration, loads the modules it names, runs until
 * SIGINT or SIGTERM, and unloads the modules again in reverse order.
 *
 *   tarq-host [-c FILE] [--check-modules] [--help]
 *
 * --check-modules loads, lists and unloads each module in turn and exits
 * non-zero, naming them, when any module is refused.
 *
 * Threads: main runs everything here. SIGINT and SIGTERM are blocked before
 * any other thread exists, so every thread inherits the mask and main alone
 * takes them, with sigwait().
 */
#include <getopt.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/auditlog.h"
#include "host/config.h"
#include "host/device_runner.h"
#include "host/logger.h"
#include "host/module.h"
#include "host/obj2.h"
#include "host/utils.h"
#include "tarq/logger.h"

namespace {

const char kDefaultConfig[] = "etc/tarq.conf";

struct Arguments {
	std::string config = kDefaultConfig;
	bool check_modules = false;
	bool help = false;
};

void usage(FILE *to)
{
	fprintf(to,
		"Usage: tarq-host [-c FILE] [--check-modules] [--help]\n"
		"  -c, --config FILE   configuration file (default %s)\n"
		"      --check-modules load, list and unload each configured module; exit non-zero\n"
		"                      naming every module that is refused\n"
		"  -h, --help          this text\n",
		kDefaultConfig);
}

/* False on a bad argument (already reported). */
bool parse_arguments(int argc, char **argv, Arguments *args)
{
	enum { kCheckModules = 256 };
	static const option options[] = {
		{"config", required_argument, nullptr, 'c'},
		{"check-modules", no_argument, nullptr, kCheckModules},
		{"help", no_argument, nullptr, 'h'},
		{nullptr, 0, nullptr, 0},
	};
	int opt;
	while ((opt = getopt_long(argc, argv, "c:h", options, nullptr)) != -1) {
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
	const size_t blocks = tarq::memory::outstanding();
	const size_t objects = tarq::obj2::live();
	if (blocks == 0 && objects == 0) {
		return;
	}
	tarq_log_warning("At exit %zu tracked blocks are outstanding and %zu objects alive:\n%s%s", blocks,
		objects, tarq::memory::report().c_str(), tarq::obj2::report().c_str());
}

/* <var_dir>/audit.db, making var_dir when it is missing. */
bool start_audit_log(std::string *error)
{
	std::error_code ec;
	std::filesystem::create_directories(tarq::config::var_dir(), ec);
	if (ec) {
		*error = "cannot make var_dir '" + tarq::config::var_dir() + "': " + ec.message();
		return false;
	}
	tarq::auditlog::Options options;
	options.stop_timeout = std::chrono::seconds(tarq::config::audit_stop_timeout());
	options.queue_limit = static_cast<size_t>(tarq::config::audit_queue_limit()) << 20;
	return tarq::auditlog::start(tarq::config::var_dir() + "/audit.db", options, error);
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

	std::string error;
	if (!tarq::config::load(args.config, &error)) {
		fprintf(stderr, "tarq-host: %s\n", error.c_str());
		return 2;
	}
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
	if (!start_audit_log(&error)) {
		tarq_log_error("Audit log not started: %s", error.c_str());
		tarq::modules::unload_all();
		tarq::config::reset();
		report_leftovers();
		return 1;
	}
	{
		tarq::DeviceRunner runner;
		const size_t devices = runner.start_all();
		tarq_log_notice("Running %zu of %zu configured devices", devices,
			tarq::config::devices().size());

		wait_for_signal(signals);

		runner.stop_all();
	}
	tarq::auditlog::stop();

	tarq::modules::unload_all();
	tarq::config::reset();
	report_leftovers();
	return 0;
}
