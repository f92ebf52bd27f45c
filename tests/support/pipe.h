/*
 * A pipe whose write end stands in for a terminal or a client's socket: the
 * code under test writes to fd(), and the test reads what it wrote with
 * drain(). Both ends are non-blocking, so drain() returns what is there and
 * never waits. One thread at a time.
 */
#ifndef TARQ_TESTS_PIPE_H
#define TARQ_TESTS_PIPE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tarq::test {

class Pipe {
public:
	Pipe()
	{
		if (pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) {
			ADD_FAILURE() << "no pipe: " << std::strerror(errno);
			fds_[0] = fds_[1] = -1;
		}
	}
	~Pipe()
	{
		close(fds_[0]);
		close(fds_[1]);
	}
	Pipe(const Pipe &) = delete;
	Pipe &operator=(const Pipe &) = delete;

	/* The write end. */
	int fd() const { return fds_[1]; }

	/* Everything written so far and not yet drained. */
	std::string drain()
	{
		std::string text;
		char buf[4096];
		ssize_t n;
		while ((n = read(fds_[0], buf, sizeof buf)) > 0) {
			text.append(buf, static_cast<size_t>(n));
		}
		return text;
	}

private:
	int fds_[2];
};

} // namespace tarq::test

#endif /* TARQ_TESTS_PIPE_H */
