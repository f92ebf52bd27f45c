/*
 * Shared by every libFuzzer target: how a finding is reported, the leak
 * check that ends every input, and a memory file that holds an input as a
 * file with a path.
 *
 * Threads: libFuzzer's one thread.
 */
#ifndef TARQ_FUZZ_CHECK_H
#define TARQ_FUZZ_CHECK_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/core/obj2.h"
#include "host/core/utils.h"

namespace fuzz {

/* A finding: says what, then aborts, which libFuzzer reports with the input. */
[[noreturn]] inline void fail(const std::string &what)
{
	std::fprintf(stderr, "fuzz: %s\n", what.c_str());
	std::abort();
}

/* Every host object and tracked block made during one input is gone at its end. */
class LeakCheck {
public:
	LeakCheck() : blocks_(tarq::utils::outstanding()), objects_(tarq::obj2::live()) {}
	~LeakCheck()
	{
		if (tarq::utils::outstanding() != blocks_ || tarq::obj2::live() != objects_)
			fail("left behind by this input:\n" + tarq::utils::report() + tarq::obj2::report());
	}
	LeakCheck(const LeakCheck &) = delete;
	LeakCheck &operator=(const LeakCheck &) = delete;

private:
	size_t blocks_;
	size_t objects_;
};

/* A memory file holding the input; its path lasts as long as it does. */
class MemoryFile {
public:
	MemoryFile(const uint8_t *data, size_t size) : fd_(memfd_create("tarq-fuzz.conf", MFD_CLOEXEC))
	{
		for (size_t done = 0; fd_ >= 0 && done < size;) {
			const ssize_t n = write(fd_, data + done, size - done);
			if (n <= 0)
				fuzz::fail("cannot write the memory file");
			done += static_cast<size_t>(n);
		}
	}
	~MemoryFile()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	MemoryFile(const MemoryFile &) = delete;
	MemoryFile &operator=(const MemoryFile &) = delete;

	std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }
	bool ok() const { return fd_ >= 0; }

private:
	int fd_;
};

} // namespace fuzz

#endif /* TARQ_FUZZ_CHECK_H */
