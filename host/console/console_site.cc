/*
 * The operator's view of a running site, on the console:
 *   module list     the loaded modules, in load order
 *   device list     each configured device: interface, state, restarts, last result
 *   camera list     each camera's streams: codec, size, decoding policy, frames
 *                   and pictures per second; its processors: attached, or
 *                   detached with the reason and since when, and how often
 *                   attached anew
 *   audit show [N]  the last N (default 10) stored events as a table, with
 *                   their snapshot files or why there is none
 *   core stop       stops the host as SIGTERM does
 *
 * Threads: the handlers run on the console's threads. The device runner is
 * lent by tarq-host for the time the consoles run (set_device_runner); with
 * -x there is none, and the commands say so.
 */
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "host/audit/auditlog.h"
#include "host/camera/camera.h"
#include "host/console/console.h"
#include "host/core/config.h"
#include "host/core/module.h"
#include "host/devices/device_runner.h"
#include "tarq/cli.h"

namespace {

std::atomic<const tarq::DeviceRunner *> running_devices{nullptr};

/* Handles CLI_INIT and CLI_GENERATE for a command without completions; true when cmd was one of them. */
bool init_or_generate(tarq_cli_entry *e, int cmd, const char *command, const char *usage)
{
	if (cmd == CLI_INIT) {
		e->command = command;
		e->usage = usage;
		return true;
	}
	return cmd == CLI_GENERATE;
}

char *handle_module_list(tarq_cli_entry *e, int cmd, tarq_cli_args *a)
{
	if (init_or_generate(e, cmd, "module list",
		    "Usage: module list\n       Lists the loaded modules\n")) {
		return nullptr;
	}
	if (a->argc != 2) {
		return CLI_SHOWUSAGE;
	}
	const auto names = tarq::modules::loaded();
	for (const auto &name : names) {
		tarq_cli(a->fd, "%s\n", name.c_str());
	}
	tarq_cli(a->fd, "%zu modules loaded\n", names.size());
	return nullptr;
}

char *handle_device_list(tarq_cli_entry *e, int cmd, tarq_cli_args *a)
{
	if (init_or_generate(e, cmd, "device list",
		    "Usage: device list\n       Lists the devices: interface, state, restarts and the last result of start\n")) {
		return nullptr;
	}
	if (a->argc != 2) {
		return CLI_SHOWUSAGE;
	}
	const tarq::DeviceRunner *runner = running_devices.load();
	tarq_cli(a->fd, "%-16s %-10s %-9s %8s  %s\n", "Object id", "Interface", "State", "Restarts",
		"Last error");
	for (const auto &device : tarq::config::devices()) {
		const auto status = runner ? runner->status(device.objid) : std::nullopt;
		std::string last = "-";
		if (status && status->last_result != 0) {
			last = "start returned " + std::to_string(status->last_result) +
				(status->pause.count()
						? ", paused " + std::to_string(status->pause.count()) + " ms"
						: "");
		}
		tarq_cli(a->fd, "%-16s %-10s %-9s %8u  %s\n", device.objid.c_str(), device.interface.c_str(),
			status ? tarq::to_string(status->state) : (runner ? "not added" : "not run"),
			status ? status->restarts : 0u, last.c_str());
	}
	return nullptr;
}

/*
 * Each camera's processors: attached, or detached with the reason and since
 * when; how often attached anew; and per stream its load, the time a frame
 * takes over the time between two, with a word when a stream is processed
 * slower than it arrives.
 */
void print_attachments(int fd, const std::vector<tarq::camera::View> &cameras)
{
	bool header = false;
	for (const auto &cam : cameras) {
		for (const auto &board : cam.attachments) {
			const auto state = board->get();
			if (!header) {
				tarq_cli(fd, "%-16s %-12s %-52s %6s  %s\n", "Camera", "Processor", "State",
					"anew", "load");
				header = true;
			}
			char since[32] = "";
			const time_t t = std::chrono::system_clock::to_time_t(state.since);
			struct tm local;
			strftime(since, sizeof since, "%Y-%m-%d %H:%M:%S", localtime_r(&t, &local));
			const std::string what = state.attached ? std::string("attached since ") + since
								: std::string("detached (") +
					tarq::pipeline::describe(state.reason) + ") since " + since;
			std::string loads;
			std::string slow;
			for (const auto &l : state.loads) {
				char one[48];
				snprintf(one, sizeof one, "%s%d: %.2f", loads.empty() ? "" : ", ", l.stream,
					l.load);
				loads += one;
				if (l.load > 1.0) {
					slow += (slow.empty() ? "; stream " : ", ") +
						std::to_string(l.stream);
				}
			}
			if (!slow.empty()) {
				loads += slow + " slower than it arrives";
			}
			tarq_cli(fd, "%-16s %-12s %-52s %6llu  %s\n", cam.objid.c_str(),
				state.processor.c_str(), what.c_str(),
				static_cast<unsigned long long>(state.attached_anew),
				loads.empty() ? "-" : loads.c_str());
		}
	}
}

char *handle_camera_list(tarq_cli_entry *e, int cmd, tarq_cli_args *a)
{
	if (init_or_generate(e, cmd, "camera list",
		    "Usage: camera list\n       Lists each camera's streams: state, codec, size, decoding policy,\n"
		    "       frames and pictures per second; and its processors: attached, or detached\n"
		    "       with the reason and since when, and how often attached anew\n")) {
		return nullptr;
	}
	if (a->argc != 2) {
		return CLI_SHOWUSAGE;
	}
	const auto cameras = tarq::camera::all();
	if (cameras.empty()) {
		tarq_cli(a->fd, "No cameras\n");
		return nullptr;
	}
	tarq_cli(a->fd, "%-16s %-6s %-8s %-6s %-9s %-8s %7s %7s %9s %9s\n", "Camera", "Stream", "State",
		"Codec", "Size", "Policy", "fps", "pps", "frames", "pictures");
	for (const auto &cam : cameras) {
		for (int s : tarq::camera::listed_streams(cam)) {
			const auto c = cam.sink->counts(s);
			const std::string size =
				c.width ? std::to_string(c.width) + "x" + std::to_string(c.height) : "-";
			const bool video = s != TARQ_STREAM_AUDIO;
			tarq_cli(a->fd, "%-16s %-6d %-8s %-6s %-9s %-8s %7.1f %7.1f %9llu %9llu\n",
				cam.objid.c_str(), s,
				video ? tarq::pipeline::to_string(cam.sink->state(s)) : "-",
				c.frames ? tarq_codec_to_string(c.codec) : "-", size.c_str(),
				video ? tarq::camera::policy_of(cam, s).c_str() : "-", c.frame_rate,
				c.picture_rate, static_cast<unsigned long long>(c.frames),
				static_cast<unsigned long long>(c.pictures));
		}
	}
	print_attachments(a->fd, cameras);
	return nullptr;
}

/* A classifier's value as zentrop writes it, {"value":"..."}: what is inside, else the whole text. */
std::string value_of(const tarq::auditlog::Entry &e, const char *name)
{
	const std::string v = e.classifier(name).value_or("-");
	const std::string key = "\"value\":\"";
	const size_t at = v.find(key);
	if (at == std::string::npos) {
		return v;
	}
	const size_t end = v.find('"', at + key.size());
	return v.substr(at + key.size(),
		end == std::string::npos ? std::string::npos : end - at - key.size());
}

std::string snapshots_of(const tarq::auditlog::Entry &e)
{
	std::string text;
	for (const auto &s : e.snapshots) {
		std::string one = s.device + ": ";
		if (s.picture) {
			one += s.picture->substr(s.picture->rfind('/') + 1);
		} else if (s.failure) {
			one += *s.failure;
		} else {
			one += "pending";
		}
		text += (text.empty() ? "" : "; ") + one;
	}
	return text.empty() ? "-" : text;
}

char *handle_audit_show(tarq_cli_entry *e, int cmd, tarq_cli_args *a)
{
	if (init_or_generate(e, cmd, "audit show",
		    "Usage: audit show [<N>]\n       Shows the last N stored events (10 by default), with their snapshots\n")) {
		return nullptr;
	}
	if (a->argc > 3) {
		return CLI_SHOWUSAGE;
	}
	long n = 10;
	if (a->argc == 3) {
		char *end = nullptr;
		n = std::strtol(a->argv[2], &end, 10);
		if (!*a->argv[2] || *end || n <= 0 || n > 100000) {
			return CLI_SHOWUSAGE;
		}
	}
	tarq::auditlog::Query q;
	q.limit = static_cast<size_t>(n);
	q.newest = true;
	if (!tarq::auditlog::running()) {
		q.db_path = tarq::config::var_dir() + "/audit.db";
	}
	std::string error;
	const auto events = tarq::auditlog::read(q, &error);
	if (!error.empty()) {
		tarq_cli(a->fd, "Cannot read the audit log: %s\n", error.c_str());
		return CLI_FAILURE;
	}
	tarq_cli(a->fd, "%6s  %-8s  %-10s  %-16s  %-8s  %-11s  %-11s  %s\n", "Id", "Time", "Device", "Target",
		"Class", "Lat", "Lng", "Snapshots");
	for (const auto &ev : events) {
		char when[16] = "-";
		const time_t t = ev.created.tv_sec;
		tm local{};
		if (localtime_r(&t, &local)) {
			strftime(when, sizeof when, "%H:%M:%S", &local);
		}
		tarq_cli(a->fd, "%6lld  %-8s  %-10s  %-16s  %-8s  %-11s  %-11s  %s\n",
			static_cast<long long>(ev.id), when, ev.objid.c_str(),
			value_of(ev, "GEO-Sintela-id").c_str(), value_of(ev, "GEO-Sintela-class").c_str(),
			value_of(ev, "GEO-lat").c_str(), value_of(ev, "GEO-lng").c_str(),
			snapshots_of(ev).c_str());
	}
	tarq_cli(a->fd, "%zu events shown\n", events.size());
	return nullptr;
}

char *handle_core_stop(tarq_cli_entry *e, int cmd, tarq_cli_args *a)
{
	if (init_or_generate(e, cmd, "core stop",
		    "Usage: core stop\n       Stops the host, as SIGTERM does\n")) {
		return nullptr;
	}
	if (a->argc != 2) {
		return CLI_SHOWUSAGE;
	}
	if (!running_devices.load()) {
		tarq_cli(a->fd, "No running host to stop here (tarq-host -r \"core stop\" stops one)\n");
		return CLI_FAILURE;
	}
	tarq_cli(a->fd, "Stopping the host\n");
	kill(getpid(), SIGTERM);
	return nullptr;
}

#define SITE_COMMAND(text, fn)                                                                               \
	{                                                                                                    \
		.cmda = {}, .summary = text, .usage = nullptr, .inuse = 0, .module = nullptr,                \
		._full_cmd = nullptr, .cmdlen = 0, .args = nullptr, .command = nullptr, .handler = fn,       \
		.list = {},                                                                                  \
	}

tarq_cli_entry site_commands[] = {
	SITE_COMMAND("List the loaded modules", handle_module_list),
	SITE_COMMAND("List the devices with their state, restarts and last error", handle_device_list),
	SITE_COMMAND("List the cameras' streams: codec, size, policy, rates", handle_camera_list),
	SITE_COMMAND("Show the last stored audit events with their snapshots", handle_audit_show),
	SITE_COMMAND("Stop the host", handle_core_stop),
};

constexpr int site_command_count = sizeof site_commands / sizeof site_commands[0];

} // namespace

namespace tarq::console {

void set_device_runner(const DeviceRunner *runner)
{
	running_devices.store(runner);
}

void register_site_commands()
{
	__tarq_cli_register_multiple(site_commands, site_command_count, nullptr);
}

void unregister_site_commands()
{
	tarq_cli_unregister_multiple(site_commands, site_command_count);
}

} // namespace tarq::console
