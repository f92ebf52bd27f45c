/*
 * Black-box tests of zentrop.so: the host's loader loads the built library,
 * the host's registries show what it registered, and the host's call journal
 * shows the order. A device is made and destroyed through the registered
 * table. The library's dynamic symbols are read with nm.
 *
 * Everything runs on the test's thread.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/console/cli.h"
#include "host/core/journal.h"
#include "host/core/module.h"
#include "host/devices/device.h"
#include "tarq/config.h"
#include "tarq/device.h"
#include "tarq/discovery.h"
#include "tarq/obj2.h"
#include "tarq/utils.h"
#include "tests/support/nm_symbols.h"

namespace {

constexpr const char *module_path = TARQ_BUILD_DIR "/modules/zentrop.so";

/* Loads zentrop.so for one test and unloads every module at its end. */
class ZentropModule : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::string error;
		loaded_ = tarq::modules::load(module_path, &error);
		ASSERT_TRUE(loaded_) << error;
	}
	void TearDown() override { tarq::modules::unload_all(); }

	bool loaded_ = false;
};

/* The module's own notes in the journal, in order; the host may note other calls between them. */
std::vector<std::string> module_calls(const std::vector<std::string> &calls)
{
	std::vector<std::string> mine;
	for (const auto &call : calls)
		if (call.ends_with(":Sintela") || call.ends_with(":sensor probe sintela") ||
			call.ends_with(":zentrop"))
			mine.push_back(call);
	return mine;
}

TEST(ZentropLoad, RegistersInterfaceThenConsoleAndUnregistersInTheSameOrder)
{
	tarq::journal::Recorder journal;
	std::string error;
	ASSERT_TRUE(tarq::modules::load(module_path, &error)) << error;
	tarq::modules::unload_all();
	const std::vector<std::string> expected = {
		"tarq_device_interface_register:Sintela",
		"tarq_cli_register:sensor probe sintela",
		"module_load:zentrop",
		"tarq_device_interface_unregister:Sintela",
		"tarq_cli_unregister:sensor probe sintela",
		"module_unload:zentrop",
	};
	EXPECT_EQ(module_calls(journal.calls()), expected);
	EXPECT_EQ(tarq::devices::find_interface("Sintela"), nullptr);
	EXPECT_EQ(tarq::cli::find({"sensor", "probe", "sintela"}), nullptr);
}

TEST_F(ZentropModule, OffersTheSintelaInterface)
{
	const tarq_device_interface *iface = tarq::devices::find_interface("Sintela");
	ASSERT_NE(iface, nullptr);
	EXPECT_EQ(iface->type, TARQ_DEVICE_TYPE_SENSOR);
	EXPECT_STREQ(iface->name, "Sintela");
	EXPECT_EQ(iface->discovery, nullptr);
	EXPECT_NE(iface->init, nullptr);
	EXPECT_NE(iface->start, nullptr);
	EXPECT_NE(iface->control, nullptr);
	EXPECT_NE(iface->stats, nullptr);
	EXPECT_NE(iface->stop, nullptr);
	EXPECT_NE(iface->destroy, nullptr);
}

/* The probe slot of the loaded table is the module's probe: without a host it says so, with the item. */
TEST_F(ZentropModule, ProbesThroughTheTable)
{
	const tarq_device_interface *iface = tarq::devices::find_interface("Sintela");
	ASSERT_NE(iface, nullptr);
	ASSERT_NE(iface->probe, nullptr);
	std::unique_ptr<tarq_category, void (*)(tarq_category *)> cfg(tarq_category_new("", "", -1),
		tarq_category_destroy);
	tarq_variable_append(cfg.get(), tarq_variable_new("port", "8181", ""));
	tarq_variable_append(cfg.get(), tarq_variable_new("certificate_file", "/nonexistent/client.pem", ""));
	char *error = nullptr;
	tarq_discovery_item *item = iface->probe(cfg.get(), &error);
	EXPECT_STREQ(error, "Host was not provided");
	ASSERT_NE(item, nullptr);
	EXPECT_STREQ(item->interface, "");
	tarq_free(error);
	ao2_ref(item, -1);
}

/* A configured device is made and torn down through the loaded table; the test main checks the account. */
TEST_F(ZentropModule, MakesAndDestroysADevice)
{
	const tarq_device_interface *iface = tarq::devices::find_interface("Sintela");
	ASSERT_NE(iface, nullptr);
	std::unique_ptr<tarq_category, void (*)(tarq_category *)> cfg(tarq_category_new("", "", -1),
		tarq_category_destroy);
	tarq_variable_append(cfg.get(), tarq_variable_new("DEVIP", "127.0.0.1", ""));
	tarq_variable_append(cfg.get(), tarq_variable_new("HTTP_PORT", "8181", ""));
	tarq_variable_append(cfg.get(),
		tarq_variable_new("CREDENTIALS", R"({"certificate":"C\\nD","privatekey":"K\\nL"})", ""));
	void *impl = nullptr;
	ASSERT_EQ(iface->init(cfg.get(), "1f", &impl), 0);
	iface->stop(impl);
	const tarq_device_proto_stats stats = iface->stats(impl, TARQ_STREAM_FULL);
	EXPECT_EQ(stats.packet_lost_summary, 0u);
	iface->destroy(impl);
}

/* The console entry is registered with its words and usage, and runs as the host runs it. */
TEST_F(ZentropModule, RegistersTheProbeCommand)
{
	const tarq_cli_entry *entry = tarq::cli::find({"sensor", "probe", "sintela"});
	ASSERT_NE(entry, nullptr);
	EXPECT_STREQ(entry->command, "sensor probe sintela");
	EXPECT_STREQ(entry->summary, "Probe Sintela sensor");
	ASSERT_NE(entry->usage, nullptr);
	EXPECT_EQ(std::string(entry->usage).rfind("Usage: sensor probe sintela <url>", 0), 0u);

	int fds[2];
	ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
	const std::vector<std::string> words = {"sensor", "probe", "sintela", "https://192.0.2.7:8181",
		"/tmp/client.pem"};
	EXPECT_EQ(tarq::cli::run(fds[1], words), tarq::cli::Outcome::usage);
	char buf[1024];
	const ssize_t n = read(fds[0], buf, sizeof buf);
	EXPECT_GT(n, 0) << "the usage was printed";
	close(fds[0]);
	close(fds[1]);
}

/* nm's names of the library's dynamic symbols: defined ones, or undefined ones. */
std::set<std::string> dynamic_symbols(bool defined)
{
	return tarq::test::nm_symbols(module_path, {.dynamic = true, .undefined = !defined});
}

bool host_symbol(const std::string &name)
{
	for (const char *prefix : {"tarq_", "__tarq_", "__ao2_", "ao2_", "pb_", "option_"})
		if (name.rfind(prefix, 0) == 0)
			return true;
	return false;
}

TEST(ZentropSymbols, ExportsOnlyItsSelfAccessorAndLeavesHostFunctionsUndefined)
{
	const std::set<std::string> defined = dynamic_symbols(true);
	EXPECT_EQ(defined, std::set<std::string>{"__internal_zentrop_self"});

	const std::set<std::string> undefined = dynamic_symbols(false);
	for (const char *name : {"tarq_module_register", "tarq_log", "__tarq_calloc", "__tarq_free",
		     "__ao2_container_alloc_hash", "tarq_grpc_client_create", "pb_decode", "pb_encode"})
		EXPECT_EQ(undefined.count(name), 1u) << name << " is not taken from the host";
	for (const auto &name : defined)
		EXPECT_FALSE(host_symbol(name)) << name << " is defined in the module";
}

} // namespace
