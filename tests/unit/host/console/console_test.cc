/*
 * The console's lines: words and quotes, the command a line runs and the
 * exit status it gives, the closest commands named when none matches,
 * completion, and the host's own commands "help" and "device discover" (the
 * latter against a test interface whose probe counts its calls and keeps
 * the parameters it got).
 *
 * Everything runs on the test's thread.
 */
#include "host/console/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarq/cli.h"
#include "tarq/config.h"
#include "tarq/device.h"
#include "tarq/discovery.h"
#include "tarq/obj2.h"
#include "tarq/utils.h"
#include "tests/support/pipe.h"

namespace {

using Words = std::vector<std::string>;

using tarq::test::Pipe;

/* Test commands: the summary is the command; "camera show" offers completions. */
std::vector<Words> ran;

char *handler(tarq_cli_entry *e, int cmd, tarq_cli_args *a)
{
	switch (cmd) {
	case CLI_INIT:
		e->command = e->summary;
		e->usage = "Usage: it\n";
		return nullptr;
	case CLI_GENERATE: {
		static const char *const names[] = {"front", "back", "backyard"};
		if (std::string(e->summary) != "camera show" || a->n >= 3)
			return nullptr;
		return tarq_strdup(names[a->n]);
	}
	}
	ran.emplace_back(a->argv, a->argv + a->argc);
	if (a->argc > 4)
		return CLI_SHOWUSAGE;
	if (std::string(a->argv[a->argc - 1]) == "fail")
		return CLI_FAILURE;
	tarq_cli(a->fd, "ran %d words\n", a->argc);
	return nullptr;
}

tarq_cli_entry entry(const char *command)
{
	tarq_cli_entry e{};
	e.summary = command;
	e.handler = handler;
	return e;
}

class Console : public ::testing::Test {
protected:
	void SetUp() override
	{
		ran.clear();
		ASSERT_EQ(__tarq_cli_register_multiple(entries_, 3, nullptr), 0);
	}
	void TearDown() override { tarq_cli_unregister_multiple(entries_, 3); }

	tarq_cli_entry entries_[3] = {entry("sensor probe sintela"), entry("sensor status"),
		entry("camera show")};
	Pipe out_, err_;
};

TEST(ConsoleWords, ALineSplitsIntoShellQuotedWordsOrIsRefused)
{
	static const struct {
		const char *line;
		bool ok;
		Words words;
	} cases[] = {
		{"", true, {}},
		{"  \t ", true, {}},
		{"sensor probe sintela", true, {"sensor", "probe", "sintela"}},
		{"  sensor\t probe  ", true, {"sensor", "probe"}},
		{"a 'b c' d", true, {"a", "b c", "d"}},
		{"key='{\"certificate\": \"x y\"}'", true, {"key={\"certificate\": \"x y\"}"}},
		{"'' x", true, {"", "x"}},
		{"a'b'c", true, {"abc"}},
		{"\"double quotes\" stay", true, {"\"double", "quotes\"", "stay"}},
		{"back\\slash", true, {"back\\slash"}},
		{"open 'quote", false, {}},
	};
	for (const auto &c : cases) {
		Words words;
		std::string error;
		EXPECT_EQ(tarq::console::split(c.line, &words, &error), c.ok) << c.line;
		EXPECT_EQ(words, c.words) << c.line;
		EXPECT_EQ(error.empty(), c.ok) << c.line;
	}
}

TEST_F(Console, EachLineEndsWithItsOutcomeStatusAndOutput)
{
	static const struct {
		const char *name;
		const char *line;
		tarq::cli::Outcome outcome;
		int status;
		const char *out;
		const char *err;
		size_t runs;
	} cases[] = {
		{"done", "sensor status now", tarq::cli::Outcome::done, 0, "ran 3 words\n", "", 1},
		{"quoted word", "sensor probe sintela 'a b'", tarq::cli::Outcome::done, 0, "ran 4 words\n",
			"", 1},
		{"usage", "sensor probe sintela a b", tarq::cli::Outcome::usage, 2, "Usage: it\n", "", 1},
		{"failure", "sensor status fail", tarq::cli::Outcome::failure, 1, "", "", 1},
		{"empty line", "   ", tarq::cli::Outcome::done, 0, "", "", 0},
		{"no such command", "sensor prob sintela", tarq::cli::Outcome::not_found, 1, "",
			"No such command 'sensor prob sintela' (type 'help' for the list)\n"
			"Closest commands:\n  sensor probe sintela\n",
			0},
		{"all as close, in registration order", "x", tarq::cli::Outcome::not_found, 1, "",
			"No such command 'x' (type 'help' for the list)\n"
			"Closest commands:\n  sensor probe sintela\n  sensor status\n  camera show\n",
			0},
		{"a word mistyped, arguments after it", "camera shw front", tarq::cli::Outcome::not_found, 1,
			"",
			"No such command 'camera shw front' (type 'help' for the list)\n"
			"Closest commands:\n  camera show\n",
			0},
		{"the first word only", "sensr", tarq::cli::Outcome::not_found, 1, "",
			"No such command 'sensr' (type 'help' for the list)\n"
			"Closest commands:\n  sensor probe sintela\n  sensor status\n",
			0},
		{"open quote", "sensor status 'x", tarq::cli::Outcome::not_found, 1, "",
			"Cannot read the command: a quote (') is not closed\n", 0},
	};
	for (const auto &c : cases) {
		ran.clear();
		const auto outcome = tarq::console::run_line(out_.fd(), err_.fd(), c.line);
		EXPECT_EQ(outcome, c.outcome) << c.name;
		EXPECT_EQ(tarq::console::exit_status(outcome), c.status) << c.name;
		EXPECT_EQ(out_.drain(), c.out) << c.name;
		EXPECT_EQ(err_.drain(), c.err) << c.name;
		EXPECT_EQ(ran.size(), c.runs) << c.name;
	}
}

TEST_F(Console, CompletionOffersTheWordsThatCanFollow)
{
	static const struct {
		const char *line;
		Words choices;
	} cases[] = {
		{"", {"camera", "sensor"}},
		{"se", {"sensor"}},
		{"sensor ", {"probe", "status"}},
		{"sensor p", {"probe"}},
		{"  sensor   st", {"status"}},
		{"sensor x", {}},
		{"sensor probe sintela ", {}},
		{"camera show ", {"back", "backyard", "front"}},
		{"camera show ba", {"back", "backyard"}},
		{"camera show z", {}},
		{"camera 'sh", {}},
	};
	for (const auto &c : cases)
		EXPECT_EQ(tarq::console::complete(c.line), c.choices) << "'" << c.line << "'";
}

TEST_F(Console, HelpListsEveryCommandOrShowsOneUsage)
{
	tarq::console::HostCommands host;
	EXPECT_EQ(tarq::console::run_line(out_.fd(), err_.fd(), "help"), tarq::cli::Outcome::done);
	EXPECT_EQ(out_.drain(),
		"audit show            Show the last stored audit events with their snapshots\n"
		"camera list           List the cameras' streams: codec, size, policy, rates\n"
		"camera show           camera show\n"
		"core stop             Stop the host\n"
		"device discover       Probe a device through its interface, as discovery does\n"
		"device list           List the devices with their state, restarts and last error\n"
		"help                  List the commands, or show the usage of one\n"
		"module list           List the loaded modules\n"
		"sensor probe sintela  sensor probe sintela\n"
		"sensor status         sensor status\n");
	EXPECT_EQ(tarq::console::run_line(out_.fd(), err_.fd(), "help sensor status"),
		tarq::cli::Outcome::done);
	EXPECT_EQ(out_.drain(), "Usage: it\n");
	EXPECT_EQ(tarq::console::run_line(out_.fd(), err_.fd(), "help sensor"), tarq::cli::Outcome::failure);
	EXPECT_EQ(out_.drain(), "No such command 'sensor'\n");
	EXPECT_TRUE(ran.empty());
}

/* ---- device discover, through a test interface's probe ---------------- */

struct ProbeCall {
	Words params; /* name=value, in order */
};
std::vector<ProbeCall> probes;

tarq_discovery_item *test_probe(tarq_category *cfg, char **error)
{
	ProbeCall call;
	for (tarq_variable *v = tarq_category_first(cfg); v; v = v->next)
		call.params.push_back(std::string(v->name) + "=" + v->value);
	probes.push_back(call);
	const char *mode = tarq_variable_find(cfg, "mode");
	const std::string m = mode ? mode : "";
	if (m == "none")
		return nullptr;
	tarq_discovery_item *item = tarq_discovery_item_alloc();
	if (m == "error") {
		*error = tarq_strdup("Port was not provided");
		return item;
	}
	tarq_string_field_set(item, interface, "Test");
	tarq_string_field_set(item, model, "M-1");
	tarq_string_field_set(item, serial, "SN 7");
	tarq_variable_append(item->attrs, tarq_variable_new("channels", "4", ""));
	tarq_variable_append(item->attrs, tarq_variable_new("fibre", "12 km", ""));
	item->vstreams.elems = static_cast<void **>(tarq_calloc(2, sizeof(void *)));
	item->vstreams.max = 2;
	item->vstreams.elems[0] = tarq_strdup("stream 1");
	item->vstreams.current = 1;
	return item;
}

TEST_F(Console, DeviceDiscoverRunsTheInterfacesProbe)
{
	tarq::console::HostCommands host;
	tarq_device_interface with_probe{};
	with_probe.name = "Test";
	with_probe.probe = test_probe;
	tarq_device_interface without_probe{};
	without_probe.name = "Bare";
	ASSERT_EQ(tarq_device_interface_register(&with_probe), 0);
	ASSERT_EQ(tarq_device_interface_register(&without_probe), 0);

	const std::string waiting = "Probing with interface 'Test'. Please wait...\n";
	const std::string item =
		"Interface:    'Test'\nModel:        'M-1'\nManufacturer: ''\nFirmware:     ''\n"
		"Serial:       'SN 7'\nAddress:      ''\nName:         ''\nAttrs:\n   channels: '4'\n"
		"   fibre: '12 km'\nVideo streams: 1\nAudio streams: 0\nPicture:      0 bytes\n";
	const struct {
		const char *name;
		const char *line;
		tarq::cli::Outcome outcome;
		std::string out;
		Words params; /* of the one probe call, if any */
		bool probed;
	} cases[] = {
		{"item", "device discover Test host=10.0.0.5 port=8181 'credentials={\"a\": 1}'",
			tarq::cli::Outcome::done, waiting + item,
			{"host=10.0.0.5", "port=8181", "credentials={\"a\": 1}"}, true},
		{"no parameters", "device discover Test", tarq::cli::Outcome::done, waiting + item, {}, true},
		{"value with '='", "device discover Test k=a=b", tarq::cli::Outcome::done, waiting + item,
			{"k=a=b"}, true},
		{"error text", "device discover Test mode=error", tarq::cli::Outcome::done,
			waiting + "ERROR: 'Port was not provided'\n", {"mode=error"}, true},
		{"neither", "device discover Test mode=none", tarq::cli::Outcome::done,
			waiting + "ERROR: 'No discovery item'\n", {"mode=none"}, true},
		{"no interface", "device discover", tarq::cli::Outcome::usage, "", {}, false},
		{"a word without '='", "device discover Test host", tarq::cli::Outcome::usage, "", {}, false},
		{"a word without a name", "device discover Test =x", tarq::cli::Outcome::usage, "", {},
			false},
		{"unknown interface", "device discover Nope host=h", tarq::cli::Outcome::failure,
			"No device interface 'Nope' (registered: Test, Bare)\n", {}, false},
		{"interface without a probe", "device discover Bare host=h", tarq::cli::Outcome::failure,
			"Device interface 'Bare' offers no probe\n", {}, false},
	};
	for (const auto &c : cases) {
		probes.clear();
		EXPECT_EQ(tarq::console::run_line(out_.fd(), err_.fd(), c.line), c.outcome) << c.name;
		std::string out = out_.drain();
		if (c.outcome == tarq::cli::Outcome::usage) {
			EXPECT_EQ(out.rfind("Usage: device discover <interface> [<name>=<value> ...]\n", 0),
				0u)
				<< c.name << ": " << out;
		} else {
			EXPECT_EQ(out, c.out) << c.name;
		}
		ASSERT_EQ(probes.size(), c.probed ? 1u : 0u) << c.name;
		if (c.probed) {
			EXPECT_EQ(probes[0].params, c.params) << c.name;
		}
	}
	EXPECT_EQ(tarq::console::complete("device discover T"), Words{"Test"});
	EXPECT_EQ(tarq::console::complete("device discover "), (Words{"Bare", "Test"}));
	tarq_device_interface_unregister(&without_probe);
	tarq_device_interface_unregister(&with_probe);
}

} // namespace
