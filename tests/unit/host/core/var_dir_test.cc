/*
 * The var dir: which directories the host refuses and why, its lock, files
 * opened without following links and the modes they are made with; and
 * tarq-host refusing to start on each of those, or beside a running host.
 *
 * The cases of another user's directory chown to nobody and need root (the
 * tests run as root); they are skipped otherwise.
 */
#include "host/core/var_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the host runs
// with the test's environment.
extern char **environ;

namespace {

namespace fs = std::filesystem;

// Falls back to 65534 when the system has no such user. chown takes any number, so the cases work
// without an account behind it.
uid_t nobody()
{
	const passwd *entry = getpwnam("nobody");
	return entry != nullptr ? entry->pw_uid : 65534;
}

/* A scratch directory (mode 0700, the test's own), removed with what it holds. */
class ScratchDir {
public:
	ScratchDir()
	{
		// mkdtemp writes the final name over the X's, so this has to be a writable array. On
		// failure the path stays empty, which the tests that create files must not build on.
		char pattern[] = "/tmp/tarq-var-dir-test-XXXXXX";
		path_ = mkdtemp(pattern) != nullptr ? pattern : "";
	}
	~ScratchDir()
	{
		// The error_code overload keeps a failed removal from throwing out of the destructor.
		// remove_all deletes symbolic links themselves and leaves their targets alone.
		std::error_code ignored;
		fs::remove_all(path_, ignored);
	}
	// A copy's destructor would remove the directory while the other object still uses it.
	ScratchDir(const ScratchDir &) = delete;
	ScratchDir &operator=(const ScratchDir &) = delete;
	const std::string &path() const { return path_; }

private:
	std::string path_;
};

// Permission bits including setuid, setgid and sticky. lstat describes a link itself, not its
// target; a path that cannot be read gives 0, which matches no mode expected here.
mode_t mode_of(const std::string &path)
{
	struct stat st {};
	return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Uses lstat, so a link counts as existing even when its target does not. To learn whether a
// target was made, pass the target's own path.
bool exists(const std::string &path)
{
	struct stat st {};
	return lstat(path.c_str(), &st) == 0;
}

/* Each case prepares <scratch>/... and names the var dir it checks. */
struct CheckCase {
	const char *name;
	bool needs_root;
	// Returns the path to check, which may be a link. It is a std::function because the chown
	// cases capture the other user's uid.
	std::function<std::string(const std::string &scratch)> prepare;
	bool accepted;
	// Every text must appear somewhere in the error; accepted cases leave the list empty.
	std::vector<std::string> message; /* texts the refusal holds */
};

TEST(VarDir, RefusesDirectoriesOthersCouldChange)
{
	const uid_t other = nobody();
	const std::string other_text = "owned by uid " + std::to_string(other);
	const CheckCase cases[] = {
		{"the host's own 0700 directory", false,
			[](const std::string &s) {
				mkdir((s + "/var").c_str(), 0700);
				return s + "/var";
			},
			true, {}},
		{"owned by another user", true,
			[&](const std::string &s) {
				mkdir((s + "/var").c_str(), 0700);
				EXPECT_EQ(chown((s + "/var").c_str(), other, 0), 0);
				return s + "/var";
			},
			false, {"var_dir '", other_text, "not by the host's user"}},
		{"group-writable", false,
			[](const std::string &s) {
				mkdir((s + "/var").c_str(), 0700);
				// mkdir's mode is cut by the umask: with 022, asking for 0770 would give 0750 and
				// the case would test nothing. chmod sets the bits exactly.
				chmod((s + "/var").c_str(), 0770);
				return s + "/var";
			},
			false, {"is writable by group or others (mode 0770)"}},
		{"world-writable", false,
			[](const std::string &s) {
				mkdir((s + "/var").c_str(), 0700);
				chmod((s + "/var").c_str(), 0707);
				return s + "/var";
			},
			false, {"is writable by group or others (mode 0707)"}},
		{"world-writable even when sticky", false,
			[](const std::string &s) {
				mkdir((s + "/var").c_str(), 0700);
				// Sticky stops others from renaming or deleting entries they do not own, but they
				// can still create files in the directory, so it does not excuse the var dir
				// itself.
				chmod((s + "/var").c_str(), 01777);
				return s + "/var";
			},
			false, {"is writable by group or others (mode 1777)"}},
		{"a directory above owned by another user", true,
			[&](const std::string &s) {
				mkdir((s + "/up").c_str(), 0755);
				mkdir((s + "/up/var").c_str(), 0700);
				// The var dir itself is in order here. The owner of the directory above could
				// still rename it away and put another in its place.
				EXPECT_EQ(chown((s + "/up").c_str(), other, 0), 0);
				return s + "/up/var";
			},
			false, {"/up', above var_dir '", other_text, "could replace var_dir"}},
		{"a directory above writable by others", false,
			[](const std::string &s) {
				mkdir((s + "/up").c_str(), 0755);
				mkdir((s + "/up/var").c_str(), 0700);
				chmod((s + "/up").c_str(), 0777);
				return s + "/up/var";
			},
			false, {"/up', above var_dir '", "(mode 0777) and not sticky"}},
		{"a sticky directory above writable by others", false,
			[](const std::string &s) {
				mkdir((s + "/up").c_str(), 0755);
				mkdir((s + "/up/var").c_str(), 0700);
				// The same open mode as in the case before, plus the sticky bit. Others can then
				// no longer rename or remove var, so this one is accepted.
				chmod((s + "/up").c_str(), 01777);
				return s + "/up/var";
			},
			true, {}},
		{"a link owned by another user", true,
			[&](const std::string &s) {
				mkdir((s + "/real").c_str(), 0700);
				EXPECT_EQ(symlink((s + "/real").c_str(), (s + "/var").c_str()), 0);
				// lchown changes the owner of the link; chown would follow it and change the real
				// directory instead, which is another case.
				EXPECT_EQ(lchown((s + "/var").c_str(), other, 0), 0);
				return s + "/var";
			},
			false, {"/var' on the way to var_dir", "is a symbolic link " + other_text}},
		{"the host's own link to its own directory", false,
			[](const std::string &s) {
				mkdir((s + "/real").c_str(), 0700);
				EXPECT_EQ(symlink((s + "/real").c_str(), (s + "/var").c_str()), 0);
				return s + "/var";
			},
			true, {}},
		{"a link to a directory below one others may write to", false,
			[](const std::string &s) {
				mkdir((s + "/open").c_str(), 0777);
				chmod((s + "/open").c_str(), 0777);
				mkdir((s + "/open/real").c_str(), 0700);
				// The link lies in a directory that is in order, so the fault is found only by
				// also checking the directories above the link's target.
				EXPECT_EQ(symlink((s + "/open/real").c_str(), (s + "/var").c_str()), 0);
				return s + "/var";
			},
			false, {"/open', above var_dir '", "not sticky"}},
		{"a file", false,
			[](const std::string &s) {
				std::ofstream(s + "/var") << "x";
				return s + "/var";
			},
			false, {"is not a directory"}},
	};
	for (const auto &c : cases) {
		if (c.needs_root && geteuid() != 0) {
			// Without root the case is recorded as a failure, so the run does not pass as if it
			// had been checked; the remaining cases still run.
			ADD_FAILURE() << c.name << ": needs root to chown to nobody; skipped";
			continue;
		}
		// Made anew in each round, so every case starts from an empty directory and nothing left
		// by the last one affects it.
		ScratchDir scratch;
		ASSERT_FALSE(scratch.path().empty());
		const std::string dir = c.prepare(scratch.path());
		std::string error;
		EXPECT_EQ(tarq::var_dir::check(dir, &error), c.accepted) << c.name << ": " << error;
		if (c.accepted) {
			// is_directory follows links, so this also holds for the accepted case where dir is
			// the host's own link.
			EXPECT_TRUE(fs::is_directory(dir)) << c.name;
		}
		for (const auto &text : c.message) {
			EXPECT_NE(error.find(text), std::string::npos)
				<< c.name << ": no '" << text << "' in: " << error;
		}
	}
}

TEST(VarDir, MakesWhatIsMissingPrivate)
{
	ScratchDir scratch;
	std::string error;
	ASSERT_TRUE(tarq::var_dir::check(scratch.path() + "/a/b/var", &error)) << error;
	EXPECT_EQ(mode_of(scratch.path() + "/a/b/var"), 0700u);
	for (const char *above : {"/a", "/a/b"}) {
		// 0022 masks the write bits of group and others. For the directories in between that is
		// all that is required, while the var dir itself must be exactly 0700.
		EXPECT_EQ(mode_of(scratch.path() + above) & 0022, 0u) << above << " is writable by others";
	}
}

TEST(VarDir, OpensFilesWithoutFollowingLinks)
{
	ScratchDir scratch;
	const std::string target = scratch.path() + "/target";
	const std::string link = scratch.path() + "/audit.db";
	ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
	std::string error;
	// The flags hold no O_CREAT, yet new files are expected further down, so open_file makes a
	// missing file itself. Following this dangling link would therefore create the target, which
	// the check after it rules out.
	EXPECT_EQ(tarq::var_dir::open_file(link, O_RDWR, 0600, &error), -1);
	EXPECT_NE(error.find("audit.db': it is a symbolic link"), std::string::npos) << error;
	EXPECT_FALSE(exists(target)) << "the link's target was made";

	// Clears the link's message so that the next check reads the error of its own call.
	error.clear();
	EXPECT_EQ(tarq::var_dir::open_file(scratch.path(), O_RDONLY, 0600, &error), -1) << "a directory";
	EXPECT_NE(error.find("cannot open '" + scratch.path() + "'"), std::string::npos) << error;

	static const struct {
		const char *name;
		mode_t mode;
	} made[] = {{"new.db", 0600}, {"host.log", 0640}};
	for (const auto &file : made) {
		const std::string path = scratch.path() + "/" + file.name;
		const int fd = tarq::var_dir::open_file(path, O_WRONLY | O_APPEND, file.mode, &error);
		ASSERT_GE(fd, 0) << file.name << ": " << error;
		close(fd);
		EXPECT_EQ(mode_of(path), file.mode) << file.name;
	}
}

TEST(VarDir, ASecondLockIsRefusedWithTheHoldersPid)
{
	ScratchDir scratch;
	std::string error;
	auto first = tarq::var_dir::Lock::take(scratch.path(), &error);
	ASSERT_NE(first, nullptr) << error;
	EXPECT_EQ(mode_of(scratch.path() + "/tarq-host.lock"), 0600u);
	// Both locks are taken in one process, so the lock has to conflict there too. A lock that
	// belongs to the process, such as fcntl's F_SETLK, would be granted a second time.
	auto second = tarq::var_dir::Lock::take(scratch.path(), &error);
	EXPECT_EQ(second, nullptr);
	EXPECT_NE(error.find("is in use by another host (pid " + std::to_string(getpid()) + ","),
		std::string::npos)
		<< error;
	// The first lock must be gone before the next take; destroying the object is what releases it.
	first.reset();
	second = tarq::var_dir::Lock::take(scratch.path(), &error);
	EXPECT_NE(second, nullptr) << "taken once the first is released: " << error;
}

/* tarq-host with an output pipe: its stderr and stdout, read with bounded waits. */
class Host {
public:
	explicit Host(const std::string &config)
	{
		int fds[2];
		// Close-on-exec keeps the pipe's own descriptors out of this host and of hosts started
		// later. The copies made by adddup2 do not carry the flag, so the child keeps just its
		// stdout and stderr.
		if (pipe2(fds, O_CLOEXEC) != 0) {
			return;
		}
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
		posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
		const std::string program = TARQ_BUILD_DIR "/host/tarq-host";
		std::vector<char *> argv = {const_cast<char *>(program.c_str()), const_cast<char *>("-c"),
			const_cast<char *>(config.c_str()), nullptr};
		// posix_spawn returns an error number and may leave the pid undefined on failure. Setting
		// it to -1 keeps the destructor from signalling an unrelated process.
		if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
			pid_ = -1;
		}
		posix_spawn_file_actions_destroy(&actions);
		// The parent must drop its write end: while it is open, read never reports the end of the
		// output and end() would run into its timeout.
		close(fds[1]);
		out_ = fds[0];
	}
	~Host()
	{
		// The check matters because kill with -1 signals every process the user may reach. waitpid
		// after the kill leaves no zombie behind.
		if (pid_ > 0) {
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
		if (out_ >= 0) {
			close(out_);
		}
	}
	Host(const Host &) = delete;
	Host &operator=(const Host &) = delete;

	pid_t pid() const { return pid_; }
	const std::string &output() const { return output_; }

	/* Reads until the output holds text; false when it closes first or timeout passes. */
	bool wait_for(const std::string &text, std::chrono::milliseconds timeout)
	{
		// One deadline for the whole wait, so a host that keeps printing cannot extend it.
		const auto deadline = std::chrono::steady_clock::now() + timeout;
		// Searches everything read so far, so a text split over two reads is found and one that
		// arrived earlier returns at once.
		while (output_.find(text) == std::string::npos) {
			if (read_some(deadline) <= 0) {
				return false;
			}
		}
		return true;
	}

private:
	/* Bytes read, 0 at the end of the output, -1 when deadline passed. */
	ssize_t read_some(std::chrono::steady_clock::time_point deadline)
	{
		const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
			deadline - std::chrono::steady_clock::now());
		pollfd p{out_, POLLIN, 0};
		// Less than a whole millisecond left rounds down to 0 and counts as passed. A poll error
		// is treated as a timeout too. poll also wakes when the writer closes, and read then
		// returns 0.
		if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
			return -1;
		}
		char buffer[4096];
		const ssize_t n = read(out_, buffer, sizeof buffer);
		if (n > 0) {
			output_.append(buffer, static_cast<size_t>(n));
		}
		// A read error counts as the end of the output, so -1 keeps the single meaning of a passed
		// deadline.
		return n < 0 ? 0 : n;
	}

	bool wait_for_end(std::chrono::milliseconds timeout)
	{
		const auto deadline = std::chrono::steady_clock::now() + timeout;
		for (;;) {
			const ssize_t n = read_some(deadline);
			if (n <= 0) {
				// 0 is the end of the output and -1 the deadline. What is read on the way goes
				// into output_, so the full text is there for checks afterwards.
				return n == 0;
			}
		}
	}

public:
	/*
	 * Its exit status once it ends, after signal (0 for none): -1 when its
	 * output has not closed within timeout. A program that closed its output
	 * is exiting, so the wait for its status that follows is short.
	 */
	int end(int signal, std::chrono::milliseconds timeout)
	{
		if (signal != 0) {
			kill(pid_, signal);
		}
		if (!wait_for_end(timeout)) {
			// pid_ is kept here, so the destructor still kills and reaps a host that did not stop
			// in time.
			return -1;
		}
		int status = 0;
		if (waitpid(pid_, &status, 0) != pid_) {
			return -1;
		}
		// Once reaped, the pid may be given to another process; -1 keeps the destructor from
		// killing that one.
		pid_ = -1;
		// As shells do, a death by signal becomes 128 plus its number, so SIGKILL (9) gives 137
		// and a crash cannot be taken for the statuses 1 and 2 of a refusal.
		return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	}

private:
	pid_t pid_ = -1;
	int out_ = -1;
	std::string output_;
};

std::string write_config(const std::string &dir, const std::string &var_dir, const std::string &log_file = "")
{
	const std::string path = dir + "/tarq.conf";
	// The temporary stream closes at the end of this statement, so the file is complete before a
	// host reads it. The empty modules line is why the tests wait for "Running with 0 modules".
	std::ofstream(path) << "[general]\nmodules =\nvar_dir = " << var_dir << "\nlog_file = " << log_file
			    << "\n";
	return path;
}

TEST(TarqHostVarDir, RefusesToStartOnAVarDirItCannotTrust)
{
	const uid_t other = nobody();
	static const struct {
		const char *name;
		bool needs_root;
		// A plain function pointer, so the lambdas cannot capture anything and get the other
		// user's uid as a parameter.
		void (*prepare)(const std::string &var, uid_t other);
		const char *log_file; /* under the scratch dir; empty for stderr */
		// 2 when the var dir or the log file is refused, 1 when the audit log cannot be started.
		int status;
		std::vector<std::string> message;
		const char *untouched; /* a file the host must not have made, under the scratch dir */
	} cases[] = {
		{"owned by another user", true,
			[](const std::string &var, uid_t other) {
				EXPECT_EQ(chown(var.c_str(), other, 0), 0);
			},
			"", 2, {"/var' is owned by uid", "not by the host's user"}, nullptr},
		{"group-writable", false, [](const std::string &var, uid_t) { chmod(var.c_str(), 0770); }, "",
			2, {"/var' is writable by group or others (mode 0770)"}, nullptr},
		{"world-writable", false, [](const std::string &var, uid_t) { chmod(var.c_str(), 0777); }, "",
			2, {"/var' is writable by group or others (mode 0777)"}, nullptr},
		{"audit.db a symbolic link", false,
			[](const std::string &var, uid_t) {
				// The target resolves to planted beside the var dir and does not exist, so a host
				// that followed the link would create it where the test can see it.
				EXPECT_EQ(symlink((var + "/../planted").c_str(), (var + "/audit.db").c_str()),
					0);
			},
			"", 1,
			{"Audit log not started: cannot open '",
				"audit.db': it is a symbolic link, which the host does not follow"},
			"planted"},
		{"the log file a symbolic link", false,
			[](const std::string &var, uid_t) {
				EXPECT_EQ(symlink((var + "/../planted").c_str(),
						  (var + "/../host.log").c_str()),
					0);
			},
			"host.log", 2, {"host.log': it is a symbolic link, which the host does not follow"},
			"planted"},
	};
	for (const auto &c : cases) {
		if (c.needs_root && geteuid() != 0) {
			ADD_FAILURE() << c.name << ": needs root to chown to nobody; skipped";
			continue;
		}
		ScratchDir scratch;
		const std::string var = scratch.path() + "/var";
		// Starts as a var dir the host would accept, so the refusal comes from what prepare
		// changes.
		ASSERT_EQ(mkdir(var.c_str(), 0700), 0);
		c.prepare(var, other);
		const std::string log = *c.log_file ? scratch.path() + "/" + c.log_file : "";
		Host host(write_config(scratch.path(), var, log));
		ASSERT_GT(host.pid(), 0) << c.name;
		// Signal 0 sends nothing: the host has to give up by itself. This must run before the
		// message checks, because end() is what collects the output.
		EXPECT_EQ(host.end(0, std::chrono::seconds(20)), c.status) << c.name << ":\n"
									   << host.output();
		for (const auto &text : c.message) {
			EXPECT_NE(host.output().find(text), std::string::npos)
				<< c.name << ": no '" << text << "' in\n"
				<< host.output();
		}
		if (c.untouched != nullptr) {
			EXPECT_FALSE(exists(scratch.path() + "/" + c.untouched))
				<< c.name << ": the host made the link's target";
		}
	}
}

TEST(TarqHostVarDir, ASecondHostRefusesToStartAndNamesTheFirst)
{
	ScratchDir scratch;
	// The var dir does not exist yet, so the first host makes it. All three hosts share this
	// config and so compete for the same lock.
	const std::string config = write_config(scratch.path(), scratch.path() + "/var");
	Host first(config);
	ASSERT_GT(first.pid(), 0);
	// Waits until the first host is up and holds the lock; started earlier, the second could win
	// it and the roles would be swapped.
	ASSERT_TRUE(first.wait_for("Running with 0 modules", std::chrono::seconds(20))) << first.output();

	Host second(config);
	ASSERT_GT(second.pid(), 0);
	EXPECT_EQ(second.end(0, std::chrono::seconds(20)), 2) << second.output();
	EXPECT_NE(second.output().find("is in use by another host (pid " + std::to_string(first.pid()) + ","),
		std::string::npos)
		<< second.output();

	// end() also waits for the process to be gone, so its lock is released before the third host
	// starts.
	EXPECT_EQ(first.end(SIGTERM, std::chrono::seconds(20)), 0) << first.output();
	EXPECT_EQ(mode_of(scratch.path() + "/var/audit.db"), 0600u);

	Host third(config);
	ASSERT_TRUE(third.wait_for("Running with 0 modules", std::chrono::seconds(20)))
		<< "starts once the first has stopped:\n"
		<< third.output();
	EXPECT_EQ(third.end(SIGTERM, std::chrono::seconds(20)), 0) << third.output();
}

} // namespace
