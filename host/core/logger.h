/*
 * Logging, the host's side: where lines go, and a capture of lines for tests.
 *
 * Every function here is safe on any thread. A line is written with one
 * write(2) under the logger's lock, so lines of different threads never mix.
 */
#ifndef TARQ_HOST_LOGGER_H
#define TARQ_HOST_LOGGER_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/core/observers.h"
#include "tarq/logger.h"

namespace tarq::log {

/* One line as tarq_log or __tarq_verbose made it; verbose lines have level -1. */
struct Line {
	int level = 0;
	std::string file;
	int line = 0;
	std::string function;
	std::string message; /* without the trailing newline; control characters escaped as in the file */
};

/* The name written for a level: "DEBUG", "NOTICE", "WARNING", "ERROR", "VERBOSE" or "LOG<n>". */
std::string level_name(int level);

/*
 * Sends lines to the file at path (appended; created mode 0640 when missing,
 * never opened through a symbolic link) or, with an empty path, to stderr. False, with *error saying why, when the file
 * cannot be opened; the previous destination is then kept.
 */
bool set_file(const std::string &path, std::string *error = nullptr);

/* While a Capture lives, every line written is also kept in it, in order. */
class Capture {
public:
	Capture();
	~Capture();
	Capture(const Capture &) = delete;
	Capture &operator=(const Capture &) = delete;

	std::vector<Line> lines() const;
	/* True when some kept message contains text. */
	bool contains(std::string_view text) const;
	/* The number of kept messages that contain text. */
	size_t count(std::string_view text) const;
	/* Waits at most timeout for a message containing text (lines from other threads). */
	bool wait_for(std::string_view text, std::chrono::milliseconds timeout) const;
	void clear();

	/* Called by the logger for every line. */
	void keep(const Line &line);

private:
	mutable std::mutex mutex_;
	mutable std::condition_variable changed_;
	std::vector<Line> lines_;
	detail::Observers<Capture>::Registration registration_; /* last: goes first */
};

} // namespace tarq::log

#endif /* TARQ_HOST_LOGGER_H */
