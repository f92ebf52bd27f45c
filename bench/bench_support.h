/*
 * Helpers shared by the benchmark programs: a temporary directory that
 * removes itself, starting the audit log in it, the check for leftovers at exit, the detections of a typical response and their ids; the
 * encoder, decoder and hand-built device come from the tests' own helpers.
 *
 * Threads: the benchmark's own thread.
 */
#ifndef TARQ_BENCH_SUPPORT_H
#define TARQ_BENCH_SUPPORT_H

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "host/audit/auditlog.h"
#include "host/core/obj2.h"
#include "host/core/utils.h"
#include "tests/support/zentrop_responses.h"

namespace bench {

/* Waits for a child to end, up to wait_ms, then kills it and waits for it. */
inline void reap(pid_t pid, int wait_ms)
{
	int status;
	for (int i = 0; i < wait_ms / 10 && waitpid(pid, &status, WNOHANG) == 0; i++)
		usleep(10000);
	if (waitpid(pid, &status, WNOHANG) == 0) {
		kill(pid, SIGKILL);
		waitpid(pid, &status, 0);
	}
}

/* A whole file's text; empty when it cannot be read. */
inline std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream text;
	text << in.rdbuf();
	return in ? text.str() : std::string();
}

/* Text as the content of a JSON string (PEM holds no quote or backslash). */
inline std::string json_lines(const std::string &text)
{
	std::string out;
	for (char c : text) {
		if (c == '\n') {
			out += "\\n";
		} else {
			out += c;
		}
	}
	return out;
}

/* A fresh directory under $TMPDIR (or /tmp), removed with everything in it. */
class TempDir {
public:
	TempDir()
	{
		std::string pattern = (std::filesystem::temp_directory_path() / "tarq-bench-XXXXXX").string();
		if (mkdtemp(pattern.data()))
			path_ = pattern;
	}
	~TempDir()
	{
		std::error_code ec;
		if (!path_.empty())
			std::filesystem::remove_all(path_, ec);
	}
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;

	bool ok() const { return !path_.empty(); }
	const std::string &path() const { return path_; }

private:
	std::string path_;
};

/* Starts the audit log on path; false, with the reason on stderr, when it cannot. */
inline bool start_audit_log_at(const std::string &path, const char *program)
{
	std::string error;
	/* The benchmarks push bursts faster than any writer stores them: a queue
	 * that holds a whole burst keeps the figures about the writer, not the
	 * spill file. */
	tarq::auditlog::Options options;
	options.queue_limit = std::size_t{2} << 30;
	if (!tarq::auditlog::start(path, options, &error)) {
		std::fprintf(stderr, "%s: cannot start the audit log: %s\n", program, error.c_str());
		return false;
	}
	return true;
}

/* Starts the audit log on <dir>/audit.db; false, with the reason on stderr, when it cannot. */
inline bool start_audit_log(const TempDir &dir, const char *program, std::string *db_path = nullptr)
{
	const std::string path = dir.path() + "/audit.db";
	if (!dir.ok() || !start_audit_log_at(path, program))
		return false;
	if (db_path)
		*db_path = path;
	return true;
}

/* A program's exit status: 1, with a report on stderr, when host memory or objects are left. */
inline int exit_status(const char *program)
{
	if (tarq::utils::outstanding() || tarq::obj2::live()) {
		std::fprintf(stderr, "%s: left behind:\n%s%s", program, tarq::utils::report().c_str(),
			tarq::obj2::report().c_str());
		return 1;
	}
	return 0;
}

using zentrop_test::Detection;
using zentrop_test::Device;
using zentrop_test::encode_response;
using zentrop_test::feed;

/* A detection of a typical server's response, under the given id. */
inline Detection detection(std::string id)
{
	Detection d;
	d.id = std::move(id);
	d.classification = "vehicle";
	d.seconds = 1714564800;
	d.nanos = 250000000;
	d.start_seconds = d.seconds - 60;
	d.position = {51.501234, -0.124567};
	d.severity = 2;
	return d;
}

/* The id of the n-th distinct target: the length of a typical server id. */
inline std::string track_id(size_t n)
{
	char id[40];
	std::snprintf(id, sizeof id, "onyx-det-%08zu", n);
	return id;
}

} // namespace bench

#endif /* TARQ_BENCH_SUPPORT_H */
