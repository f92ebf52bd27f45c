/*
 * A tmpfs of its own size at a path, for tests of what a full disk does:
 * unmounted and removed on every path. Mounting needs root; without it,
 * mounted() is false and why() says so, for a GTEST_SKIP.
 */
#ifndef TARQ_TESTS_SMALL_DISK_H
#define TARQ_TESTS_SMALL_DISK_H

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tarq::test {

class SmallDisk {
public:
	SmallDisk(const std::string &path, const char *size) : path_(path)
	{
		if (mkdir(path_.c_str(), 0700) != 0) {
			why_ = std::string("cannot make ") + path_ + ": " + std::strerror(errno);
			return;
		}
		if (mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
			    (std::string("size=") + size + ",mode=0700").c_str()) != 0) {
			why_ = std::string("cannot mount a tmpfs (this test needs root): ") +
				std::strerror(errno);
			return;
		}
		mounted_ = true;
	}
	~SmallDisk()
	{
		if (mounted_) {
			umount2(path_.c_str(), MNT_DETACH);
		}
		rmdir(path_.c_str());
	}
	SmallDisk(const SmallDisk &) = delete;
	SmallDisk &operator=(const SmallDisk &) = delete;
	bool mounted() const { return mounted_; }
	const std::string &why() const { return why_; }

private:
	std::string path_;
	std::string why_;
	bool mounted_ = false;
};

} // namespace tarq::test

#endif
