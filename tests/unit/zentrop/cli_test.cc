/*
 * The console handler of "sensor probe sintela", called as the host calls it,
 * printing into a pipe that the test reads, against onyx-sim over mutual TLS:
 * registration, the usage for too few words, the probe's outcome as printed,
 * and nothing left behind by any of them.
 *
 * The handler runs on the test's thread; the server answers on grpc's.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/core/obj2.h"
#include "host/core/utils.h"
#include "tarq/cli.h"

#include "probe_fixture.h"
#include "sintela.h"

namespace {

using zentrop_test::Console;
using zentrop_test::pki;

// The zeroed entry gets its summary first and the handler is called with null args, so CLI_INIT
// has to fill in command and usage from the entry alone.
TEST(ProbeCommand, InitSetsCommandAndUsage)
{
	tarq_cli_entry entry{};
	// Must be set before the call: the second line of the expected usage repeats this text.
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
	// Three newlines, the last one at the very end, mean exactly three finished lines: usage,
	// summary and example.
	EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 3) << usage;
	EXPECT_EQ(usage.back(), '\n');
	EXPECT_STREQ(entry.summary, "Probe Sintela sensor");
}

TEST(ProbeCommand, GenerateOffersNothing)
{
	tarq_cli_entry entry{};
	const char *argv[] = {"sensor", "probe", "sintela"};
	// The -1 stands where run() passes the console's descriptor, so this call has no console to
	// print to.
	tarq_cli_args args{-1, 3, argv, "sensor probe sintela ", "", 3, 0};
	EXPECT_EQ(cli_handle_probe(&entry, CLI_GENERATE, &args), nullptr);
}

class ProbeCommandServer : public zentrop_test::ProbeServer {
protected:
	// What one call returned and what it printed, kept apart because usage errors show only in the
	// result.
	struct Run {
		char *result;
		std::string printed;
	};

	/* Runs the handler on words; nothing it made may outlive it. */
	Run run(const std::vector<std::string> &words, const char *name)
	{
		// Holds pointers into the strings of words, which therefore must stay unchanged until the
		// handler returns.
		std::vector<const char *> argv;
		for (const auto &w : words)
			argv.push_back(w.c_str());
		// The closing null is not counted: six words give seven entries here, but a count of 6 in
		// args.
		argv.push_back(nullptr);
		tarq_cli_entry entry{};
		tarq_cli_args args{console_.fd(), static_cast<int>(words.size()), argv.data(), nullptr,
			nullptr, 0, 0};
		// Taken once argv and args are built and compared right after the call, so a difference
		// comes from the handler and not from this setup.
		const size_t blocks = tarq::utils::outstanding(), objects = tarq::obj2::live();
		char *result = cli_handle_probe(&entry, CLI_HANDLER, &args);
		EXPECT_EQ(tarq::utils::outstanding(), blocks) << name << ": tracked blocks left\n"
							      << tarq::utils::report();
		EXPECT_EQ(tarq::obj2::live(), objects) << name << ": objects left\n" << tarq::obj2::report();
		return {result, console_.read_all()};
	}

	std::string url() const { return "https://127.0.0.1:" + port_; }

	Console console_;
};

TEST_F(ProbeCommandServer, WordsAndOutcomes)
{
	const std::string cert = pki("client.pem"), key = pki("client.key");
	const std::vector<std::string> probe = {"sensor", "probe", "sintela", url(), cert, key};
	auto waiting = [](const std::string &u) { return "Probing '" + u + "'. Please wait...\n"; };
	// An answer without an injected fault leaves the three fields empty and lists nothing under
	// Attrs.
	const std::string success =
		waiting(url()) + "Model:        ''\nFirmware:     ''\nSerial:       ''\nAttrs:\n";
	// The first n words of probe, n being at most 6: words(3) is the bare command, words(5) lacks
	// only the key file.
	auto words = [&](size_t n) { return std::vector<std::string>(probe.begin(), probe.begin() + n); };
	// Replaces one word in a copy, leaving probe intact for the other rows; index 3 is the URL, 5
	// the key file.
	auto with = [&](size_t at, const std::string &word) {
		auto w = probe;
		w[at] = word;
		return w;
	};
	auto extra = probe;
	extra.push_back("seventh");

	// An empty fault means the server answers normally; calls is how many status calls the row
	// should add at the server.
	const struct {
		const char *name;
		std::vector<std::string> words;
		std::optional<onyx_sim::Fault> fault;
		// Compared as a pointer, not as text: either the CLI_SHOWUSAGE value or null.
		char *result;
		std::string printed;
		size_t calls;
	} cases[] = {
		{"three words", words(3), {}, CLI_SHOWUSAGE, "", 0},
		{"five words", words(5), {}, CLI_SHOWUSAGE, "", 0},
		{"six words probe", probe, {}, nullptr, success, 1},
		{"a seventh word changes nothing", extra, {}, nullptr, success, 1},
		{"no http URL", with(3, "ftp://127.0.0.1:" + port_), {}, nullptr,
			waiting("ftp://127.0.0.1:" + port_) + "Wrong url: ftp://127.0.0.1:" + port_ + "\n",
			0},
		{"no URL at all", with(3, "127.0.0.1:" + port_), {}, nullptr,
			waiting("127.0.0.1:" + port_) + "Wrong url: 127.0.0.1:" + port_ + "\n", 0},
		{"URL without a port", with(3, "https://127.0.0.1"), {}, nullptr,
			waiting("https://127.0.0.1") + "ERROR: 'Port was not provided'\n", 0},
		{"server error", probe, onyx_sim::Fault::error(7, "not for you"), nullptr,
			waiting(url()) + "ERROR: 'Error. Code: 7 (not for you)'\n", 1},
		{"missing key file", with(5, "/nonexistent/client.key"), {}, nullptr,
			waiting(url()) + "ERROR: 'gRPC call failed: internal error'\n", 0},
	};
	for (const auto &c : cases) {
		// A fault that an earlier row armed but did not use up must not hit this one.
		server_->clear_faults();
		if (c.fault)
			server_->fault_next(onyx_sim::Method::status, *c.fault);
		// One server serves all rows, so its count keeps growing and only the difference belongs
		// to this row.
		const size_t before = status_calls();
		const Run r = run(c.words, c.name);
		EXPECT_EQ(r.result, c.result) << c.name;
		EXPECT_EQ(r.printed, c.printed) << c.name;
		// Tells failures before the server from those it answered: the missing key file prints a
		// gRPC error with 0 calls, the injected error 7 counts 1.
		EXPECT_EQ(status_calls() - before, c.calls) << c.name;
	}
}

} // namespace
