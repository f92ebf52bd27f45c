/*
 * The module loader, with the fixture modules of tests/fixtures: load and
 * unload order, refused records, optional functions switching between stub
 * and provider, modules that link nothing of the host, and the exit codes of
 * tarq-host --check-modules.
 */
#include "host/core/module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/core/journal.h"
#include "host/core/logger.h"
#include "tests/support/nm_symbols.h"

namespace {

// Loads small shared libraries through the module loader and checks what it reports, what it
// records in the journal and log, and whether the library stays mapped. Tests of the Modules
// fixture work in this process and inspect libraries through extra dlopen handles, which they give
// back at once so that the loader's own handle decides the lifetime. The last test runs the
// tarq-host program on a generated configuration and judges its output and exit status.
std::string fixture(const std::string &name)
{
	return std::string(TARQ_BUILD_DIR) + "/tests/fixtures/" + name + ".so";
}

/* True while the library at path is mapped into the process. */
bool resident(const std::string &path)
{
	// RTLD_NOLOAD yields a handle only for a library that is already present, so the question does
	// not load it. A successful call still raises the library's count, which is why the handle
	// must be closed, or the library would stay mapped and later checks would fail.
	void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
	if (handle != nullptr) {
		dlclose(handle);
	}
	return handle != nullptr;
}

/* What the module at path answers through its optional-function slot. */
int answer_of(const std::string &path)
{
	void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
	if (handle == nullptr) {
		ADD_FAILURE() << path << " is not loaded";
		return -1;
	}
	// dlsym gives an untyped address; the cast must agree with the exported function, which takes
	// nothing and returns an int.
	auto fn = reinterpret_cast<int (*)(void)>(dlsym(handle, "fixture_answer"));
	dlclose(handle); /* the loader still holds the library */
	if (fn == nullptr) {
		ADD_FAILURE() << path << " has no fixture_answer";
		return -1;
	}
	return fn();
}

/* Output and exit status of a shell command. */
std::pair<std::string, int> run(const std::string &command)
{
	std::string output;
	FILE *pipe = popen((command + " 2>&1").c_str(), "r");
	if (pipe == nullptr) {
		return {"popen failed", -1};
	}
	std::array<char, 4096> buffer;
	size_t n;
	// Reading up to the end before pclose keeps a command with much output from blocking on a full
	// pipe.
	while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
		output.append(buffer.data(), n);
	}
	const int status = pclose(pipe);
	// A command ended by a signal has no exit code and is reported as -1.
	return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

class Modules : public testing::Test {
protected:
	// Runs also after a failed ASSERT has left the test early, so modules do not stay loaded for
	// the next one.
	void TearDown() override { tarq::modules::unload_all(); }
};

TEST_F(Modules, LoadInOrderAndUnloadInReverse)
{
	tarq::journal::Recorder journal;
	tarq::log::Capture log;
	std::string error;
	ASSERT_TRUE(tarq::modules::load(fixture("fixture_alpha"), &error)) << error;
	ASSERT_TRUE(tarq::modules::load(fixture("fixture_beta"), &error)) << error;
	EXPECT_EQ(tarq::modules::loaded(), (std::vector<std::string>{"fixture_alpha", "fixture_beta"}));

	tarq::modules::unload_all();
	EXPECT_TRUE(tarq::modules::loaded().empty());
	EXPECT_EQ(journal.calls(),
		(std::vector<std::string>{"module_load:fixture_alpha", "module_load:fixture_beta",
			"module_unload:fixture_beta", "module_unload:fixture_alpha"}));
	std::vector<std::string> module_lines;
	// The log may hold lines from the loader too, so those written by the fixture modules are
	// picked out by their prefix.
	for (const auto &line : log.lines()) {
		if (line.message.rfind("fixture module ", 0) == 0) {
			module_lines.push_back(line.message);
		}
	}
	EXPECT_EQ(module_lines,
		(std::vector<std::string>{"fixture module fixture_alpha loaded",
			"fixture module fixture_beta loaded", "fixture module fixture_beta unloaded",
			"fixture module fixture_alpha unloaded"}));
	// Unloading must also unmap the library; a handle left open would keep it resident.
	EXPECT_FALSE(resident(fixture("fixture_alpha")));
	EXPECT_FALSE(resident(fixture("fixture_beta")));
}

TEST_F(Modules, RefusedModulesAreClosed)
{
	// Each row gives a part of the expected error, and whether the module's own load function gets
	// to run before the refusal.
	static const struct {
		const char *name;
		std::string path;
		const char *error;
		bool load_called;
	} cases[] = {
		{"wrong digest", fixture("fixture_bad_digest"),
			"Module 'fixture_bad_digest' (" TARQ_BUILD_DIR
			"/tests/fixtures/fixture_bad_digest.so) was built with build options digest "
			"'00000000000000000000000000000000'",
			false},
		{"failing load", fixture("fixture_failing"), "Module 'fixture_failing'", true},
		{"no such file", fixture("no_such_module"), "Cannot open module " TARQ_BUILD_DIR, false},
	};
	for (const auto &c : cases) {
		tarq::journal::Recorder journal;
		tarq::log::Capture log;
		std::string error;
		EXPECT_FALSE(tarq::modules::load(c.path, &error)) << c.name;
		EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
		EXPECT_TRUE(log.contains(error)) << c.name << ": the refusal is logged";
		// The fixtures log "fixture module" from their own code. The module whose load fails has
		// therefore spoken, while a wrong digest or a missing file is refused before that point.
		EXPECT_EQ(log.count("fixture module") > 0, c.load_called) << c.name;
		EXPECT_TRUE(tarq::modules::loaded().empty()) << c.name;
		// A refused module leaves no journal entry, not even when its load function ran.
		EXPECT_TRUE(journal.calls().empty()) << c.name;
		EXPECT_FALSE(resident(c.path)) << c.name << ": the library is closed";
	}
}

TEST_F(Modules, SecondLoadOfAModuleIsRefused)
{
	std::string error;
	ASSERT_TRUE(tarq::modules::load(fixture("fixture_alpha"), &error)) << error;
	EXPECT_FALSE(tarq::modules::load(fixture("fixture_alpha"), &error));
	EXPECT_NE(error.find("already loaded"), std::string::npos) << error;
	EXPECT_EQ(tarq::modules::loaded().size(), 1u);
	ASSERT_TRUE(tarq::modules::unload("fixture_alpha", &error)) << error;
	// One unload has to be enough. If the refused second load had kept its handle, the library
	// would still be mapped here.
	EXPECT_FALSE(resident(fixture("fixture_alpha"))) << "the second load kept no extra count";
	// The module is gone by now, so unloading it again reports failure.
	EXPECT_FALSE(tarq::modules::unload("fixture_alpha", &error));
}

TEST_F(Modules, OptionalFunctionFollowsItsProvider)
{
	std::string error;
	ASSERT_TRUE(tarq::modules::load(fixture("fixture_alpha"), &error)) << error;
	// The fixture's stub answers 0 and the provider in fixture_beta answers 42, so the number
	// tells which function is behind the slot.
	EXPECT_EQ(answer_of(fixture("fixture_alpha")), 0) << "the stub while nobody provides it";

	ASSERT_TRUE(tarq::modules::load(fixture("fixture_beta"), &error)) << error;
	EXPECT_EQ(answer_of(fixture("fixture_alpha")), 42) << "an earlier user gets the provider's";
	EXPECT_EQ(answer_of(fixture("fixture_beta")), 42);

	ASSERT_TRUE(tarq::modules::unload("fixture_beta", &error)) << error;
	EXPECT_EQ(answer_of(fixture("fixture_alpha")), 0) << "withdrawn: the stub is back";

	/* A user loaded after the provider gets the provider's function at once. */
	tarq::modules::unload_all();
	ASSERT_TRUE(tarq::modules::load(fixture("fixture_beta"), &error)) << error;
	ASSERT_TRUE(tarq::modules::load(fixture("fixture_alpha"), &error)) << error;
	EXPECT_EQ(answer_of(fixture("fixture_alpha")), 42);
}

TEST_F(Modules, ModulesLinkNothingOfTheHost)
{
	for (const char *name : {"fixture_alpha", "fixture_beta"}) {
		// The dynamic symbols a module defines must not include host functions: a module with its
		// own copy could end up working on separate state.
		const std::set<std::string> defined =
			tarq::test::nm_symbols(fixture(name), {.dynamic = true});
		ASSERT_FALSE(defined.empty()) << "nm read " << name;
		for (const std::string &symbol : defined) {
			for (const char *prefix : {"tarq_", "__tarq_", "__ao2_", "ao2_", "pb_"}) {
				// rfind with position 0 tests only the start of the name, so 0 means that the
				// symbol begins with the prefix.
				EXPECT_NE(symbol.rfind(prefix, 0), 0u) << name << " defines " << symbol;
			}
		}
		const std::set<std::string> undefined =
			tarq::test::nm_symbols(fixture(name), {.dynamic = true, .undefined = true});
		for (const char *symbol :
			{"tarq_module_register", "tarq_optional_api_use", "__ao2_alloc", "__tarq_strdup"}) {
			// An undefined symbol is one the dynamic linker must find elsewhere when the module is
			// loaded.
			EXPECT_EQ(undefined.count(symbol), 1u)
				<< name << " takes " << symbol << " from the host";
		}
	}
}

/* A scratch directory, removed with what it holds. */
class ScratchDir {
public:
	// If no directory can be made the path stays empty, so a user has to check it before building
	// file names from it.
	ScratchDir()
	{
		char pattern[] = "/tmp/tarq-module-test-XXXXXX";
		path_ = mkdtemp(pattern) != nullptr ? pattern : "";
	}
	~ScratchDir()
	{
		std::error_code ignored;
		std::filesystem::remove_all(path_, ignored);
	}
	// Two copies would both remove the same directory.
	ScratchDir(const ScratchDir &) = delete;
	ScratchDir &operator=(const ScratchDir &) = delete;
	const std::string &path() const { return path_; }

private:
	std::string path_;
};

TEST(TarqHost, CheckModulesSaysWhichLoadAndExitsNonZeroOnARefusal)
{
	static const struct {
		const char *name;
		const char *modules;
		int status;
		std::vector<std::string> output;
	} cases[] = {
		{"good modules", "fixture_alpha.so, fixture_beta.so", 0,
			{"ok: fixture_alpha", "ok: fixture_beta"}},
		{"a bad digest among good ones", "fixture_alpha.so fixture_bad_digest.so fixture_beta.so", 1,
			{"ok: fixture_alpha", "refused: Module 'fixture_bad_digest'", "ok: fixture_beta"}},
		{"a missing module", "missing.so", 1, {"refused: Cannot open module", "missing.so"}},
	};
	ScratchDir dir;
	ASSERT_FALSE(dir.path().empty());
	for (const auto &c : cases) {
		const std::string config = dir.path() + "/tarq.conf";
		// Each row overwrites the same file, and the stream is closed before the program starts.
		// The rows separate module names by commas or by spaces alone, and both must be
		// understood.
		std::ofstream(config)
			<< "[general]\nmodule_dir = " TARQ_BUILD_DIR "/tests/fixtures\nmodules = "
			<< c.modules << "\n";
		const auto [output, status] = run(
			std::string(TARQ_BUILD_DIR) + "/host/tarq-host -c " + config + " --check-modules");
		EXPECT_EQ(status, c.status) << c.name << ":\n" << output;
		// Each text is looked for anywhere in the output, so their order is not checked. In the
		// second row fixture_beta must still be reported as good after the refusal before it.
		for (const auto &text : c.output) {
			EXPECT_NE(output.find(text), std::string::npos)
				<< c.name << ": no '" << text << "' in\n"
				<< output;
		}
		// A run that ends with this word in its output has left something unreleased.
		EXPECT_EQ(output.find("outstanding"), std::string::npos) << c.name << ": leftovers\n"
									 << output;
	}

	const auto [output, status] = run(std::string(TARQ_BUILD_DIR) + "/host/tarq-host -c " + dir.path() +
		"/absent.conf --check-modules");
	// An unreadable configuration gives 2, which a caller can tell from the 1 of a refused module.
	EXPECT_EQ(status, 2) << output;
	EXPECT_NE(output.find("absent.conf"), std::string::npos) << output;
}

} // namespace
