/*
 * What the host exports to the modules it loads: the functions and variables
 * that include/tarq declares and the host defines, nanopb's functions, and
 * nothing of its internals. libtarqhost.so exports exactly that set; a program
 * that links the host's objects (tarq-host, this test) exports all of it and
 * no symbol of the host's own code beyond it. An optional function (a header
 * names it in a text for tarq_optional_api_use) is never linked by name.
 *
 * The API is read from the headers as they are, so a header added later is
 * checked too; nanopb's functions are read from the archive the host carries.
 * The test doubles of host/testing are linked by test programs only: the
 * shipped library and program carry none of their code.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/nm_symbols.h"

namespace {

using tarq::test::nm_symbols;

/* The header's text without comments and preprocessor lines. */
std::string declarations_of(const std::filesystem::path &header)
{
	std::ifstream in(header);
	std::stringstream raw;
	raw << in.rdbuf();
	std::string text = std::regex_replace(raw.str(), std::regex(R"(/\*[\s\S]*?\*/|//[^\n]*)"), " ");
	text = std::regex_replace(text, std::regex(R"((^|\n)[ \t]*#([^\n]*\\\n)*[^\n]*)"), "\n");
	return text;
}

/*
 * The names of the functions and variables that include/tarq declares: a host
 * name followed by '(' outside a typedef and not the return type of a function
 * pointer ("struct tarq_x (*field)(void)"), or the name an extern declaration ends with.
 */
std::set<std::string> declared_api()
{
	static const std::regex function(R"(\b((?:__?)?(?:tarq|ao2)_\w+|option_\w+)\s*\((\s*\*)?)");
	static const std::regex variable(R"(\bextern\s+[^;(){}]*?\b(\w+)\s*;)");
	static const std::regex typedef_word(R"(\btypedef\b)");
	std::set<std::string> names;
	for (const auto &entry :
		std::filesystem::directory_iterator(std::string(TARQ_SOURCE_DIR) + "/include/tarq")) {
		if (entry.path().extension() != ".h") {
			continue;
		}
		const std::string text = declarations_of(entry.path());
		for (std::sregex_iterator it(text.begin(), text.end(), function), end; it != end; ++it) {
			const size_t at = it->position(0);
			const size_t last = text.find_last_of(";{}", at);
			const size_t begin = last == std::string::npos ? 0 : last + 1;
			const bool type = (*it)[2].matched ||
				std::regex_search(text.substr(begin, at - begin), typedef_word);
			if (!type) {
				names.insert((*it)[1]);
			}
		}
		for (std::sregex_iterator it(text.begin(), text.end(), variable), end; it != end; ++it) {
			names.insert((*it)[1]);
		}
	}
	return names;
}

/* The functions a header names in a #define'd text: optional ones, looked up at run time. */
std::set<std::string> optional_functions()
{
	static const std::regex named(R"re(#[ \t]*define[ \t]+\w+[ \t]+"(\w+)")re");
	std::set<std::string> names;
	for (const auto &entry :
		std::filesystem::directory_iterator(std::string(TARQ_SOURCE_DIR) + "/include/tarq")) {
		std::ifstream in(entry.path());
		std::stringstream text;
		text << in.rdbuf();
		const std::string header = text.str();
		for (std::sregex_iterator it(header.begin(), header.end(), named), end; it != end; ++it) {
			names.insert((*it)[1]);
		}
	}
	return names;
}

std::set<std::string> nanopb_functions()
{
	return nm_symbols(NANOPB_STATIC, {.extern_only = true});
}

std::string joined(const std::set<std::string> &names)
{
	std::string text;
	for (const auto &name : names) {
		text += " " + name;
	}
	return text;
}

std::set<std::string> minus(const std::set<std::string> &a, const std::set<std::string> &b)
{
	std::set<std::string> rest;
	for (const auto &name : a) {
		if (b.count(name) == 0) {
			rest.insert(name);
		}
	}
	return rest;
}

std::set<std::string> both(const std::set<std::string> &a, const std::set<std::string> &b)
{
	return minus(a, minus(a, b));
}

bool host_name(const std::string &name)
{
	for (const char *prefix : {"tarq_", "__tarq_", "_tarq_", "__ao2_", "ao2_", "pb_", "option_"}) {
		if (name.rfind(prefix, 0) == 0) {
			return true;
		}
	}
	/* anything of namespace tarq, its vtables, typeinfo and statics included */
	return name.rfind("_Z", 0) == 0 && name.find("4tarq") != std::string::npos;
}

TEST(HostExports, TheHeadersAndNanopbAreRead)
{
	const std::set<std::string> api = declared_api();
	for (const char *name : {"tarq_log", "__tarq_calloc", "_tarq_variable_new", "__ao2_alloc",
		     "tarq_config_TARQ_VAR_DIR", "option_debug", "tarq_options"}) {
		EXPECT_EQ(api.count(name), 1u) << name << " is among the declared names";
	}
	for (const char *not_api : {"tarq_category", "tarq_variable", "tarq_calloc", "tarq_strdup"}) {
		EXPECT_EQ(api.count(not_api), 0u) << not_api << " is a type or a macro, not a symbol";
	}
	const std::set<std::string> nanopb = nanopb_functions();
	for (const char *name : {"pb_decode", "pb_encode", "pb_istream_from_buffer", "pb_ostream_from_buffer",
		     "pb_default_field_callback"}) {
		EXPECT_EQ(nanopb.count(name), 1u) << name << " is among nanopb's functions";
	}
}

TEST(HostExports, EachHostBinaryExportsTheApiAndNoInternals)
{
	const std::string library = std::string(TARQ_BUILD_DIR) + "/host/libtarqhost.so";
	const std::set<std::string> optional = optional_functions();
	/* declared and defined, whatever the binding the link gave it */
	std::set<std::string> expected =
		minus(both(declared_api(), nm_symbols(library, {.locals = true})), optional);
	for (const auto &name : nanopb_functions()) {
		expected.insert(name);
	}
	ASSERT_EQ(expected.count("tarq_log"), 1u) << "nm read the library's symbol table";

	static const struct {
		const char *name;
		std::string path;
		bool exactly; /* a program also exports what its libraries reference, e.g. stderr */
	} binaries[] = {
		{"libtarqhost.so", library, true},
		{"tarq-host", std::string(TARQ_BUILD_DIR) + "/host/tarq-host", false},
		{"a test program", std::filesystem::read_symlink("/proc/self/exe").string(), false},
	};
	for (const auto &binary : binaries) {
		const std::set<std::string> exported = nm_symbols(binary.path, {.dynamic = true});
		ASSERT_FALSE(exported.empty()) << binary.name << ": nm read nothing from " << binary.path;
		EXPECT_EQ(joined(minus(expected, exported)), "") << binary.name << " does not export these";
		std::set<std::string> extra = minus(exported, expected);
		if (!binary.exactly) {
			std::erase_if(extra, [](const std::string &name) { return !host_name(name); });
		}
		EXPECT_EQ(joined(extra), "") << binary.name << " exports these beyond the API";
		EXPECT_EQ(joined(both(exported, optional)), "")
			<< binary.name << " links optional functions by name";
	}
}

/* The names among symbols that belong to what, e.g. "tarq::grpc::ScriptedTransport::...". */
std::set<std::string> named(const std::set<std::string> &symbols, const std::string &what)
{
	std::set<std::string> found;
	for (const auto &name : symbols) {
		if (name.find(what) != std::string::npos) {
			found.insert(name);
		}
	}
	return found;
}

TEST(HostExports, OnlyTestProgramsCarryTheTestDoubles)
{
	static const char *const doubles[] = {
		"tarq::grpc::ScriptedTransport",
		"tarq::video::ScriptedDecoders",
		"tarq::auditlog::Capture",
	};
	/* The check can see them: they are in the doubles' own library. */
	const std::set<std::string> testing =
		nm_symbols(TARQ_TESTING_ARCHIVE, {.locals = true, .demangle = true});
	for (const char *what : doubles) {
		ASSERT_FALSE(named(testing, what).empty())
			<< "nm finds " << what << " in the test doubles' library";
	}
	static const struct {
		const char *name;
		std::string path;
	} shipped[] = {
		{"libtarqhost.so", std::string(TARQ_BUILD_DIR) + "/host/libtarqhost.so"},
		{"tarq-host", std::string(TARQ_BUILD_DIR) + "/host/tarq-host"},
	};
	for (const auto &binary : shipped) {
		const std::set<std::string> symbols =
			nm_symbols(binary.path, {.locals = true, .demangle = true});
		ASSERT_EQ(named(symbols, "tarq::video::rate_name").size(), 1u)
			<< "nm read " << binary.name << "'s symbol table";
		for (const char *what : doubles) {
			EXPECT_EQ(joined(named(symbols, what)), "") << binary.name << " carries " << what;
		}
	}
}

} // namespace
