/*
 * Configuration: categories and variables, the INI file and what it sets,
 * errors that name file and line, and the device store behind
 * tarq_get_device_config_attr.
 */
#include "host/core/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/core/options.h"
#include "host/core/utils.h"
#include "tarq/utils.h"

namespace {

// Writes small INI files, loads them into the process-wide configuration and reads the result back
// through the accessors, the debug options and the device lookup. Tests of categories, variables
// and the device store build those objects by hand instead. The configuration outlives a test, so
// the fixture resets it afterwards and removes the directory that held the test's files. Ownership
// is checked too: a category owns the variables appended to it, the store owns the categories it
// is given, and attribute strings are released by the caller.
class Config : public testing::Test {
protected:
	Config()
	{
		// mkdtemp replaces the XXXXXX in place, so this must be a writable array and not a pointer
		// to a literal. Afterwards the array holds the directory's real name.
		char pattern[] = "/tmp/tarq-config-test-XXXXXX";
		dir_ = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
	}
	~Config() override
	{
		tarq::config::reset();
		// With an error code, remove_all reports a failed removal here instead of throwing, and an
		// exception leaving a destructor would end the whole test program.
		std::error_code ignored;
		std::filesystem::remove_all(dir_, ignored);
	}

	// The temporary stream is closed at the end of its statement, so the text is complete on disk
	// before the path is returned. Writing the same name again replaces the earlier file.
	std::string write(const std::string &text, const std::string &name = "tarq.conf")
	{
		const std::string path = dir_ + "/" + name;
		std::ofstream(path) << text;
		return path;
	}

	tarq::options::Scoped options_; /* load() sets the debug options */
	std::string dir_;
};

TEST_F(Config, CategoriesOwnCopiesOfTheirVariables)
{
	tarq_category *category = tarq_category_new("device:1", "x.conf", 3);
	ASSERT_NE(category, nullptr);
	EXPECT_STREQ(tarq_category_get_name(category), "device:1");
	EXPECT_EQ(tarq_category_first(category), nullptr);

	char name[] = "DEVIP";
	char value[] = "127.0.0.1";
	tarq_variable *first = tarq_variable_new(name, value, "x.conf");
	// The new texts are exactly as long as the old ones, 5 and 9 characters, so they fit the
	// arrays. A variable that had kept the caller's pointers would now show them.
	strcpy(name, "XXXXX");
	strcpy(value, "changed!!");
	/* A chain of two appended at once, then one more. */
	first->next = tarq_variable_new("HTTP_PORT", "8181", nullptr);
	// Appending takes the whole chain behind the variable, so HTTP_PORT comes along with DEVIP.
	tarq_variable_append(category, first);
	tarq_variable_append(category, tarq_variable_new("DEVIP", "second", ""));

	EXPECT_STREQ(tarq_variable_find(category, "DEVIP"), "127.0.0.1") << "copies, and the first one wins";
	EXPECT_STREQ(tarq_variable_find(category, "HTTP_PORT"), "8181");
	EXPECT_EQ(tarq_variable_find(category, "devip"), nullptr) << "names match exactly";
	EXPECT_EQ(tarq_variable_find(category, "MISSING"), nullptr);

	std::vector<std::string> walked;
	for (tarq_variable *var = tarq_category_first(category); var != nullptr; var = var->next) {
		// HTTP_PORT was made with a null file and still prints as "8181@": a null file is stored
		// as an empty text, so it can be joined here without a check.
		walked.push_back(std::string(var->name) + "=" + var->value + "@" + var->file);
	}
	EXPECT_EQ(walked,
		(std::vector<std::string>{"DEVIP=127.0.0.1@x.conf", "HTTP_PORT=8181@", "DEVIP=second@"}));

	/* The account names the line that made a variable. */
	bool named = false;
	// The body of a TEST_F is a method named TestBody, so that function name together with this
	// file shows that the allocation is charged to the caller and not to the configuration code.
	for (const auto &site : tarq::utils::sites()) {
		named |= site.file == __FILE__ && site.function == "TestBody";
	}
	EXPECT_TRUE(named) << tarq::utils::report();

	tarq_category_destroy(category);
	// One destroy has to release the category and all three variables for the count to return to
	// zero.
	EXPECT_EQ(tarq::utils::outstanding(), 0u) << tarq::utils::report();
}

TEST_F(Config, NullArgumentsAreHarmless)
{
	EXPECT_EQ(tarq_variable_find(nullptr, "a"), nullptr);
	EXPECT_STREQ(tarq_category_get_name(nullptr), "");
	EXPECT_EQ(tarq_category_first(nullptr), nullptr);
	EXPECT_EQ(tarq_variable_new(nullptr, "v", "f"), nullptr);
	// A null name yields no variable, but a null value is accepted and becomes an empty text.
	tarq_variable *empty = tarq_variable_new("name", nullptr, nullptr);
	ASSERT_NE(empty, nullptr);
	EXPECT_STREQ(empty->value, "");
	tarq_variable_append(nullptr, empty); /* freed, not lost */
	tarq_category_destroy(nullptr);
	EXPECT_EQ(tarq_get_device_config_attr(nullptr, "a"), nullptr);
	EXPECT_EQ(tarq_get_device_config_attr("1", nullptr), nullptr);
}

TEST_F(Config, LoadsEverySectionAndAppliesTheDebugOptions)
{
	const std::string long_value(5000, 'k');
	/* One line of the file per line. */
	/* clang-format off */
	const std::string path = write(
		"; comment\n"
		"[general]\n"
		"module_dir = build/modules\n"
		"modules = zentrop.so, pelcane.so\n"
		"  extra.so\n"
		"var_dir = " + dir_ + "/var\n"
		"log_file = /tmp/x.log\n"
		"\n"
		"[debug]\n"
		"level = 3\n"
		"per_module = yes\n"
		"devices = On\n"
		"[debug_modules]\n"
		"zentrop = 8\n"
		"tracking.cc = 20\n"
		"[grpc]\n"
		"ca_file = /pki/ca.pem\n"
		"target_name_override = onyx.test\n"
		"[device:0000001f]\n"
		"interface = Sintela\n"
		"DEVIP = 127.0.0.1\n"
		"CREDENTIALS = " + long_value + "\n"
		"[device:00000020]\n"
		"interface = Sintela\n"
		"ASSOCIATED_DEVICES = [\"camera-1\"]\n");
	/* clang-format on */
	std::string error;
	// An assertion, since everything below reads what this load stored; the load's own error text
	// is shown if it fails.
	ASSERT_TRUE(tarq::config::load(path, &error)) << error;

	EXPECT_EQ(tarq::config::module_dir(), "build/modules");
	// The indented "extra.so" line continues the value of modules, so the comma list and the
	// continuation end up as one list of three, in file order.
	EXPECT_EQ(tarq::config::modules(),
		(std::vector<std::string>{"zentrop.so", "pelcane.so", "extra.so"}));
	EXPECT_EQ(tarq::config::var_dir(), dir_ + "/var");
	EXPECT_STREQ(tarq_config_TARQ_VAR_DIR, (dir_ + "/var").c_str());
	EXPECT_EQ(tarq::config::log_file(), "/tmp/x.log");
	EXPECT_EQ(tarq::config::grpc_ca_file(), "/pki/ca.pem");
	EXPECT_EQ(tarq::config::grpc_target_name_override(), "onyx.test");
	EXPECT_EQ(option_debug, 3);
	EXPECT_TRUE(tarq_opt_test(TARQ_OPT_FLAG_DEBUG_MODULE));
	EXPECT_TRUE(tarq_opt_test(TARQ_OPT_FLAG_DEBUG_DEVICES));
	EXPECT_EQ(tarq_debug_get_by_module("zentrop"), 8);
	// The entry is "tracking.cc" but the lookup passes a path with directories, so a level set for
	// a file name applies wherever that file lies.
	EXPECT_EQ(tarq_debug_get_by_module("modules/sensors/sintela/tracking.cc"), 20);

	const auto devices = tarq::config::devices();
	ASSERT_EQ(devices.size(), 2u);
	EXPECT_EQ(devices[0].objid, "0000001f");
	EXPECT_EQ(devices[0].interface, "Sintela");
	// The objid is the part after the colon, while the category keeps the full section name.
	EXPECT_STREQ(tarq_category_get_name(devices[0].category), "device:0000001f");
	EXPECT_STREQ(tarq_variable_find(devices[0].category, "CREDENTIALS"), long_value.c_str())
		<< "a long line is read whole";
	// interface is the section's first key and stays in the category as an ordinary variable,
	// which puts DEVIP second.
	const tarq_variable *devip = tarq_category_first(devices[0].category)->next;
	EXPECT_STREQ(devip->name, "DEVIP");
	EXPECT_EQ(devip->file, path);
	EXPECT_EQ(devip->lineno, 21);
	EXPECT_EQ(devices[1].objid, "00000020");

	// The caller owns the returned string and must release it with tarq_free.
	char *attr = tarq_get_device_config_attr("00000020", "ASSOCIATED_DEVICES");
	ASSERT_NE(attr, nullptr);
	EXPECT_STREQ(attr, "[\"camera-1\"]");
	tarq_free(attr);
	// DEVIP is set for 0000001f alone; a lookup does not fall back to another device's value.
	EXPECT_EQ(tarq_get_device_config_attr("00000020", "DEVIP"), nullptr);
	EXPECT_EQ(tarq_get_device_config_attr("00000021", "interface"), nullptr);
}

TEST_F(Config, TheSampleConfigurationLoads)
{
	std::string error;
	ASSERT_TRUE(tarq::config::load(TARQ_SOURCE_DIR "/etc/tarq.conf", &error)) << error;
	EXPECT_FALSE(tarq::config::modules().empty());
}

TEST_F(Config, DefaultsWhenKeysAreAbsent)
{
	std::string error;
	// A section without keys is valid, so this load succeeds and leaves the defaults in place.
	ASSERT_TRUE(tarq::config::load(write("[general]\n"), &error)) << error;
	EXPECT_EQ(tarq::config::module_dir(), ".");
	EXPECT_TRUE(tarq::config::modules().empty());
	EXPECT_EQ(tarq::config::var_dir(), "var");
	EXPECT_EQ(tarq::config::log_file(), "");
	EXPECT_EQ(option_debug, 0);
	EXPECT_FALSE(tarq_opt_test(TARQ_OPT_FLAG_DEBUG_MODULE));
	EXPECT_TRUE(tarq::config::devices().empty());
}

TEST_F(Config, ErrorsNameTheFileAndLine)
{
	static const struct {
		const char *name;
		const char *text;
		const char *error; /* after "<path>:" */
	} cases[] = {
		{"unknown section", "[general]\n[genral]\nmodules = a.so\n", "3: unknown section [genral]"},
		{"unknown key", "[general]\nmodule = a.so\n", "2: unknown key 'module' in [general]"},
		{"key outside a section", "modules = a.so\n", "1: 'modules' is outside any section"},
		{"level not a number", "[debug]\nlevel = high\n",
			"2: [debug] level 'high' is not an integer"},
		{"level with junk", "[debug]\nlevel = 8x\n", "2: [debug] level '8x' is not an integer"},
		{"not a yes or no", "[debug]\n\nper_module = maybe\n",
			"3: [debug] per_module 'maybe' is not yes or no"},
		{"module level", "[debug_modules]\nzentrop = lots\n",
			"2: [debug_modules] 'zentrop' level 'lots'"},
		{"grpc key", "[grpc]\nca = x\n", "2: unknown key 'ca' in [grpc]"},
		{"no '='", "[general]\nmodules a.so\n", "2: cannot parse this line"},
		{"unclosed section", "[general\n", "1: cannot parse this line"},
		{"device without interface", "[device:1f]\nDEVIP = 1.2.3.4\nHTTP_PORT = 1\n",
			"2: [device:1f] has no interface"},
		{"device without object id", "[device:]\ninterface = Sintela\n",
			"2: [device:] names no object id"},
		{"first error wins", "[debug]\nlevel = x\n[nope]\na = b\n", "2: [debug] level 'x'"},
		{"a key twice", "[general]\nmodules = a.so\n; again\nmodules = b.so\n",
			"4: 'modules' is given twice in [general], on lines 2 and 4"},
		{"an attribute twice in one device",
			"[device:1f]\ninterface = Sintela\nCREDENTIALS = {}\nDEVIP = x\nCREDENTIALS = {}\n",
			"5: 'CREDENTIALS' is given twice in [device:1f], on lines 3 and 5"},
		{"a key twice in a section given twice",
			"[grpc]\nca_file = a\n[general]\nmodules = a.so\n[grpc]\nca_file = b\n",
			"6: 'ca_file' is given twice in [grpc], on lines 2 and 6"},
		{"an indented line continues a key", "[general]\nvar_dir = /a\n  /b\n",
			"3: the line is indented, so it would continue 'var_dir' of line 2; only [general] modules takes continuation lines"},
		{"a short value is quoted", "[debug]\nlevel = 12345678901234567890123456789012\n",
			"2: [debug] level '12345678901234567890123456789012' is not an integer"},
		{"a long value is not", "[debug]\nlevel = 123456789012345678901234567890123\n",
			"2: [debug] level (33 characters, not shown) is not an integer"},
		{"a long key is not", "[general]\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSj==\n",
			"2: unknown key (40 characters, not shown) in [general]"},
	};
	// A good file is loaded first, so that the loop can tell a failed load that keeps the old
	// configuration from one that clears or half replaces it.
	std::string error;
	ASSERT_TRUE(
		tarq::config::load(write("[general]\nmodules = kept.so\n[device:1]\ninterface = Sintela\n",
					   "good.conf"),
			&error))
		<< error;
	for (const auto &c : cases) {
		const std::string path = write(c.text);
		error.clear();
		EXPECT_FALSE(tarq::config::load(path, &error)) << c.name;
		// rfind from position 0 tests for a prefix, so a case may give just the start of the
		// message.
		EXPECT_EQ(error.rfind(path + ":" + c.error, 0), 0u) << c.name << ": " << error;
		EXPECT_EQ(tarq::config::modules(), std::vector<std::string>{"kept.so"})
			<< c.name << ": a bad file changes nothing";
		EXPECT_EQ(tarq::config::devices().size(), 1u) << c.name;
	}
	// A file that cannot be opened has no line to name, so the message has another form. What
	// follows the colon is left unchecked.
	EXPECT_FALSE(tarq::config::load(dir_ + "/absent.conf", &error));
	EXPECT_EQ(error.rfind("cannot open " + dir_ + "/absent.conf: ", 0), 0u) << error;
}

/* An indented key line under [debug] level continues that value: the error must not show the key it holds. */
TEST_F(Config, ErrorsDoNotShowAContinuedSecret)
{
	const std::string secret = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7";
	const std::string path =
		write("[debug]\nlevel = 1\n  CREDENTIALS = {\"privatekey\": \"" + secret + "\"}\n");
	std::string error;
	EXPECT_FALSE(tarq::config::load(path, &error));
	EXPECT_EQ(error.rfind(path + ":3: the line is indented, so it would continue 'level' of line 2", 0),
		0u)
		<< error;
	// Searching for the first 8 characters also catches a message that shows a shortened piece of
	// the key.
	EXPECT_EQ(error.find(secret.substr(0, 8)), std::string::npos) << error;
}

/* inih reads a line of at most ini_max_line - 1 characters; a longer one is refused with its number. */
TEST_F(Config, ALineLongerThanTheLimitIsRefused)
{
	// This is 1048575 characters, counting the key. "DEVIP = " takes 8, so a value of 1048567
	// still loads and one of 1048568 is refused.
	const size_t limit = (1u << 20) - 1;
	static const struct {
		const char *name;
		size_t length; /* of the value, after "DEVIP = " */
		bool loads;
	} cases[] = {
		{"a line at the limit", limit - strlen("DEVIP = "), true},
		{"one character more", limit - strlen("DEVIP = ") + 1, false},
		{"twice the limit", 2 * limit, false},
	};
	for (const auto &c : cases) {
		const std::string value(c.length, 'v');
		const std::string path = write(
			"; device\n[device:1f]\ninterface = Sintela\nDEVIP = " + value + "\nHTTP_PORT = 1\n");
		std::string error;
		// The error is cut to 200 characters so that a message repeating the huge line could not
		// flood the test output.
		ASSERT_EQ(tarq::config::load(path, &error), c.loads)
			<< c.name << ": " << error.substr(0, 200);
		if (c.loads) {
			char *devip = tarq_get_device_config_attr("1f", "DEVIP");
			// A missing attribute counts as length 0, which fails the comparison instead of
			// passing null to strlen.
			EXPECT_EQ(devip ? strlen(devip) : 0, c.length) << c.name;
			tarq_free(devip);
			char *port = tarq_get_device_config_attr("1f", "HTTP_PORT");
			EXPECT_STREQ(port, "1") << c.name << ": the next line is read as itself";
			tarq_free(port);
		} else {
			// The whole message is compared, so it cannot contain any of the line's text. The long
			// line keeps its number 4 however many pieces it would take to read.
			EXPECT_EQ(error,
				path + ":4: the line is longer than " + std::to_string(limit) + " characters")
				<< c.name;
		}
	}
}

TEST_F(Config, DeviceStoreTakesCategories)
{
	tarq_category *category = tarq_category_new("probe", "", 0);
	tarq_variable_append(category, tarq_variable_new("DEVIP", "10.0.0.1", ""));
	// On success the store owns the category; the pointer stays usable here until the device is
	// removed.
	ASSERT_TRUE(tarq::config::add_device("0000002a", "Sintela", category));
	char *devip = tarq_get_device_config_attr("0000002a", "DEVIP");
	EXPECT_STREQ(devip, "10.0.0.1");
	tarq_free(devip);

	// A refusal destroys the category as well, so callers must not use or free it after
	// add_device, whatever the result.
	EXPECT_FALSE(tarq::config::add_device("0000002a", "Sintela", tarq_category_new("dup", "", 0)))
		<< "a taken objid is refused, its category destroyed";
	EXPECT_FALSE(tarq::config::add_device("", "Sintela", tarq_category_new("none", "", 0)));
	ASSERT_EQ(tarq::config::devices().size(), 1u);
	// The same pointer comes back: the store keeps the category itself and makes no copy.
	EXPECT_EQ(tarq::config::devices()[0].category, category);

	EXPECT_TRUE(tarq::config::remove_device("0000002a"));
	EXPECT_FALSE(tarq::config::remove_device("0000002a"));
	EXPECT_EQ(tarq_get_device_config_attr("0000002a", "DEVIP"), nullptr);
	// Removing the device destroyed its category, and the two refused ones are gone too, so
	// nothing remains allocated.
	EXPECT_EQ(tarq::utils::outstanding(), 0u) << tarq::utils::report();
}

TEST_F(Config, ResetUndoesEverySetter)
{
	// Keeps the pointer from before the change. Setting the directory points the variable at a new
	// text, and code still holding the old pointer must be able to read it.
	const char *before = tarq_config_TARQ_VAR_DIR;
	tarq::config::set_var_dir(dir_);
	EXPECT_STREQ(tarq_config_TARQ_VAR_DIR, dir_.c_str());
	EXPECT_STREQ(before, "var") << "an earlier text stays valid";
	tarq::config::set_grpc_ca_file("/ca.pem");
	tarq::config::set_grpc_target_name_override("name");
	EXPECT_EQ(tarq::config::grpc_ca_file(), "/ca.pem");
	EXPECT_EQ(tarq::config::grpc_target_name_override(), "name");
	tarq::config::add_device("1", "Sintela", tarq_category_new("device:1", "", 0));

	tarq::config::reset();
	EXPECT_STREQ(tarq_config_TARQ_VAR_DIR, "var");
	EXPECT_EQ(tarq::config::grpc_ca_file(), "");
	EXPECT_TRUE(tarq::config::devices().empty());
}

} // namespace
