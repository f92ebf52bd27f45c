/*
 * The journal of host calls: order, details, several recorders, and notes
 * from other threads.
 */
#include "host/core/journal.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// A note goes to the recorders alive when it is made, so the nested pair both receive cli_register
// while the outer one alone sees the calls around it. Entries read "name:detail", and the second
// test blocks until enough notes from a worker thread have arrived.
TEST(Journal, KeepsCallsInOrderWhileARecorderLives)
{
	tarq::journal::note("before"); /* nobody records: dropped */
	tarq::journal::Recorder outer;
	tarq::journal::note("device_register", "Sintela");
	{
		tarq::journal::Recorder inner;
		tarq::journal::note("cli_register");
		EXPECT_EQ(inner.calls(), (std::vector<std::string>{"cli_register"}));
	}
	// An empty detail adds no colon, so the entry is plain "audit_push".
	tarq::journal::note("audit_push", "");
	EXPECT_EQ(outer.calls(),
		(std::vector<std::string>{"device_register:Sintela", "cli_register", "audit_push"}));
	outer.clear();
	EXPECT_TRUE(outer.calls().empty());
}

TEST(Journal, WaitsForNotesFromOtherThreads)
{
	tarq::journal::Recorder journal;
	std::thread worker([] {
		for (int i = 0; i < 3; ++i) {
			tarq::journal::note("step", std::to_string(i));
		}
	});
	EXPECT_TRUE(journal.wait_for_calls(3, std::chrono::seconds(10)));
	worker.join();
	EXPECT_EQ(journal.calls(), (std::vector<std::string>{"step:0", "step:1", "step:2"}));
	// Three calls are held, so waiting for a fourth runs out its one millisecond and reports
	// false.
	EXPECT_FALSE(journal.wait_for_calls(4, std::chrono::milliseconds(1)));
}

} // namespace
