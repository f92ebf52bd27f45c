/*
 * The frame-processor registry: registration by name, refusals, lookup,
 * and the journal notes that module tests rely on.
 */
#include "host/media/frameprocessor.h"

#include <gtest/gtest.h>

#include "host/core/journal.h"
#include "host/core/logger.h"

namespace {

int init_stub(tarq_frameprocessor *, tarq_category *, const char *, void *, void **)
{
	// Zero stands for success. The registry refuses a table whose init or process is null, so both
	// need a stub.
	return 0;
}

tarq_frame *process_stub(void *, tarq_frame *frame)
{
	return frame;
}

tarq_frameprocessor_interface make(const char *name)
{
	// Value initialisation zeroes the fields not set below, including the link that chains
	// registered tables.
	tarq_frameprocessor_interface i{};
	i.name = name;
	i.frame_type = TARQ_FRAME_ANY;
	i.init = init_stub;
	i.process = process_stub;
	return i;
}

TEST(FrameProcessors, ARegisteredProcessorIsFoundUntilItIsUnregistered)
{
	// Created before the first registration, so that its notes begin with that call.
	tarq::journal::Recorder journal;
	auto a = make("Decoder");
	auto b = make("Counter");
	auto c = make("Third");
	// The registry keeps the address of the caller's table, as find() returns it. These are
	// locals, so each must be unregistered before the test ends or the registry would point into a
	// dead stack frame.
	ASSERT_EQ(tarq_frameprocessor_interface_register(&a), 0);
	ASSERT_EQ(tarq_frameprocessor_interface_register(&b), 0);
	ASSERT_EQ(tarq_frameprocessor_interface_register(&c), 0);
	EXPECT_EQ(tarq::frameprocessors::find("Decoder"), &a);
	EXPECT_EQ(tarq::frameprocessors::find("Counter"), &b);
	EXPECT_EQ(tarq::frameprocessors::find("decoder"), nullptr) << "names match exactly";
	EXPECT_EQ(tarq::frameprocessors::find("Decode"), nullptr);
	EXPECT_EQ(tarq::frameprocessors::find(""), nullptr);
	// Names come in order of registration. The exact comparison also requires that nothing else is
	// registered when the test starts.
	EXPECT_EQ(tarq::frameprocessors::names(), (std::vector<std::string>{"Decoder", "Counter", "Third"}));

	/* Unregistering one in the middle keeps the chain around it. */
	ASSERT_EQ(tarq_frameprocessor_interface_unregister(&b), 0);
	// The link lives inside the table itself; it is cleared on removal, and the same table is
	// registered again further down.
	EXPECT_EQ(b.entry.next, nullptr);
	EXPECT_EQ(tarq::frameprocessors::find("Counter"), nullptr);
	EXPECT_EQ(tarq::frameprocessors::find("Third"), &c);
	EXPECT_EQ(tarq::frameprocessors::names(), (std::vector<std::string>{"Decoder", "Third"}));
	ASSERT_EQ(tarq_frameprocessor_interface_unregister(&a), 0);
	ASSERT_EQ(tarq_frameprocessor_interface_unregister(&c), 0);
	EXPECT_TRUE(tarq::frameprocessors::names().empty());

	/* A name can be taken again once it is free. */
	ASSERT_EQ(tarq_frameprocessor_interface_register(&b), 0);
	ASSERT_EQ(tarq_frameprocessor_interface_unregister(&b), 0);

	// One note per call, in call order, as function and name: four registrations and four
	// removals. Lookups leave no note.
	EXPECT_EQ(journal.calls(),
		(std::vector<std::string>{
			"tarq_frameprocessor_interface_register:Decoder",
			"tarq_frameprocessor_interface_register:Counter",
			"tarq_frameprocessor_interface_register:Third",
			"tarq_frameprocessor_interface_unregister:Counter",
			"tarq_frameprocessor_interface_unregister:Decoder",
			"tarq_frameprocessor_interface_unregister:Third",
			"tarq_frameprocessor_interface_register:Counter",
			"tarq_frameprocessor_interface_unregister:Counter",
		}));
}

TEST(FrameProcessors, RefuseWhatCannotBeRegistered)
{
	tarq::log::Capture log;
	// Stays registered throughout the table below, so two of the cases collide with it.
	auto taken = make("Taken");
	ASSERT_EQ(tarq_frameprocessor_interface_register(&taken), 0);
	auto same_name = make("Taken");
	auto no_name = make(nullptr);
	auto empty_name = make("");
	auto no_init = make("NoInit");
	no_init.init = nullptr;
	auto no_process = make("NoProcess");
	no_process.process = nullptr;
	const struct {
		const char *name;
		tarq_frameprocessor_interface *iface;
		const char *logged;
	} cases[] = {
		{"NULL table", nullptr, "without a name"},
		{"no name", &no_name, "without a name"},
		{"empty name", &empty_name, "without a name"},
		{"name taken", &same_name, "'Taken' is registered already"},
		{"registered twice", &taken, "'Taken' is registered already"},
		{"no init", &no_init, "'NoInit' has no init callback"},
		{"no process", &no_process, "'NoProcess' has no process callback"},
	};
	for (const auto &c : cases) {
		// Several neighbouring cases expect the same text, so a message left from the case before
		// could hide a missing one.
		log.clear();
		EXPECT_EQ(tarq_frameprocessor_interface_register(c.iface), -1) << c.name;
		EXPECT_TRUE(log.contains(c.logged)) << c.name;
	}
	// The refused table of the same name has not displaced the first.
	EXPECT_EQ(tarq::frameprocessors::find("Taken"), &taken);
	EXPECT_EQ(tarq::frameprocessors::find("NoInit"), nullptr);

	// Removal goes by the table's address, not by its name: this one is also called "Taken", yet
	// it is refused and the registered one stays.
	EXPECT_EQ(tarq_frameprocessor_interface_unregister(&same_name), -1) << "not registered";
	EXPECT_EQ(tarq_frameprocessor_interface_unregister(nullptr), -1);
	ASSERT_EQ(tarq_frameprocessor_interface_unregister(&taken), 0);
	EXPECT_EQ(tarq_frameprocessor_interface_unregister(&taken), -1) << "unregistered twice";
}

} // namespace
