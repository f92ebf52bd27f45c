/*
 * The host's console: lines typed by an operator, in a terminal, over the
 * console socket or with tarq-host -x, turned into command words and run
 * through the registry of console entries (host/console/cli.h), with the closest
 * commands named when none matches, and completion of command words.
 *
 * Words: blanks separate words; text in single quotes is taken as it stands,
 * blanks included, so that a JSON value or a path with blanks is one word
 * ('{"certificate": "..."}'). Nothing else is special.
 *
 * Every function is safe on any thread; commands from several connections
 * may run at the same time.
 */
#ifndef TARQ_HOST_CONSOLE_H
#define TARQ_HOST_CONSOLE_H

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/console/cli.h"

namespace tarq {
class DeviceRunner;
}

namespace tarq::console {

/* The words of line; false (and *error says why) when a quote is left open. */
bool split(std::string_view line, std::vector<std::string> *words, std::string *error);

/* The registered commands closest to words, closest first: at most max, none much farther than the closest. */
std::vector<std::string> closest(const std::vector<std::string> &words, size_t max = 3);

/*
 * Runs line, the command's output going to fd. When no command matches (or
 * the quotes do not close), says so on err_fd and names the closest commands.
 * An empty line runs nothing and is done.
 */
cli::Outcome run_line(int fd, int err_fd, std::string_view line);

/* tarq-host's exit status for an outcome: 0 done, 1 no such command or a failure, 2 the usage shown. */
int exit_status(cli::Outcome outcome);

/*
 * The completions of the last word of line (the text before the cursor):
 * the command words that can follow the words before it, or else what the
 * command that those words name offers (CLI_GENERATE). Sorted, no repeats.
 */
std::vector<std::string> complete(std::string_view line);

/*
 * While it lives, the host's own console commands are registered ("help",
 * "device discover", and the site's: "module list", "device list", "camera
 * list", "audit show", "core stop"; host/console/console_site.cc).
 */
class HostCommands {
public:
	HostCommands();
	~HostCommands();
	HostCommands(const HostCommands &) = delete;
	HostCommands &operator=(const HostCommands &) = delete;
};

/* Lends the running host's devices to "device list" and "core stop" (nullptr: none run). */
void set_device_runner(const DeviceRunner *runner);

void register_site_commands();
void unregister_site_commands();

} // namespace tarq::console

#endif /* TARQ_HOST_CONSOLE_H */
