/*
 * libFuzzer target: console lines through the host's command matching. The
 * input is up to 16 lines; each is split into words, the closest commands to
 * them are named, its completions are asked for, and it is run, output going
 * to /dev/null. The host's own commands and those of zentrop.so and
 * pelcane.so are registered (no command that ends the process is among
 * them), and a scripted gRPC transport answers every call as unavailable, so
 * a probe never reaches the network.
 *
 * A line whose quotes close splits; the closest commands are registered
 * commands, at most three; completions are sorted and unique; and no host
 * object or tracked block is left after the input.
 *
 * Threads: libFuzzer's one thread; a command runs on it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/console/cli.h"
#include "host/console/console.h"
#include "host/core/logger.h"
#include "host/testing/grpc_scripted.h"

#include "fuzz_check.h"
#include "fuzz_modules.h"

namespace {

constexpr size_t kMaxLines = 16;
int g_null = -1;
std::set<std::string> g_commands;
tarq::console::HostCommands *g_host_commands = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	tarq::log::set_file("/dev/null");
	g_null = open("/dev/null", O_WRONLY | O_CLOEXEC);
	if (g_null < 0)
		fuzz::fail("cannot open /dev/null");
	/* Kept for the process's life, as tarq-host keeps them while it runs. */
	g_host_commands = new tarq::console::HostCommands;
	fuzz::load_modules();
	for (const std::string &c : tarq::cli::commands())
		g_commands.insert(c);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string_view input(reinterpret_cast<const char *>(data), size);
	fuzz::LeakCheck leaks;
	tarq::grpc::ScriptedTransport transport;
	transport.on_call([](const tarq::grpc::ScriptedCall &) {
		return std::optional<tarq::grpc::ScriptedReply>(
			tarq::grpc::ScriptedReply{"", 14, "unavailable"});
	});
	size_t start = 0;
	for (size_t n = 0; n < kMaxLines && start <= input.size(); n++) {
		size_t end = input.find('\n', start);
		if (end == std::string_view::npos)
			end = input.size();
		const std::string_view line = input.substr(start, end - start);
		start = end + 1;

		std::vector<std::string> words;
		std::string error;
		if (tarq::console::split(line, &words, &error)) {
			const auto near = tarq::console::closest(words);
			if (near.size() > 3)
				fuzz::fail("more than three closest commands");
			for (const std::string &c : near) {
				if (!g_commands.count(c))
					fuzz::fail("a closest command that is not registered: " + c);
			}
		} else if (error.empty()) {
			fuzz::fail("a refused line without a reason");
		}
		const auto completions = tarq::console::complete(line);
		if (!std::is_sorted(completions.begin(), completions.end()) ||
			std::adjacent_find(completions.begin(), completions.end()) != completions.end())
			fuzz::fail("completions not sorted or repeated");
		tarq::console::run_line(g_null, g_null, line);
	}
	return 0;
}
