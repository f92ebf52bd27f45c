/*
 * The host's own console commands:
 *   help [command words]   every command with its summary, or one command's usage
 *   device discover <interface> [<name>=<value> ...]
 *                          the interface's probe, run with those parameters, as
 *                          the host's discovery runs it, and the item it gives
 *
 * Threads: the handlers run on the console's threads and keep no state; a
 * probe blocks the calling console until it returns.
 */
#include <algorithm>
#include <cstring>
#include <string>

#include "host/console/console.h"
#include "host/devices/device.h"
#include "tarq/cli.h"
#include "tarq/config.h"
#include "tarq/discovery.h"
#include "tarq/obj2.h"
#include "tarq/utils.h"

namespace {

// Puts one blank between words: {"device", "list"} gives "device list", and an empty vector gives
// an empty string.
std::string join(const std::vector<std::string> &words)
{
	std::string all;
	for (const auto &w : words) {
		all += (all.empty() ? "" : " ") + w;
	}
	return all;
}

// Answers three kinds of call, told apart by cmd: CLI_INIT fills in the entry's command and usage,
// CLI_GENERATE offers no completions, and anything else runs the command on a snapshot of the
// registry taken for this call.
char *handle_help(tarq_cli_entry *e, int cmd, tarq_cli_args *a)
{
	switch (cmd) {
	case CLI_INIT:
		e->command = "help";
		e->usage = "Usage: help [<command words>]\n"
			   "       Lists every command with its summary, or shows the usage of one\n";
		return nullptr;
	case CLI_GENERATE:
		return nullptr;
	default:
		break;
	}
	auto listing = tarq::cli::listing();
	// Vectors of words compare word by word, so commands sharing a first word are listed together
	// and a shorter command precedes those that extend it.
	std::sort(listing.begin(), listing.end(),
		[](const auto &x, const auto &y) { return x.words < y.words; });
	// argc counts the word "help" itself, so 1 means that no command was asked for.
	if (a->argc <= 1) {
		// A first pass finds the longest command, so that the summaries line up in one column.
		size_t width = 0;
		for (const auto &l : listing) {
			width = std::max(width, join(l.words).size());
		}
		for (const auto &l : listing) {
			tarq_cli(a->fd, "%-*s  %s\n", static_cast<int>(width), join(l.words).c_str(),
				l.summary.c_str());
		}
		return nullptr;
	}
	/* The command whose words begin those asked for, the longest such. */
	const std::vector<std::string> asked(a->argv + 1, a->argv + a->argc);
	// Points into listing, which must not be changed or re-sorted from here on.
	const tarq::cli::Listing *best = nullptr;
	for (const auto &l : listing) {
		// The size test has to come first: it keeps std::equal from reading past the end of asked.
		// With "help device discover Sintela", the two words "device discover" match and the third
		// is ignored; "help device" does not match "device discover", which is longer.
		if (l.words.size() <= asked.size() &&
			std::equal(l.words.begin(), l.words.end(), asked.begin()) &&
			(!best || l.words.size() > best->words.size())) {
			best = &l;
		}
	}
	if (best) {
		tarq_cli(a->fd, "%s",
			!best->usage.empty() ? best->usage.c_str() : (best->summary + "\n").c_str());
		return nullptr;
	}
	tarq_cli(a->fd, "No such command '%s'\n", join(asked).c_str());
	return CLI_FAILURE;
}

void print_item(int fd, const tarq_discovery_item *item)
{
	tarq_cli(fd,
		"Interface:    '%s'\nModel:        '%s'\nManufacturer: '%s'\nFirmware:     '%s'\n"
		"Serial:       '%s'\nAddress:      '%s'\nName:         '%s'\n",
		item->interface, item->model, item->manufacturer, item->firmware, item->serial, item->addr,
		item->name);
	tarq_cli(fd, "Attrs:\n");
	for (const tarq_variable *v = tarq_category_first(item->attrs); v; v = v->next) {
		tarq_cli(fd, "   %s: '%s'\n", v->name, v->value);
	}
	tarq_cli(fd, "Video streams: %zu\nAudio streams: %zu\nPicture:      %zu bytes\n",
		item->vstreams.current, item->astreams.current, item->jpg ? item->jpg_size : 0);
}

// Checks every argument and finds the interface before allocating anything, so the early returns
// have nothing to release. From the probe on, all outcomes run through the one cleanup at the end.
char *handle_discover(tarq_cli_entry *e, int cmd, tarq_cli_args *a)
{
	switch (cmd) {
	case CLI_INIT:
		e->command = "device discover";
		e->usage =
			"Usage: device discover <interface> [<name>=<value> ...]\n"
			"       Probes a device with the interface's probe and shows the discovery item\n"
			"       Example: device discover Sintela host=192.168.10.20 port=8181 "
			"certificate_file=/etc/tarq/keys/client.pem privatekey_file=/etc/tarq/keys/client.key\n";
		return nullptr;
	case CLI_GENERATE: {
		/* The interface's name is the one word offered. */
		if (a->pos != 2) {
			return nullptr;
		}
		// Counts down over matching names only, as the prefix test short-circuits: with n = 1 the
		// first match lowers it to 0 and the second is returned. Running out of matches returns
		// nullptr.
		int n = a->n;
		for (const auto &name : tarq::devices::interface_names()) {
			if (name.rfind(a->word ? a->word : "", 0) == 0 && n-- == 0) {
				// A copy, since the list of names lives only as long as the loop.
				return tarq_strdup(name.c_str());
			}
		}
		return nullptr;
	}
	default:
		break;
	}
	if (a->argc < 3) {
		return CLI_SHOWUSAGE;
	}
	// Parameters start after "device discover <interface>". Each needs a name before its '=', but
	// the value may be empty: "host=" passes, "=x" and "host" show the usage.
	for (int i = 3; i < a->argc; ++i) {
		if (!strchr(a->argv[i], '=') || a->argv[i][0] == '=') {
			return CLI_SHOWUSAGE;
		}
	}

	const char *name = a->argv[2];
	const tarq_device_interface *iface = tarq::devices::find_interface(name);
	if (!iface) {
		std::string names;
		for (const auto &n : tarq::devices::interface_names()) {
			names += (names.empty() ? "" : ", ") + n;
		}
		tarq_cli(a->fd, "No device interface '%s' (registered: %s)\n", name,
			names.empty() ? "none" : names.c_str());
		return CLI_FAILURE;
	}
	if (!iface->probe) {
		tarq_cli(a->fd, "Device interface '%s' offers no probe\n", name);
		return CLI_FAILURE;
	}

	tarq_category *cfg = tarq_category_new("", "", -1);
	if (!cfg) {
		tarq_cli(a->fd, "Out of memory for the probe parameters\n");
		return CLI_FAILURE;
	}
	for (int i = 3; i < a->argc; ++i) {
		// Splits at the first '=', so "a=b=c" gives the name "a" and the value "b=c". The check
		// above guarantees that eq is not null.
		const char *eq = strchr(a->argv[i], '=');
		const std::string key(a->argv[i], eq);
		tarq_variable_append(cfg, tarq_variable_new(key.c_str(), eq + 1, ""));
	}
	tarq_cli(a->fd, "Probing with interface '%s'. Please wait...\n", name);
	char *error = nullptr;
	tarq_discovery_item *item = iface->probe(cfg, &error);
	// An error takes precedence: an item returned along with one is not printed, but is still
	// released below.
	if (error) {
		tarq_cli(a->fd, "ERROR: '%s'\n", error);
	} else if (!item) {
		tarq_cli(a->fd, "ERROR: '%s'\n", "No discovery item");
	} else {
		print_item(a->fd, item);
	}
	tarq_free(error);
	ao2_cleanup(item);
	tarq_category_destroy(cfg);
	return nullptr;
}

// Not const, because the handlers write command and usage into their entries on CLI_INIT; both
// start as nullptr here.
tarq_cli_entry host_commands[] = {
	{
		.cmda = {},
		.summary = "List the commands, or show the usage of one",
		.usage = nullptr,
		.inuse = 0,
		.module = nullptr,
		._full_cmd = nullptr,
		.cmdlen = 0,
		.args = nullptr,
		.command = nullptr,
		.handler = handle_help,
		.list = {},
	},
	{
		.cmda = {},
		.summary = "Probe a device through its interface, as discovery does",
		.usage = nullptr,
		.inuse = 0,
		.module = nullptr,
		._full_cmd = nullptr,
		.cmdlen = 0,
		.args = nullptr,
		.command = nullptr,
		.handler = handle_discover,
		.list = {},
	},
};

constexpr int host_command_count = sizeof host_commands / sizeof host_commands[0];

} // namespace

namespace tarq::console {

HostCommands::HostCommands()
{
	__tarq_cli_register_multiple(host_commands, host_command_count, nullptr);
	register_site_commands();
}

// Undoes the constructor's registrations in reverse order.
HostCommands::~HostCommands()
{
	unregister_site_commands();
	tarq_cli_unregister_multiple(host_commands, host_command_count);
}

} // namespace tarq::console
