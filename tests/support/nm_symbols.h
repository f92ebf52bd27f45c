/*
 * The symbols of a binary as nm lists them, for the tests of what a library
 * or program exports and takes from others. Needs TARQ_NM, the path of nm
 * (the CMake build gives it as CMAKE_NM). Any thread; runs nm once a call.
 */
#ifndef TARQ_TESTS_NM_SYMBOLS_H
#define TARQ_TESTS_NM_SYMBOLS_H

#include <cxxabi.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace tarq::test {

struct NmQuery {
	bool dynamic = false;   /* the dynamic symbol table (-D) in place of the full one */
	bool undefined = false; /* the symbols taken from others in place of the ones defined */
	bool extern_only = false;
	bool locals = false;   /* local ones too (nm's lower-case types; weak references among them) */
	bool demangle = false; /* C++ names as written in the source */
};

/*
 * The names nm lists for path, without version suffixes ("@GLIBC_2.2.5"),
 * archive member headers or AddressSanitizer's marks of exported data.
 * Empty when nm cannot be run or reads nothing.
 */
inline std::set<std::string> nm_symbols(const std::string &path, const NmQuery &query = {})
{
	std::string command = std::string(TARQ_NM) + " --format=posix";
	command += query.dynamic ? " -D" : "";
	command += query.undefined ? " --undefined-only" : " --defined-only";
	command += query.extern_only ? " --extern-only" : "";
	command += " " + path + " 2>/dev/null";
	std::set<std::string> names;
	std::unique_ptr<FILE, int (*)(FILE *)> nm(popen(command.c_str(), "r"), pclose);
	if (!nm) {
		return names;
	}
	char line[4096];
	while (fgets(line, sizeof line, nm.get()) != nullptr) {
		std::istringstream fields(line);
		std::string name, type;
		fields >> name >> type;
		if (name.empty() || type.empty() || name.back() == ':' || name.rfind("__odr_asan", 0) == 0 ||
			(!query.locals && std::islower(static_cast<unsigned char>(type[0])))) {
			continue;
		}
		name = name.substr(0, name.find('@'));
		if (query.demangle) {
			int status = 0;
			std::unique_ptr<char, void (*)(void *)> plain(abi::__cxa_demangle(name.c_str(),
									      nullptr, nullptr, &status),
				std::free);
			if (status == 0 && plain) {
				name = plain.get();
			}
		}
		names.insert(name);
	}
	return names;
}

} // namespace tarq::test

#endif /* TARQ_TESTS_NM_SYMBOLS_H */
