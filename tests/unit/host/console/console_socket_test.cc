/*
 * The console socket: a command sent with remote() runs in the server and its
 * output and status come back; the socket is the owner's alone (mode 0600,
 * and a process of another user cannot connect); a socket left behind is
 * replaced while a live one is not; commands of two connections run at the
 * same time; and stopping ends idle connections.
 *
 * The server runs on its own threads; the test's thread is the client. The
 * other user is a forked child that takes uid and gid 65534 (nobody) and
 * calls only async-signal-safe functions.
 */
#include "host/console/console_socket.h"

#include <fcntl.h>
#include <grp.h>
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
#include <mutex>
#include <string>
#include <thread>

#include "tarq/cli.h"
#include "tests/support/pipe.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using tarq::test::Pipe;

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

	std::unique_ptr<tarq::console::SocketServer> start()
	{
		std::string error;
		auto server = tarq::console::SocketServer::start(path_, &error);
		EXPECT_TRUE(server) << error;
		return server;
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

} // namespace
