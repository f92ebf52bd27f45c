/*
 * The test PKI that the CTest fixture "pki" makes once per run in the build
 * tree (scripts/make-test-pki): the path of one of its files, and the text of
 * a file. A test of it names the fixture, or the files are missing.
 *
 * Threads: any; nothing here is shared.
 */
#ifndef TARQ_TEST_PKI_H
#define TARQ_TEST_PKI_H

#include <fstream>
#include <sstream>
#include <string>

namespace tarq_test {

/* The path of a file of the test PKI, e.g. pki("ca.pem"). */
inline std::string pki(const std::string &file)
{
	return TARQ_BUILD_DIR "/test-pki/" + file;
}

/* The whole text of a file; empty when it cannot be read. */
inline std::string slurp(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

} // namespace tarq_test

#endif /* TARQ_TEST_PKI_H */
