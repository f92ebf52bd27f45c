/*
 * Console entries: CLI_INIT at registration, the command split into words,
 * refusals, the journal notes, lookup and run by typed words, usage on a
 * usage result, and tarq_cli's output.
 */
#include "host/console/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "host/core/journal.h"
#include "host/core/logger.h"
#include "tests/support/pipe.h"

namespace {

using tarq::test::Pipe;

/* Handlers read their command from the summary, so one handler serves every entry. */
std::atomic<int> inits{0};

// Registers command entries, finds and runs them by typed words and unregisters them, mostly with
// this one handler. Registration calls it with CLI_INIT, where it takes the command from the
// summary, so entry() can make any command from a text. A run gives it the words, and it prints
// what it saw or, above three words, asks for the usage text. The registry is shared by the
// process, so tests that register entries also remove them.
char *handler(tarq_cli_entry *e, int cmd, tarq_cli_args *a)
{
	switch (cmd) {
	case CLI_INIT:
		++inits;
		e->command = e->summary;
		e->usage = "Usage: it\n";
		return nullptr;
	case CLI_GENERATE:
		return nullptr;
	}
	if (a->argc > 3) {
		return CLI_SHOWUSAGE;
	}
	// The last index is valid because a matched command has at least one word.
	tarq_cli(a->fd, "ran %s with %d words, last %s\n", e->_full_cmd, a->argc, a->argv[a->argc - 1]);
	return nullptr;
}

// The text goes into summary, as command is set by the handler during CLI_INIT. A null fn makes an
// entry that registration must refuse.
tarq_cli_entry entry(const char *command, tarq_cli_handler_fn fn = handler)
{
	tarq_cli_entry e{};
	e.summary = command;
	e.handler = fn;
	return e;
}

TEST(Cli, RegistrationSplitsTheCommandIntoWords)
{
	tarq::journal::Recorder journal;
	inits = 0;
	// Two blanks and a tab, so that runs of separators and both kinds of them are split.
	tarq_cli_entry entries[] = {entry("sensor  probe\tsintela"), entry("sensor status")};
	// A made-up address, used here just to compare the stored pointer.
	auto *module = reinterpret_cast<tarq_module *>(0x1234);
	ASSERT_EQ(__tarq_cli_register_multiple(entries, 2, module), 0);
	EXPECT_EQ(inits, 2);

	EXPECT_STREQ(entries[0].cmda[0], "sensor");
	EXPECT_STREQ(entries[0].cmda[1], "probe");
	EXPECT_STREQ(entries[0].cmda[2], "sintela");
	EXPECT_EQ(entries[0].cmda[3], nullptr);
	EXPECT_STREQ(entries[0]._full_cmd, "sensor probe sintela");
	// The length of the joined text, 6+1+5+1+7; the text as given has 21 characters because of its
	// double blank.
	EXPECT_EQ(entries[0].cmdlen, 20);
	EXPECT_EQ(entries[0].module, module);
	EXPECT_EQ(tarq::cli::commands(), (std::vector<std::string>{"sensor probe sintela", "sensor status"}));

	ASSERT_EQ(tarq_cli_unregister_multiple(entries, 2), 0);
	EXPECT_EQ(entries[0].cmda[0], nullptr);
	EXPECT_EQ(entries[0]._full_cmd, nullptr);
	EXPECT_TRUE(tarq::cli::commands().empty());
	EXPECT_EQ(tarq_cli_unregister_multiple(entries, 2), -1) << "not registered any more";

	auto calls = journal.calls();
	// At least four, since the repeated unregistering may be noted too. The notes keep the command
	// as given, with its own spacing.
	ASSERT_GE(calls.size(), 4u);
	EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4),
		(std::vector<std::string>{
			"tarq_cli_register:sensor  probe\tsintela",
			"tarq_cli_register:sensor status",
			"tarq_cli_unregister:sensor  probe\tsintela",
			"tarq_cli_unregister:sensor status",
		}));
}

// Leaves command null after CLI_INIT, which registration must refuse.
char *sets_no_command(tarq_cli_entry *, int, tarq_cli_args *)
{
	return nullptr;
}

TEST(Cli, RefusesEntriesItCannotRun)
{
	tarq::log::Capture log;
	tarq_cli_entry taken[] = {entry("a b")};
	ASSERT_EQ(__tarq_cli_register_multiple(taken, 1, nullptr), 0);

	static const char *const seventeen = "w w w w w w w w w w w w w w w w w";
	tarq_cli_entry bad[] = {
		entry("x", nullptr), /* no handler */
		entry("x", sets_no_command),
		entry("   "), /* no words */
		entry(seventeen),
		entry("a  b"), /* the same words as a registered one */
		entry("fine"),
	};
	// One refusal makes the result -1 but does not stop the rest: "fine" comes last and is still
	// registered.
	EXPECT_EQ(__tarq_cli_register_multiple(bad, 6, nullptr), -1);
	EXPECT_EQ(tarq::cli::commands(), (std::vector<std::string>{"a b", "fine"})) << "the good one is kept";
	for (int i = 0; i < 5; ++i) {
		EXPECT_EQ(bad[i]._full_cmd, nullptr) << i;
	}
	EXPECT_EQ(__tarq_cli_register_multiple(taken, 1, nullptr), -1) << "registered twice";
	EXPECT_EQ(__tarq_cli_register_multiple(nullptr, 1, nullptr), -1);

	// Works the same way: -1 for the refused entries, yet the registered one is removed.
	EXPECT_EQ(tarq_cli_unregister_multiple(bad, 6), -1) << "only the last was registered";
	EXPECT_EQ(bad[5]._full_cmd, nullptr);
	EXPECT_EQ(tarq_cli_unregister_multiple(taken, 1), 0);
}

TEST(Cli, TypedWordsFindAndRunTheLongestCommand)
{
	// The longest command is neither first nor last, so the match cannot come from the order of
	// registration.
	tarq_cli_entry entries[] = {entry("sensor"), entry("sensor probe sintela"), entry("sensor probe")};
	ASSERT_EQ(__tarq_cli_register_multiple(entries, 3, nullptr), 0);
	using Words = std::vector<std::string>;
	static const struct {
		const char *name;
		Words words;
		int entry; /* -1: none */
	} cases[] = {
		{"exact", {"sensor", "probe"}, 2},
		{"longest wins", {"sensor", "probe", "sintela", "https://x"}, 1},
		{"arguments after a short one", {"sensor", "list"}, 0},
		{"prefix of a word is no match", {"sens"}, -1},
		{"nothing typed", {}, -1},
		{"unknown", {"camera"}, -1},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(tarq::cli::find(c.words), c.entry < 0 ? nullptr : &entries[c.entry]) << c.name;
	}

	Pipe out;
	EXPECT_EQ(tarq::cli::run(out.fd(), {"sensor", "probe", "x"}), tarq::cli::Outcome::done);
	EXPECT_EQ(out.drain(), "ran sensor probe with 3 words, last x\n");
	// Four words, one over the handler's limit, so the usage text is printed in place of its
	// answer.
	EXPECT_EQ(tarq::cli::run(out.fd(), {"sensor", "probe", "x", "y"}), tarq::cli::Outcome::usage);
	EXPECT_EQ(out.drain(), "Usage: it\n");
	EXPECT_EQ(tarq::cli::run(out.fd(), {"camera"}), tarq::cli::Outcome::not_found);
	// The use count is back at zero even after a usage result; an entry still in use would hold up
	// its unregistering.
	EXPECT_EQ(entries[2].inuse, 0);
	ASSERT_EQ(tarq_cli_unregister_multiple(entries, 3), 0);
}

/* A handler that holds its entry until the test lets it go. */
struct Gate {
	// Guards both flags. The one condition variable serves both ways: the handler reports that it
	// entered, the test that it may leave.
	std::mutex mutex;
	std::condition_variable changed;
	bool entered = false;
	bool open = false;
} gate;
// Whoever finishes takes the next number, so the order can be compared without clocks.
std::atomic<int> step{0};
int handler_done = 0;

char *blocking_handler(tarq_cli_entry *e, int cmd, tarq_cli_args *)
{
	if (cmd == CLI_INIT) {
		e->command = "block";
		return nullptr;
	}
	std::unique_lock lock(gate.mutex);
	gate.entered = true;
	gate.changed.notify_all();
	// Bounded, so that a test that fails early does not leave this thread waiting for ever.
	gate.changed.wait_for(lock, std::chrono::seconds(30), [] { return gate.open; });
	handler_done = ++step;
	return nullptr;
}

TEST(Cli, UnregisterWaitsForARunningHandler)
{
	tarq_cli_entry e[] = {entry("block", blocking_handler)};
	ASSERT_EQ(__tarq_cli_register_multiple(e, 1, nullptr), 0);
	int unregister_done = 0;
	std::thread console([] { tarq::cli::run(-1, {"block"}); });
	{
		// The handler has to be inside before the unloader starts; otherwise the entry could be
		// gone before it ever ran.
		std::unique_lock lock(gate.mutex);
		ASSERT_TRUE(
			gate.changed.wait_for(lock, std::chrono::seconds(10), [] { return gate.entered; }));
	}
	std::thread unloader([&] {
		EXPECT_EQ(tarq_cli_unregister_multiple(e, 1), 0);
		unregister_done = ++step;
	});
	{
		std::lock_guard lock(gate.mutex);
		gate.open = true;
		gate.changed.notify_all();
	}
	console.join();
	unloader.join();
	// Both threads are joined, so the plain integers can be read here. The handler must have 1 and
	// the unregistering 2.
	EXPECT_LT(handler_done, unregister_done);
}

TEST(Cli, PrintWritesWholeTextsToTheConnection)
{
	Pipe out;
	tarq_cli(out.fd(), "%s=%d\n", "n", 5);
	EXPECT_EQ(out.drain(), "n=5\n");
	// Long enough to show that a text is not cut at a small buffer.
	std::string big(3000, 'z');
	tarq_cli(out.fd(), "%s", big.c_str());
	EXPECT_EQ(out.drain(), big);
	tarq_cli(-1, "nowhere %d\n", 1); /* a console that is gone */
}

} // namespace
