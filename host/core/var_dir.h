/*
 * The variable-data directory (var_dir) as the host trusts it: checked at
 * start, locked for the host's life, and the host's files in it opened
 * without following symbolic links.
 *
 * The host writes its audit database, spill file, console socket and
 * snapshots there, so a directory that another user owns or may write to
 * would let that user choose what the host writes, and where: a symlink
 * planted as audit.db makes a host running as root write the file it names.
 *
 * Called on the main thread at start-up; open_file() is safe on any thread.
 */
#ifndef TARQ_HOST_VAR_DIR_H
#define TARQ_HOST_VAR_DIR_H

#include <sys/types.h>

#include <memory>
#include <string>

namespace tarq::var_dir {

/*
 * Makes dir when it is missing (mode 0700; missing parents 0755), then
 * refuses it unless it is a directory owned by the host's user (the
 * effective uid) and not writable by group or others, and every directory
 * above it, where its name is looked up, is owned by the host's user or root
 * and is not writable by group or others unless it has the sticky bit (as
 * /tmp has). A symbolic link on the way must be owned by the host's user or
 * root. False, with *error saying which directory and why.
 */
bool check(const std::string &dir, std::string *error);

/*
 * An exclusive flock(2) on <dir>/tarq-host.lock, which holds the holder's
 * pid. A second host on the same dir is refused, and the message names the
 * first one's pid. The lock is released when the Lock is destroyed (or the
 * process ends).
 */
class Lock {
public:
	/* Null, with *error, when the lock is held elsewhere or the file cannot be opened. */
	static std::unique_ptr<Lock> take(const std::string &dir, std::string *error);
	~Lock();
	Lock(const Lock &) = delete;
	Lock &operator=(const Lock &) = delete;

private:
	explicit Lock(int fd) : fd_(fd) {}
	int fd_;
};

/*
 * Opens the regular file at path with flags (O_RDONLY, O_WRONLY or O_RDWR,
 * with O_APPEND or O_TRUNC as wanted), creating it with mode when it is
 * missing, never through a symbolic link (O_NOFOLLOW) and close-on-exec. A
 * file that exists keeps its mode. The descriptor, which the caller closes,
 * or -1 with *error saying why.
 */
int open_file(const std::string &path, int flags, mode_t mode, std::string *error);

} // namespace tarq::var_dir

#endif /* TARQ_HOST_VAR_DIR_H */
