/*
 * The configuration's [audit] section: its two keys, their defaults, and the
 * values refused with file and line.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "host/core/config.h"
#include "host/core/options.h"

namespace {

TEST(ConfigAudit, KeysDefaultsAndRefusedValues)
{
	char pattern[] = "/tmp/tarq-config-audit-XXXXXX";
	ASSERT_NE(mkdtemp(pattern), nullptr);
	const std::string path = std::string(pattern) + "/tarq.conf";
	tarq::options::Scoped options; /* load() sets the debug options */
	struct Case {
		const char *name;
		const char *section;
		bool loads;
		int stop_timeout;
		int queue_limit;
		const char *error; /* a part of the error when it does not load */
	};
	const Case cases[] = {
		{"defaults", "[general]\n", true, 10, 512, ""},
		{"both given", "[audit]\nstop_timeout = 3\nqueue_limit = 128\n", true, 3, 128, ""},
		{"no stop wait", "[audit]\nstop_timeout = 0\n", true, 0, 512, ""},
		{"unknown key", "[audit]\nstop_timout = 3\n", false, 0, 0,
			":2: unknown key 'stop_timout' in [audit]"},
		{"negative timeout", "[audit]\n\nstop_timeout = -1\n", false, 0, 0,
			":3: [audit] stop_timeout '-1'"},
		{"no limit", "[audit]\nqueue_limit = 0\n", false, 0, 0, ":2: [audit] queue_limit '0'"},
		{"a unit", "[audit]\nqueue_limit = 64M\n", false, 0, 0, ":2: [audit] queue_limit '64M'"},
	};
	for (const Case &c : cases) {
		tarq::config::reset();
		std::ofstream(path) << c.section;
		std::string error;
		ASSERT_EQ(tarq::config::load(path, &error), c.loads) << c.name << ": " << error;
		if (c.loads) {
			EXPECT_EQ(tarq::config::audit_stop_timeout(), c.stop_timeout) << c.name;
			EXPECT_EQ(tarq::config::audit_queue_limit(), c.queue_limit) << c.name;
		} else {
			EXPECT_NE(error.find(path + c.error), std::string::npos) << c.name << ": " << error;
		}
	}
	tarq::config::reset();
	std::filesystem::remove_all(pattern);
}

} // namespace
