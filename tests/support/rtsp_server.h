/*
 * Test helpers for live sources: a child process that is killed and reaped
 * when it goes, GStreamer's RTSP test server (tests/support/rtsp_server.py)
 * on 127.0.0.1, and a bounded poll for what another process writes.
 */
#ifndef TARQ_TESTS_SUPPORT_RTSP_SERVER_H
#define TARQ_TESTS_SUPPORT_RTSP_SERVER_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace tarq::test {

inline std::string read_file(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

/* Polls pred until it holds or the time is up. */
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(30))
{
	const auto deadline = std::chrono::steady_clock::now() + timeout;
	for (;;) {
		if (pred())
			return true;
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
}

/* A child process; killed and reaped when it goes. stdout to a file when given. */
class Child {
public:
	Child(std::vector<std::string> args, const std::string &out_file = "")
	{
		std::vector<char *> argv;
		for (auto &a : args)
			argv.push_back(a.data());
		argv.push_back(nullptr);
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		if (!out_file.empty())
			posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(),
				O_WRONLY | O_CREAT | O_TRUNC, 0600);
		if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
			pid_ = -1;
		posix_spawn_file_actions_destroy(&actions);
	}
	~Child()
	{
		if (pid_ > 0 && !exited_) {
			kill(pid_, SIGKILL);
			waitpid(pid_, &status_, 0);
		}
	}
	bool running() const { return pid_ > 0; }
	/* Sends signal and waits for the exit; true when it exited in time. */
	bool stop(int signal = SIGTERM)
	{
		kill(pid_, signal);
		exited_ = eventually([&] { return waitpid(pid_, &status_, WNOHANG) == pid_; });
		return exited_;
	}
	int status() const { return status_; }
	void signal(int signal) { kill(pid_, signal); }

private:
	pid_t pid_ = -1;
	int status_ = 0;
	bool exited_ = false;
};

/* The RTSP test server; port 0 picks a free one. */
class RtspServer {
public:
	/*
	 * in_band: the server repeats the parameter sets in front of each key
	 * frame itself. sliced: x264's sliced threads, whose parameter sets reach
	 * a receiver in packets of their own. corrupt: the probability that a
	 * byte of an RTP payload is changed (0: none).
	 */
	RtspServer(const std::string &dir, int port, bool in_band = true, bool sliced = false,
		double corrupt = 0)
		: out_(dir + "/rtsp-" + std::to_string(port) + ".out"),
		  child_(args(port, in_band, sliced, corrupt), out_)
	{
		eventually([&] {
			std::string text = read_file(out_);
			if (text.rfind("PORT ", 0) != 0 || text.find('\n') == std::string::npos)
				return false;
			port_ = std::stoi(text.substr(5));
			return true;
		});
	}
	int port() const { return port_; }
	bool stop() { return child_.stop(); }
	void signal(int signal) { child_.signal(signal); }

private:
	static std::vector<std::string> args(int port, bool in_band, bool sliced, double corrupt)
	{
		std::vector<std::string> a = {"/usr/bin/python3",
			TARQ_SOURCE_DIR "/tests/support/rtsp_server.py", "--port", std::to_string(port),
			"--config-interval", in_band ? "-1" : "0"};
		if (sliced)
			a.push_back("--sliced");
		if (corrupt > 0) {
			a.push_back("--corrupt");
			a.push_back(std::to_string(corrupt));
		}
		return a;
	}

	std::string out_;
	Child child_;
	int port_ = 0;
};

} // namespace tarq::test

#endif /* TARQ_TESTS_SUPPORT_RTSP_SERVER_H */
