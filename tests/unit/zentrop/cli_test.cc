/*
 * Tests of the console handler of "sensor probe sintela", called as the host
 * calls it, printing into a pipe that the test reads. Runs on the test's thread.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarq/cli.h"

#include "sintela.h"

namespace {

/* The console connection: the handler writes, the test reads what is there. */
class Console {
public:
	Console()
	{
		if (pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0)
			fds_[0] = fds_[1] = -1;
	}
	~Console()
	{
		for (int fd : fds_)
			if (fd >= 0)
				close(fd);
	}
	Console(const Console &) = delete;
	Console &operator=(const Console &) = delete;

	int fd() const { return fds_[1]; }
	std::string read_all()
	{
		std::string text;
		char buf[512];
		for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;)
			text.append(buf, static_cast<size_t>(n));
		return text;
	}

private:
	int fds_[2];
};

TEST(ProbeCommand, InitSetsCommandAndUsage)
{
	tarq_cli_entry entry{};
	entry.summary = "Probe Sintela sensor";
	EXPECT_EQ(cli_handle_probe(&entry, CLI_INIT, nullptr), nullptr);
	EXPECT_STREQ(entry.command, "sensor probe sintela");
	ASSERT_NE(entry.usage, nullptr);
	const std::string usage = entry.usage;
	EXPECT_EQ(usage.rfind("Usage: sensor probe sintela <url> <certificate file> <privatekey file>\n"
			      "       Probe Sintela sensor\n"
			      "       Example: sensor probe sintela https://",
			  0),
		0u)
		<< usage;
	EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 3) << usage;
	EXPECT_EQ(usage.back(), '\n');
	EXPECT_STREQ(entry.summary, "Probe Sintela sensor");
}

TEST(ProbeCommand, GenerateOffersNothing)
{
	tarq_cli_entry entry{};
	const char *argv[] = {"sensor", "probe", "sintela"};
	tarq_cli_args args{-1, 3, argv, "sensor probe sintela ", "", 3, 0};
	EXPECT_EQ(cli_handle_probe(&entry, CLI_GENERATE, &args), nullptr);
}

TEST(ProbeCommand, TooFewWordsShowUsage)
{
	Console console;
	ASSERT_GE(console.fd(), 0);
	const char *argv[] = {"sensor", "probe", "sintela", "https://192.0.2.7:8181", "/tmp/c.pem",
		"/tmp/k.pem", "extra"};
	tarq_cli_entry entry{};
	for (int argc = 0; argc <= 7; ++argc) {
		tarq_cli_args args{console.fd(), argc, argv, nullptr, nullptr, 0, 0};
		char *result = cli_handle_probe(&entry, CLI_HANDLER, &args);
		const std::string printed = console.read_all();
		if (argc <= 5) {
			EXPECT_EQ(result, CLI_SHOWUSAGE) << argc << " words";
			EXPECT_EQ(printed, "") << argc << " words";
		} else {
			/* no probe in this build: the command says so instead of pretending */
			EXPECT_EQ(result, nullptr) << argc << " words";
			EXPECT_NE(printed.find("https://192.0.2.7:8181"), std::string::npos) << printed;
			EXPECT_NE(printed.find("not available"), std::string::npos) << printed;
		}
	}
}

} // namespace
