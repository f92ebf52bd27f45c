/*
 * The device-interface registry: registration by name, refusals, lookup,
 * and the journal notes that order-sensitive module tests rely on.
 */
#include "host/devices/device.h"

#include <gtest/gtest.h>

#include "host/core/journal.h"
#include "host/core/logger.h"

namespace {

// The braces zero every slot, so `entry` and the callbacks start out null. The name pointer is
// stored as given, so the string must outlive the table; the tests pass literals.
tarq_device_interface make(const char *name)
{
	tarq_device_interface i{};
	i.type = TARQ_DEVICE_TYPE_SENSOR;
	i.name = name;
	return i;
}

TEST(DeviceInterfaces, ARegisteredInterfaceIsFoundUntilItIsUnregistered)
{
	tarq::journal::Recorder journal;
	auto a = make("Alpha");
	auto b = make("Beta");
	ASSERT_EQ(tarq_device_interface_register(&a), 0);
	ASSERT_EQ(tarq_device_interface_register(&b), 0);
	EXPECT_EQ(tarq::devices::find_interface("Alpha"), &a);
	EXPECT_EQ(tarq::devices::find_interface("Beta"), &b);
	// Differs from "Alpha" only in case; the next lookup is a bare prefix of it. Both must miss.
	EXPECT_EQ(tarq::devices::find_interface("alpha"), nullptr) << "names match exactly";
	EXPECT_EQ(tarq::devices::find_interface("Alph"), nullptr);
	EXPECT_EQ(tarq::devices::interface_names(), (std::vector<std::string>{"Alpha", "Beta"}));

	/* Unregistering the first keeps the chain behind it. */
	ASSERT_EQ(tarq_device_interface_unregister(&a), 0);
	EXPECT_EQ(tarq::devices::find_interface("Alpha"), nullptr);
	EXPECT_EQ(tarq::devices::find_interface("Beta"), &b);
	// `make` left this null too, so the check shows that a table comes out of the registry with no
	// link left in it.
	EXPECT_EQ(a.entry, nullptr);
	ASSERT_EQ(tarq_device_interface_unregister(&b), 0);
	EXPECT_TRUE(tarq::devices::interface_names().empty());

	// The whole list is compared, so the lookups made in between must leave no note.
	EXPECT_EQ(journal.calls(),
		(std::vector<std::string>{
			"tarq_device_interface_register:Alpha",
			"tarq_device_interface_register:Beta",
			"tarq_device_interface_unregister:Alpha",
			"tarq_device_interface_unregister:Beta",
		}));
}

TEST(DeviceInterfaces, RefusesWhatCannotBeRegistered)
{
	tarq::log::Capture log;
	auto taken = make("Taken");
	// Must come before the loop: the last two cases are refused only because this table holds the
	// name.
	ASSERT_EQ(tarq_device_interface_register(&taken), 0);
	auto same_name = make("Taken");
	auto no_name = make(nullptr);
	auto empty_name = make("");
	static const struct {
		const char *name;
		tarq_device_interface *iface;
	} cases[] = {
		{"NULL table", nullptr},
		{"no name", &no_name},
		{"empty name", &empty_name},
		{"name taken", &same_name},
		{"registered twice", &taken},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(tarq_device_interface_register(c.iface), -1) << c.name;
	}
	// Comparing addresses tells `taken` from `same_name`, whose name is equal, so a refused call
	// must not have replaced the entry.
	EXPECT_EQ(tarq::devices::find_interface("Taken"), &taken);
	EXPECT_TRUE(log.contains("'Taken' is registered already"));

	// The name is registered but this table is not: removal goes by the table's address.
	EXPECT_EQ(tarq_device_interface_unregister(&same_name), -1) << "not registered";
	EXPECT_EQ(tarq_device_interface_unregister(nullptr), -1);
	ASSERT_EQ(tarq_device_interface_unregister(&taken), 0);
	EXPECT_EQ(tarq_device_interface_unregister(&taken), -1) << "unregistered twice";
}

} // namespace
