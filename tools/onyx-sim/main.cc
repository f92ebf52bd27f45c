/*
 * onyx-sim, the program: serves the Onyx test server until SIGINT or SIGTERM.
 * Its first line on stdout is the port it listens on (useful with --port 0);
 * errors go to stderr. The main thread only parses the flags and then waits
 * for the signal; grpc's threads serve.
 */
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "onyx_sim.h"

namespace {

constexpr const char kUsage[] =
	"usage: onyx-sim [--address ADDR] [--port N] --cert FILE --key FILE --ca FILE\n"
	"                [--scenario FILE.json] [--fault RULE]... [--plaintext]\n"
	"\n"
	"A Sintela Onyx server (api.Onyx: GetDetections, GetOnyxSoftwareStatus) for\n"
	"tests and demos. Prints the port it listens on as its first line, then\n"
	"serves until SIGINT or SIGTERM.\n"
	"\n"
	"  --address ADDR     address to listen on (default 127.0.0.1)\n"
	"  --port N           port to listen on; 0 picks a free one (default 0)\n"
	"  --cert FILE        the server's certificate (PEM)\n"
	"  --key FILE         the server's private key (PEM)\n"
	"  --ca FILE          the CA that must have signed every client's certificate\n"
	"  --scenario FILE    targets to play (JSON); without one there are no detections\n"
	"  --fault RULE       misbehave on some calls; may be repeated, the first match applies.\n"
	"                     RULE is METHOD@CALL[+]=KIND[:ARGS]:\n"
	"                       METHOD  detections | status | any\n"
	"                       CALL    1-based call number; '+' also every later call\n"
	"                       KIND    status:CODE[:MESSAGE]  error status\n"
	"                               delay:MS               answer late\n"
	"                               hang                   never answer\n"
	"                               raw:HEX                these bytes as the response\n"
	"                               malformed              bytes that are no message\n"
	"                               truncated              the response cut short\n"
	"                               long-id[:LEN]          ids padded to LEN bytes (128)\n"
	"                               long-classification[:LEN]\n"
	"                               unknown-fields         fields of tags nobody knows\n"
	"                     e.g. --fault detections@3+=status:14:maintenance\n"
	"  --plaintext        no TLS at all (debugging only)\n"
	"  --help             this text\n";

int usage_error(const std::string &why)
{
	std::fprintf(stderr, "onyx-sim: %s\n%s", why.c_str(), kUsage);
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	onyx_sim::ServerOptions options;
	std::string scenario_file;
	for (int i = 1; i < argc; ++i) {
		std::string_view flag = argv[i];
		if (flag == "--help" || flag == "-h") {
			std::fputs(kUsage, stdout);
			return 0;
		}
		if (flag == "--plaintext") {
			options.plaintext = true;
			continue;
		}
		if (i + 1 >= argc)
			return usage_error(std::string(flag) + " needs a value");
		std::string value = argv[++i];
		if (flag == "--address") {
			options.address = value;
		} else if (flag == "--port") {
			auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), options.port);
			if (ec != std::errc() || end != value.data() + value.size() || options.port < 0 ||
				options.port > 65535)
				return usage_error("--port must be 0 to 65535, not \"" + value + "\"");
		} else if (flag == "--cert") {
			options.cert_file = value;
		} else if (flag == "--key") {
			options.key_file = value;
		} else if (flag == "--ca") {
			options.ca_file = value;
		} else if (flag == "--scenario") {
			scenario_file = value;
		} else if (flag == "--fault") {
			onyx_sim::FaultRule rule;
			std::string error;
			if (!onyx_sim::parse_fault_rule(value, &rule, &error))
				return usage_error(error);
			options.faults.push_back(std::move(rule));
		} else {
			return usage_error("unknown option " + std::string(flag));
		}
	}
	if (!options.plaintext && (options.cert_file.empty() || options.key_file.empty() || options.ca_file.empty()))
		return usage_error("--cert, --key and --ca are needed (or --plaintext)");

	if (!scenario_file.empty()) {
		std::string error;
		if (!onyx_sim::load_scenario(scenario_file, &options.scenario, &error)) {
			std::fprintf(stderr, "onyx-sim: %s\n", error.c_str());
			return 1;
		}
		// A client asks up to the current whole second, so updates that fall
		// just after a whole second stay out of reach until the next one: on
		// a whole-second origin every tick is in reach from the moment it is
		// made, whenever the server was started.
		if (!options.scenario.origin) {
			options.scenario.origin =
				std::chrono::floor<std::chrono::seconds>(onyx_sim::Clock::now());
		}
	}

	// Blocked before grpc starts its threads, so that only sigwait sees them.
	sigset_t stop_signals;
	sigemptyset(&stop_signals);
	sigaddset(&stop_signals, SIGINT);
	sigaddset(&stop_signals, SIGTERM);
	pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

	std::string error;
	auto server = onyx_sim::Server::start(std::move(options), &error);
	if (!server) {
		std::fprintf(stderr, "onyx-sim: %s\n", error.c_str());
		return 1;
	}
	std::printf("%d\n", server->port());
	std::fflush(stdout);
	std::fprintf(stderr, "onyx-sim: serving on %s%s\n", server->target().c_str(),
		scenario_file.empty() ? "" : (" with " + scenario_file).c_str());

	int sig = 0;
	sigwait(&stop_signals, &sig);
	std::fprintf(stderr, "onyx-sim: %s, stopping after %zu calls, %zu target updates sent\n", strsignal(sig),
		server->request_count(), server->updates_sent());
	server->stop();
	return 0;
}
