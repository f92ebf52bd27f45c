/*
 * The console socket: a command sent with remote() runs in the server and its
 * output and status come back; the socket is the owner's alone (mode 0600,
 * and a process of another user cannot connect); a socket left behind is
 * replaced while a live one is not; commands of two connections run at the
 * same time; stopping ends idle connections; a connection is closed once its
 * answer is written, and one that sends no whole line within the idle
 * timeout is closed and frees its slot; remote() gives up on a host that
 * never answers, after its timeout or at a signal.
 *
 * The server runs on its own threads; the test's thread is the client. The
 * other user is a forked child that takes uid and gid 65534 (nobody) and
 * calls only async-signal-safe functions.
 */
#include "host/console/console_socket.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "tarq/cli.h"
#include "tests/support/pipe.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using tarq::test::Pipe;

/*
 * What the peer sends on fd until it closes, waiting at most bound for each
 * piece; *closed says whether the end came within it.
 */
std::string read_until_closed(int fd, std::chrono::milliseconds bound, bool *closed)
{
	std::string got;
	*closed = false;
	for (;;) {
		pollfd p{fd, POLLIN, 0};
		if (poll(&p, 1, static_cast<int>(bound.count())) <= 0) {
			return got;
		}
		char buf[4096];
		const ssize_t n = read(fd, buf, sizeof buf); /* a socket or a pipe */
		if (n <= 0) {
			*closed = true;
			return got;
		}
		got.append(buf, static_cast<size_t>(n));
	}
}

/* A host that listens at a path and never answers: it accepts only when asked to. */
class SilentHost {
public:
	explicit SilentHost(const std::string &path)
	{
		listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_un addr{};
		addr.sun_family = AF_UNIX;
		memcpy(addr.sun_path, path.c_str(), path.size() + 1);
		ok_ = listener_ >= 0 &&
			bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
			listen(listener_, 4) == 0;
	}
	~SilentHost() { release(); }
	SilentHost(const SilentHost &) = delete;
	SilentHost &operator=(const SilentHost &) = delete;

	bool ok() const { return ok_; }
	/* Accepts one connection, waiting at most 5 s for it. */
	bool accept_one()
	{
		pollfd p{listener_, POLLIN, 0};
		if (poll(&p, 1, 5000) != 1) {
			return false;
		}
		accepted_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
		return accepted_ >= 0;
	}
	/* Closes everything, so that a client still waiting sees the end. */
	void release()
	{
		if (accepted_ >= 0) {
			close(accepted_);
		}
		if (listener_ >= 0) {
			close(listener_);
		}
		accepted_ = listener_ = -1;
	}

private:
	int listener_ = -1;
	int accepted_ = -1;
	bool ok_ = false;
};

/* "echo big" answers this many bytes and a newline, more than any socket buffer holds. */
constexpr size_t big_answer = 1 << 20;

/* "meet": two of them wait for each other, each at most 10 s. */
std::mutex meet_mutex;
std::condition_variable met;
int arrived = 0;

char *handler(tarq_cli_entry *e, int cmd, tarq_cli_args *a)
{
	switch (cmd) {
	case CLI_INIT:
		e->command = e->summary;
		e->usage = "Usage: echo <word>...\n";
		return nullptr;
	case CLI_GENERATE:
		return nullptr;
	}
	if (std::string(e->summary) == "meet") {
		std::unique_lock lock(meet_mutex);
		++arrived;
		met.notify_all();
		const bool together = met.wait_for(lock, 10s, [] { return arrived >= 2; });
		tarq_cli(a->fd, together ? "together\n" : "alone\n");
		return nullptr;
	}
	if (a->argc < 2)
		return CLI_SHOWUSAGE;
	if (a->argc == 2 && std::string(a->argv[1]) == "big") {
		tarq_cli(a->fd, "%s\n", std::string(big_answer, 'w').c_str());
		return nullptr;
	}
	for (int i = 1; i < a->argc; ++i)
		tarq_cli(a->fd, "%s%s", a->argv[i], i + 1 < a->argc ? " " : "\n");
	return nullptr;
}

class ConsoleSocket : public ::testing::Test {
protected:
	void SetUp() override
	{
		char dir[] = "/tmp/tarq-console-XXXXXX";
		ASSERT_NE(mkdtemp(dir), nullptr);
		dir_ = dir;
		/* Others may search the directory: only the socket's own mode keeps them out. */
		ASSERT_EQ(chmod(dir, 0755), 0);
		path_ = tarq::console::socket_path(dir_);
		entries_[0].summary = "echo";
		entries_[0].handler = handler;
		entries_[1].summary = "meet";
		entries_[1].handler = handler;
		ASSERT_EQ(__tarq_cli_register_multiple(entries_, 2, nullptr), 0);
	}
	void TearDown() override
	{
		tarq_cli_unregister_multiple(entries_, 2);
		std::error_code ec;
		fs::remove_all(dir_, ec);
	}

	std::unique_ptr<tarq::console::SocketServer> start(
		std::chrono::milliseconds idle_timeout = tarq::console::kIdleTimeout)
	{
		std::string error;
		auto server = tarq::console::SocketServer::start(path_, &error, idle_timeout);
		EXPECT_TRUE(server) << error;
		return server;
	}

	/* A plain client connection to path_; -1 when it fails. */
	int connect_raw() const
	{
		const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_un addr{};
		addr.sun_family = AF_UNIX;
		memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
		if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
			close(fd);
			return -1;
		}
		return fd;
	}

	std::string dir_, path_;
	tarq_cli_entry entries_[2] = {};
};

TEST_F(ConsoleSocket, CommandsComeBackWithTheirStatus)
{
	auto server = start();
	ASSERT_TRUE(server);
	static const struct {
		const char *line;
		int status;
		const char *out;
	} cases[] = {
		{"echo one two", 0, "one two\n"},
		{"echo 'with blanks'", 0, "with blanks\n"},
		{"echo", 2, "Usage: echo <word>...\n"},
		{"ech one", 1,
			"No such command 'ech one' (type 'help' for the list)\nClosest commands:\n  echo\n  meet\n"},
		{"", 0, ""},
	};
	for (const auto &c : cases) {
		Pipe out;
		std::string error;
		EXPECT_EQ(tarq::console::remote(path_, c.line, out.fd(), &error), c.status) << c.line;
		EXPECT_EQ(error, "") << c.line;
		EXPECT_EQ(out.drain(), c.out) << c.line;
	}
	/* A command longer than a connection takes is refused, and nothing runs. */
	Pipe out;
	std::string error;
	EXPECT_EQ(tarq::console::remote(path_, "echo " + std::string(70000, 'w'), out.fd(), &error), 1);
	EXPECT_EQ(out.drain(), "The command is longer than 65536 bytes\n");
}

TEST_F(ConsoleSocket, ALongAnswerStreamsThroughWhole)
{
	auto server = start();
	ASSERT_TRUE(server);
	int fds[2];
	ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
	std::string got;
	std::thread reader([&] {
		char buf[4096];
		for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
			got.append(buf, static_cast<size_t>(n));
	});
	std::string error;
	EXPECT_EQ(tarq::console::remote(path_, "echo big", fds[1], &error), 0) << error;
	close(fds[1]);
	reader.join();
	close(fds[0]);
	EXPECT_EQ(got.size(), big_answer + 1);
	EXPECT_EQ(static_cast<size_t>(std::count(got.begin(), got.end(), 'w')), big_answer);
}

TEST_F(ConsoleSocket, OnlyTheOwnerCanConnect)
{
	auto server = start();
	ASSERT_TRUE(server);
	struct stat st;
	ASSERT_EQ(lstat(path_.c_str(), &st), 0);
	EXPECT_TRUE(S_ISSOCK(st.st_mode));
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	EXPECT_EQ(st.st_uid, geteuid());
	EXPECT_TRUE(fs::is_empty(dir_ + "/") || fs::directory_entry(path_).exists());
	for (const auto &entry : fs::directory_iterator(dir_))
		EXPECT_EQ(entry.path().filename(), "console.sock")
			<< "a directory of the bind was left behind";

	if (geteuid() != 0)
		GTEST_SKIP() << "taking another user's identity needs root";
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		/* Exit codes: 0 refused for permission, 1 connected, 2 some other failure, 3 no identity. */
		if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
			_exit(3);
		const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
		if (fd < 0)
			_exit(2);
		if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
			_exit(1);
		_exit(errno == EACCES ? 0 : 2);
	}
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0) << "1: connected, 2: failed otherwise, 3: could not become nobody";

	/* The owner still can. */
	Pipe out;
	std::string error;
	EXPECT_EQ(tarq::console::remote(path_, "echo still", out.fd(), &error), 0) << error;
	EXPECT_EQ(out.drain(), "still\n");
}

TEST_F(ConsoleSocket, ReplacesALeftoverButNotALiveHost)
{
	/* A socket whose host is gone: bound, then closed without unlinking. */
	{
		const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
		sockaddr_un addr{};
		addr.sun_family = AF_UNIX;
		memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
		ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
		close(fd);
	}
	auto first = start();
	ASSERT_TRUE(first);
	std::string error;
	EXPECT_FALSE(tarq::console::SocketServer::start(path_, &error));
	EXPECT_NE(error.find("another host answers"), std::string::npos) << error;

	Pipe out;
	error.clear();
	EXPECT_EQ(tarq::console::remote(path_, "echo first", out.fd(), &error), 0) << error;
	EXPECT_EQ(out.drain(), "first\n");

	first.reset();
	EXPECT_FALSE(fs::exists(fs::symlink_status(path_))) << "the socket outlived its server";
	EXPECT_EQ(tarq::console::remote(path_, "echo gone", out.fd(), &error), 1);
	EXPECT_NE(error.find("no host is running"), std::string::npos) << error;
}

TEST_F(ConsoleSocket, TwoConnectionsRunAtTheSameTime)
{
	auto server = start();
	ASSERT_TRUE(server);
	arrived = 0;
	Pipe a, b;
	std::string error_a, error_b;
	int status_a = -1;
	std::thread other([&] { status_a = tarq::console::remote(path_, "meet", a.fd(), &error_a); });
	const int status_b = tarq::console::remote(path_, "meet", b.fd(), &error_b);
	other.join();
	EXPECT_EQ(status_a, 0) << error_a;
	EXPECT_EQ(status_b, 0) << error_b;
	EXPECT_EQ(a.drain(), "together\n");
	EXPECT_EQ(b.drain(), "together\n");
}

TEST_F(ConsoleSocket, StoppingEndsAnIdleConnection)
{
	auto server = start();
	ASSERT_TRUE(server);
	const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
	ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
	/* The client says nothing; the server must not wait for it. */
	server.reset();
	/* Accepted, it is closed; still in the backlog, it is reset with the listener. */
	char c;
	const ssize_t n = recv(fd, &c, 1, 0);
	EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "recv gave " << n << ": " << strerror(errno);
	close(fd);
}

TEST_F(ConsoleSocket, AConnectionIsClosedOnceItsAnswerIsWritten)
{
	auto server = start();
	ASSERT_TRUE(server);
	const int fd = connect_raw();
	ASSERT_GE(fd, 0) << strerror(errno);
	ASSERT_EQ(send(fd, "echo done\n", 10, MSG_NOSIGNAL), 10);
	bool closed = false;
	const std::string got = read_until_closed(fd, 5s, &closed);
	close(fd);
	EXPECT_EQ(got, std::string("done\n") + '\0' + '0');
	EXPECT_TRUE(closed) << "the connection stayed open after its answer, with no other client";
}

/* Silent clients, and clients that stop in the middle of their line, lose their slots to the idle timeout. */
TEST_F(ConsoleSocket, ClientsWithoutAWholeLineAreClosedAndFreeTheirSlots)
{
	static const struct {
		const char *name;
		const char *sends;
	} cases[] = {
		{"a silent client", ""},
		{"half a line", "echo hal"},
	};
	for (const auto &c : cases) {
		/* A server per case: a client has its answer a moment before its connection's slot is free. */
		auto server = start(200ms);
		ASSERT_TRUE(server) << c.name;
		/* As many as the console serves at a time: before the timeout, all of its slots. */
		std::vector<int> fds;
		for (int i = 0; i < 8; ++i) {
			fds.push_back(connect_raw());
			ASSERT_GE(fds.back(), 0) << c.name;
			const ssize_t length = static_cast<ssize_t>(strlen(c.sends));
			ASSERT_EQ(send(fds.back(), c.sends, strlen(c.sends), MSG_NOSIGNAL), length) << c.name;
		}
		int closed_by_the_host = 0;
		for (size_t i = 0; i < fds.size(); ++i) {
			const int fd = fds[i];
			bool closed = false;
			/* Once one stayed open, the rest would wait as long: one says enough. */
			const bool all_so_far = closed_by_the_host == static_cast<int>(i);
			const std::string got = read_until_closed(fd, all_so_far ? 5000ms : 0ms, &closed);
			closed_by_the_host += closed;
			EXPECT_EQ(got, std::string("No command within 0.2 s: closing\n") + '\0' + '1')
				<< c.name;
			close(fd);
		}
		EXPECT_EQ(closed_by_the_host, 8) << c.name;

		Pipe out;
		std::string error;
		EXPECT_EQ(tarq::console::remote(path_, "echo served", out.fd(), &error), 0)
			<< c.name << ": " << error;
		EXPECT_EQ(out.drain(), "served\n") << c.name;
	}
}

/* A host that accepts and never answers, or never accepts: remote() gives up after its timeout. */
TEST_F(ConsoleSocket, RemoteGivesUpOnAHostThatNeverAnswers)
{
	static const struct {
		const char *name;
		bool accepts;
	} cases[] = {
		{"a host that never accepts", false},
		{"a host that accepts and never answers", true},
	};
	for (const auto &c : cases) {
		SilentHost host(path_);
		ASSERT_TRUE(host.ok()) << c.name << ": " << strerror(errno);
		Pipe out;
		std::string error;
		tarq::console::RemoteOptions options;
		options.timeout = 200ms;
		auto status = std::async(std::launch::async,
			[&] { return tarq::console::remote(path_, "echo x", out.fd(), &error, options); });
		if (c.accepts) {
			EXPECT_TRUE(host.accept_one()) << c.name;
		}
		const bool ended = status.wait_for(10s) == std::future_status::ready;
		host.release(); /* a remote() still waiting ends now */
		EXPECT_TRUE(ended) << c.name << ": remote() waited past its timeout";
		EXPECT_EQ(status.get(), 1) << c.name;
		if (ended) {
			EXPECT_EQ(error, "no answer within 0.2 s while waiting for the host's answer")
				<< c.name;
		}
		EXPECT_EQ(out.drain(), "") << c.name;
		unlink(path_.c_str());
	}
}

/* A signal that the caller blocked and named ends the wait (tarq-host -r names SIGINT and SIGTERM). */
TEST_F(ConsoleSocket, RemoteEndsOnASignalItWasGiven)
{
	SilentHost host(path_);
	ASSERT_TRUE(host.ok()) << strerror(errno);
	sigset_t usr1, old;
	sigemptyset(&usr1);
	sigaddset(&usr1, SIGUSR1);
	/* Blocked before the client's thread starts, so the thread inherits it and never takes the default action. */
	ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
	Pipe out;
	std::string error;
	int status = -1;
	std::promise<void> done;
	auto ended = done.get_future();
	std::thread client([&] {
		tarq::console::RemoteOptions options;
		options.timeout = 60s;
		options.end_on = &usr1;
		status = tarq::console::remote(path_, "echo x", out.fd(), &error, options);
		done.set_value();
	});
	ASSERT_TRUE(host.accept_one());
	ASSERT_EQ(pthread_kill(client.native_handle(), SIGUSR1), 0);
	const bool in_time = ended.wait_for(10s) == std::future_status::ready;
	host.release();
	client.join();
	ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
	EXPECT_TRUE(in_time) << "the signal did not end the wait";
	EXPECT_EQ(status, 1);
	if (in_time) {
		EXPECT_EQ(error, "interrupted by SIGUSR1 while waiting for the host's answer");
	}
}

/*
 * tarq-host -r against a host that accepts and never answers: -t ends the
 * wait, and so do SIGTERM and SIGINT, each sent once the client is connected
 * (the host accepted it), with an exit code of 1 and the reason on stderr.
 */
TEST_F(ConsoleSocket, TarqHostRemoteEndsOnItsTimeoutAndOnSignals)
{
	const std::string config = dir_ + "/tarq.conf";
	std::ofstream(config) << "[general]\nvar_dir = " << dir_ << "\n";
	static const struct {
		const char *name;
		const char *timeout; /* -t */
		int signal;          /* 0: none sent */
		const char *error;
	} cases[] = {
		{"the timeout", "0.2", 0,
			"tarq-host: no answer within 0.2 s while waiting for the host's answer\n"},
		{"SIGTERM", "60", SIGTERM,
			"tarq-host: interrupted by SIGTERM while waiting for the host's answer\n"},
		{"SIGINT", "60", SIGINT,
			"tarq-host: interrupted by SIGINT while waiting for the host's answer\n"},
	};
	for (const auto &c : cases) {
		SilentHost host(path_);
		ASSERT_TRUE(host.ok()) << c.name << ": " << strerror(errno);
		int err[2];
		ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
		posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
		posix_spawn_file_actions_adddup2(&actions, err[1], 2);
		std::string program = TARQ_BUILD_DIR "/host/tarq-host";
		std::vector<std::string> args = {program, "-c", config, "-r", "echo x", "-t", c.timeout};
		std::vector<char *> argv;
		for (auto &a : args) {
			argv.push_back(a.data());
		}
		argv.push_back(nullptr);
		pid_t pid = 0;
		ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0) << c.name;
		posix_spawn_file_actions_destroy(&actions);
		close(err[1]);
		EXPECT_TRUE(host.accept_one()) << c.name;
		if (c.signal != 0) {
			kill(pid, c.signal);
		}
		bool ended = false;
		const std::string said = read_until_closed(err[0], 10s, &ended);
		close(err[0]);
		if (!ended) {
			kill(pid, SIGKILL);
		}
		int status = 0;
		ASSERT_EQ(waitpid(pid, &status, 0), pid) << c.name;
		EXPECT_TRUE(ended) << c.name << ": tarq-host -r went on waiting";
		ASSERT_TRUE(WIFEXITED(status)) << c.name << ": ended by signal " << WTERMSIG(status);
		EXPECT_EQ(WEXITSTATUS(status), 1) << c.name;
		EXPECT_EQ(said, c.error) << c.name;
		host.release();
		unlink(path_.c_str());
	}
}

} // namespace
