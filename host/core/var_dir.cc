/*
 * The var dir's checks, its lock and the host's way of opening files in it.
 *
 * A directory is trusted when no other user can change what its names refer
 * to: the var dir itself must be the host user's and writable by nobody else;
 * a directory above it may be root's too, and may be writable by others when
 * it is sticky, since others then cannot rename or remove the host's entry.
 * Both the path as configured and the path it resolves to are walked, so a
 * symbolic link on the way cannot lead around the checks.
 *
 * Main thread at start-up, except open_file (any thread).
 */
#include "host/core/var_dir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace tarq::var_dir {
namespace {

const char kLockName[] = "tarq-host.lock";

/* "uid 65534 (nobody)" */
std::string user_text(uid_t uid)
{
	std::string text = "uid " + std::to_string(uid);
	passwd entry{};
	passwd *found = nullptr;
	char buffer[1024];
	if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
		text += std::string(" (") + found->pw_name + ")";
	}
	return text;
}

std::string mode_text(mode_t mode)
{
	char text[8];
	snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
	return text;
}

/* "/", "/a", "/a/b" for "/a/b": every prefix of an absolute, normal path. */
std::vector<std::string> prefixes(const std::filesystem::path &path)
{
	std::vector<std::string> list;
	std::filesystem::path prefix;
	for (const auto &part : path) {
		prefix /= part;
		list.push_back(prefix.string());
	}
	return list;
}

/* The directories above dir, where dir's name is looked up, and the symbolic links on the way. */
bool check_above(const std::filesystem::path &dir, const std::string &configured, std::string *error)
{
	const uid_t self = geteuid();
	const std::vector<std::string> list = prefixes(dir);
	for (size_t i = 0; i < list.size(); ++i) {
		const std::string &path = list[i];
		struct stat link {};
		if (lstat(path.c_str(), &link) != 0) {
			*error = "cannot examine '" + path + "' for var_dir '" + configured +
				"': " + strerror(errno);
			return false;
		}
		if (S_ISLNK(link.st_mode) && link.st_uid != self && link.st_uid != 0) {
			*error = "'" + path + "' on the way to var_dir '" + configured +
				"' is a symbolic link owned by " + user_text(link.st_uid) +
				", neither the host's user nor root: its owner chooses where it leads";
			return false;
		}
		if (i + 1 == list.size()) {
			break; /* the var dir itself: see check() */
		}
		struct stat st {};
		if (stat(path.c_str(), &st) != 0) {
			*error = "cannot examine '" + path + "' for var_dir '" + configured +
				"': " + strerror(errno);
			return false;
		}
		if (st.st_uid != self && st.st_uid != 0) {
			*error = "'" + path + "', above var_dir '" + configured + "', is owned by " +
				user_text(st.st_uid) + ", neither the host's user (" + user_text(self) +
				") nor root: its owner could replace var_dir";
			return false;
		}
		if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
			*error = "'" + path + "', above var_dir '" + configured +
				"', is writable by group or others (mode " + mode_text(st.st_mode) +
				") and not sticky: another user could replace var_dir";
			return false;
		}
	}
	return true;
}

/* Makes the missing directories of path: the last one 0700, those above it 0755. */
bool make(const std::filesystem::path &path, const std::string &configured, std::string *error)
{
	const std::vector<std::string> list = prefixes(path);
	for (size_t i = 0; i < list.size(); ++i) {
		struct stat st {};
		if (lstat(list[i].c_str(), &st) == 0) {
			continue;
		}
		const mode_t mode = i + 1 == list.size() ? 0700 : 0755;
		if (errno != ENOENT || (mkdir(list[i].c_str(), mode) != 0 && errno != EEXIST)) {
			*error = "cannot make var_dir '" + configured + "' ('" + list[i] +
				"'): " + strerror(errno);
			return false;
		}
	}
	return true;
}

} // namespace

bool check(const std::string &dir, std::string *error)
{
	if (dir.empty()) {
		*error = "var_dir is empty";
		return false;
	}
	const std::filesystem::path lexical = std::filesystem::absolute(dir).lexically_normal();
	std::filesystem::path path = lexical;
	if (!path.has_filename() && path.has_parent_path()) {
		path = path.parent_path(); /* "/a/b/" names "/a/b" */
	}
	if (!make(path, dir, error) || !check_above(path, dir, error)) {
		return false;
	}
	char resolved[PATH_MAX];
	if (realpath(path.c_str(), resolved) == nullptr) {
		*error = "cannot resolve var_dir '" + dir + "': " + strerror(errno);
		return false;
	}
	if (path != resolved && !check_above(resolved, dir, error)) {
		return false;
	}

	const uid_t self = geteuid();
	struct stat st {};
	if (stat(resolved, &st) != 0) {
		*error = "cannot examine var_dir '" + dir + "': " + strerror(errno);
		return false;
	}
	if (!S_ISDIR(st.st_mode)) {
		*error = "var_dir '" + dir + "' is not a directory";
		return false;
	}
	if (st.st_uid != self) {
		*error = "var_dir '" + dir + "' is owned by " + user_text(st.st_uid) +
			", not by the host's user (" + user_text(self) +
			"): its owner could plant the files the host then writes";
		return false;
	}
	if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
		*error = "var_dir '" + dir + "' is writable by group or others (mode " +
			mode_text(st.st_mode) + "): another user could plant the files the host then writes";
		return false;
	}
	return true;
}

std::unique_ptr<Lock> Lock::take(const std::string &dir, std::string *error)
{
	const std::string path = dir + "/" + kLockName;
	const int fd = open_file(path, O_RDWR, 0600, error);
	if (fd < 0) {
		return nullptr;
	}
	if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
		const int cause = errno;
		if (cause != EWOULDBLOCK) {
			*error = "cannot lock '" + path + "': " + strerror(cause);
			close(fd);
			return nullptr;
		}
		char text[32] = {};
		const ssize_t n = pread(fd, text, sizeof text - 1, 0);
		close(fd);
		const long pid = n > 0 ? strtol(text, nullptr, 10) : 0;
		*error = "var_dir '" + dir + "' is in use by another host (" +
			(pid > 0 ? "pid " + std::to_string(pid) : std::string("pid not yet written")) +
			", lock " + path + ")";
		return nullptr;
	}
	/* The holder's pid, for the message of the next host that tries. */
	const std::string pid = std::to_string(getpid()) + "\n";
	if (ftruncate(fd, 0) != 0 ||
		pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
		*error = "cannot write '" + path + "': " + strerror(errno);
		close(fd);
		return nullptr;
	}
	return std::unique_ptr<Lock>(new Lock(fd));
}

Lock::~Lock()
{
	close(fd_);
}

int open_file(const std::string &path, int flags, mode_t mode, std::string *error)
{
	const int fd = open(path.c_str(), flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
	if (fd < 0) {
		const int cause = errno;
		*error = "cannot open '" + path + "': " +
			(cause == ELOOP ? std::string("it is a symbolic link, which the host does not follow")
					: strerror(cause));
		return -1;
	}
	struct stat st {};
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		*error = "cannot open '" + path + "': not a regular file";
		close(fd);
		return -1;
	}
	return fd;
}

} // namespace tarq::var_dir
