/*
 * The console socket, both ends: the host's server (an accepting thread and a
 * thread per connection) and the client of tarq-host -r.
 *
 * The socket is bound inside a fresh directory of mode 0700 in the var dir,
 * given mode 0600 and only then renamed into place, so that no other user can
 * ever connect to it, not even in the moment between bind and chmod.
 *
 * Stopping: one byte in a pipe wakes every poll of the server's threads; a
 * connection whose command is running is shut down, so that the command's
 * remaining output goes nowhere, and its thread is joined once the command
 * returns. A connection's thread closes its socket itself once the answer is
 * written (under the mutex, so that the stop never shuts down a number that
 * was closed and reused); the acceptor joins finished threads at its next
 * accept.
 *
 * The client waits in poll() for the socket and, when asked, a signalfd, with
 * the socket non-blocking: a host that accepts and never answers, or one whose
 * backlog is full, cannot hold tarq-host -r beyond its timeout or a signal.
 */
#include "host/console/console_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "host/console/console.h"
#include "host/core/metrics.h"
#include "tarq/logger.h"

namespace tarq::console {

namespace {

constexpr size_t max_line = 64 * 1024;
constexpr size_t max_connections = 8;
constexpr const char socket_name[] = "console.sock";

/* One file descriptor, closed with its owner. */
class Fd {
public:
	Fd() = default;
	explicit Fd(int fd) : fd_(fd) {}
	~Fd() { reset(); }
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
	Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
	Fd &operator=(Fd &&other) noexcept
	{
		reset(std::exchange(other.fd_, -1));
		return *this;
	}
	int get() const { return fd_; }
	void reset(int fd = -1)
	{
		if (fd_ >= 0) {
			close(fd_);
		}
		fd_ = fd;
	}

private:
	int fd_ = -1;
};

bool make_address(const std::string &path, sockaddr_un *addr)
{
	*addr = {};
	addr->sun_family = AF_UNIX;
	if (path.size() >= sizeof addr->sun_path) {
		return false;
	}
	memcpy(addr->sun_path, path.c_str(), path.size() + 1);
	return true;
}

std::string errno_text()
{
	return strerror(errno);
}

/* 10 s, 0.2 s */
std::string seconds_text(std::chrono::milliseconds ms)
{
	char text[32];
	snprintf(text, sizeof text, "%g s", static_cast<double>(ms.count()) / 1000.0);
	return text;
}

bool send_all(int fd, const char *data, size_t size)
{
	while (size > 0) {
		const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR) {
			continue;
		}
		if (n <= 0) {
			return false;
		}
		data += n;
		size -= static_cast<size_t>(n);
	}
	return true;
}

/* Whether a host answers at path. */
bool answers(const std::string &path)
{
	sockaddr_un addr;
	if (!make_address(path, &addr)) {
		return false;
	}
	Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
	return fd.get() >= 0 && connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
}

} // namespace

std::string socket_path(const std::string &var_dir)
{
	return var_dir + "/" + socket_name;
}

struct SocketServer::Impl {
	struct Connection {
		Fd fd; /* closed by its thread once the answer is written; guarded by mutex */
		std::thread thread;
		std::atomic<bool> finished{false};
	};

	enum class Wait {
		ready,
		stopped,
		timed_out
	};

	std::string path;
	std::chrono::milliseconds idle_timeout = kIdleTimeout;
	dev_t device = 0;
	ino_t inode = 0;
	Fd listener;
	Fd wake_read, wake_write;
	std::thread acceptor;
	std::mutex mutex;
	std::list<Connection> connections; /* guarded by mutex */

	~Impl()
	{
		const char byte = 1;
		if (write(wake_write.get(), &byte, 1) < 0) {
			/* A full pipe wakes the threads all the same. */
		}
		if (acceptor.joinable()) {
			acceptor.join();
		}
		/* The acceptor is gone, so the list no longer changes; each thread only closes its own socket. */
		{
			std::lock_guard lock(mutex);
			for (auto &c : connections) {
				if (c.fd.get() >= 0) {
					shutdown(c.fd.get(), SHUT_RDWR);
				}
			}
		}
		for (auto &c : connections) {
			c.thread.join();
		}
		connections.clear();
		/* The socket goes only when it is still the one this server made. */
		struct stat st;
		if (lstat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode) {
			unlink(path.c_str());
		}
	}

	/* Waits until fd is readable, the server stops or the deadline passes (none: forever). */
	Wait readable(int fd, std::chrono::steady_clock::time_point deadline = {})
	{
		pollfd fds[2] = {{fd, POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
		for (;;) {
			int timeout = -1;
			if (deadline != std::chrono::steady_clock::time_point{}) {
				const auto left = std::chrono::ceil<std::chrono::milliseconds>(
					deadline - std::chrono::steady_clock::now());
				timeout = static_cast<int>(
					std::max<std::chrono::milliseconds::rep>(left.count(), 0));
			}
			const int n = poll(fds, 2, timeout);
			if (n < 0 && errno == EINTR) {
				continue;
			}
			if (n == 0) {
				return Wait::timed_out;
			}
			return n > 0 && !(fds[1].revents & POLLIN) ? Wait::ready : Wait::stopped;
		}
	}

	/* The answer is written: the client sees the end at once, not at the next accept. */
	void finish(Connection *c)
	{
		std::lock_guard lock(mutex);
		c->fd.reset();
		c->finished = true;
	}

	void serve(Connection *c)
	{
		std::string line;
		char buf[4096];
		const auto deadline = std::chrono::steady_clock::now() + idle_timeout;
		while (line.find('\n') == std::string::npos && line.size() <= max_line) {
			const Wait wait = readable(c->fd.get(), deadline);
			if (wait == Wait::stopped) {
				finish(c);
				return;
			}
			if (wait == Wait::timed_out) {
				tarq_cli(c->fd.get(), "No command within %s: closing\n",
					seconds_text(idle_timeout).c_str());
				const char trailer[2] = {'\0', '1'};
				send_all(c->fd.get(), trailer, sizeof trailer);
				finish(c);
				return;
			}
			const ssize_t n = recv(c->fd.get(), buf, sizeof buf, 0);
			if (n < 0 && errno == EINTR) {
				continue;
			}
			if (n <= 0) {
				break;
			}
			line.append(buf, static_cast<size_t>(n));
		}
		int status = 1;
		if (line.size() > max_line) {
			tarq_cli(c->fd.get(), "The command is longer than %zu bytes\n", max_line);
		} else {
			line.erase(std::min(line.find('\n'), line.size()));
			status = exit_status(run_line(c->fd.get(), c->fd.get(), line));
		}
		const char trailer[2] = {'\0', static_cast<char>('0' + status)};
		send_all(c->fd.get(), trailer, sizeof trailer);
		finish(c);
	}

	static void count_connection(bool accepted)
	{
		static metrics::Counter *const counts[] = {
			metrics::counter("tarq_console_connections_total",
				"Console socket connections, accepted or turned away (busy)",
				{{"result", "accepted"}}),
			metrics::counter("tarq_console_connections_total",
				"Console socket connections, accepted or turned away (busy)",
				{{"result", "busy"}}),
		};
		if (metrics::Counter *c = counts[accepted ? 0 : 1]) {
			c->inc();
		}
	}

	/* Joins the connections whose commands are over; mutex held. */
	void reap()
	{
		for (auto it = connections.begin(); it != connections.end();) {
			if (it->finished) {
				it->thread.join();
				it = connections.erase(it);
			} else {
				++it;
			}
		}
	}

	void accept_loop()
	{
		while (readable(listener.get()) == Wait::ready) {
			Fd fd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
			if (fd.get() < 0) {
				continue;
			}
			std::lock_guard lock(mutex);
			reap();
			count_connection(connections.size() < max_connections);
			if (connections.size() >= max_connections) {
				tarq_cli(fd.get(), "The console is busy: %zu commands are running\n",
					connections.size());
				const char trailer[2] = {'\0', '1'};
				send_all(fd.get(), trailer, sizeof trailer);
				continue;
			}
			Connection &c = connections.emplace_back();
			c.fd = std::move(fd);
			c.thread = std::thread([this, &c] { serve(&c); });
		}
	}
};

SocketServer::SocketServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl))
{
}

SocketServer::~SocketServer() = default;

std::unique_ptr<SocketServer> SocketServer::start(const std::string &path, std::string *error,
	std::chrono::milliseconds idle_timeout)
{
	sockaddr_un addr;
	const std::string dir_template = path.substr(0, path.rfind('/') + 1) + ".console-XXXXXX";
	if (!make_address(path, &addr) || !make_address(dir_template + "/s", &addr)) {
		*error = "the console socket's path '" + path + "' is too long";
		return nullptr;
	}
	if (answers(path)) {
		*error = "another host answers on " + path;
		return nullptr;
	}

	auto impl = std::make_unique<Impl>();
	impl->path = path;
	impl->idle_timeout = idle_timeout;
	int wake[2];
	if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
		*error = "pipe: " + errno_text();
		return nullptr;
	}
	impl->wake_read.reset(wake[0]);
	impl->wake_write.reset(wake[1]);
	impl->listener.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
	if (impl->listener.get() < 0) {
		*error = "socket: " + errno_text();
		return nullptr;
	}

	std::string dir = dir_template;
	if (!mkdtemp(dir.data())) {
		*error = "cannot make a directory for the console socket in '" + dir_template +
			"': " + errno_text();
		return nullptr;
	}
	const std::string bound = dir + "/s";
	make_address(bound, &addr);
	bool ok = bind(impl->listener.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
	if (!ok) {
		*error = "bind " + bound + ": " + errno_text();
	}
	if (ok && !(ok = chmod(bound.c_str(), 0600) == 0)) {
		*error = "chmod " + bound + ": " + errno_text();
	}
	if (ok && !(ok = listen(impl->listener.get(), 16) == 0)) {
		*error = "listen: " + errno_text();
	}
	if (ok && !(ok = rename(bound.c_str(), path.c_str()) == 0)) {
		*error = "cannot put the console socket at " + path + ": " + errno_text();
	}
	unlink(bound.c_str());
	rmdir(dir.c_str());
	if (!ok) {
		return nullptr;
	}

	struct stat st;
	if (lstat(path.c_str(), &st) == 0) {
		impl->device = st.st_dev;
		impl->inode = st.st_ino;
	}
	Impl *raw = impl.get();
	impl->acceptor = std::thread([raw] { raw->accept_loop(); });
	return std::unique_ptr<SocketServer>(new SocketServer(std::move(impl)));
}

namespace {

/*
 * The client's end: a non-blocking socket, and what ends the wait besides the
 * host's bytes (the timeout, a signal).
 */
class RemoteWait {
public:
	RemoteWait(int fd, const RemoteOptions &options) : fd_(fd), timeout_(options.timeout)
	{
		if (options.end_on != nullptr) {
			signals_.reset(signalfd(-1, options.end_on, SFD_CLOEXEC | SFD_NONBLOCK));
		}
	}

	bool signals_ok(const RemoteOptions &options) const
	{
		return options.end_on == nullptr || signals_.get() >= 0;
	}

	/* Waits for events on the socket; false, with *error, on the timeout or a signal. */
	bool wait(short events, const std::string &waiting_for, std::string *error)
	{
		pollfd fds[2] = {{fd_, events, 0}, {signals_.get(), POLLIN, 0}};
		const nfds_t count = signals_.get() >= 0 ? 2 : 1;
		const auto deadline = std::chrono::steady_clock::now() + timeout_;
		for (;;) {
			const auto left = std::chrono::ceil<std::chrono::milliseconds>(
				deadline - std::chrono::steady_clock::now());
			const int n = poll(fds, count,
				static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
			if (n < 0 && errno == EINTR) {
				continue;
			}
			if (n < 0) {
				*error = "poll: " + errno_text();
				return false;
			}
			if (count == 2 && (fds[1].revents & POLLIN)) {
				signalfd_siginfo info{};
				if (read(signals_.get(), &info, sizeof info) !=
					static_cast<ssize_t>(sizeof info)) {
					info.ssi_signo = 0;
				}
				const char *name = sigabbrev_np(static_cast<int>(info.ssi_signo));
				*error = std::string("interrupted by ") +
					(name != nullptr ? "SIG" + std::string(name) : "a signal") +
					" while waiting for " + waiting_for;
				return false;
			}
			if (n == 0) {
				*error = "no answer within " + seconds_text(timeout_) +
					" while waiting for " + waiting_for;
				return false;
			}
			return true;
		}
	}

private:
	int fd_;
	std::chrono::milliseconds timeout_;
	Fd signals_;
};

} // namespace

int remote(const std::string &path, const std::string &line, int out_fd, std::string *error,
	const RemoteOptions &options)
{
	sockaddr_un addr;
	if (!make_address(path, &addr)) {
		*error = "the console socket's path '" + path + "' is too long";
		return 1;
	}
	Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
	if (fd.get() < 0) {
		*error = "socket: " + errno_text();
		return 1;
	}
	RemoteWait waiting(fd.get(), options);
	if (!waiting.signals_ok(options)) {
		*error = "signalfd: " + errno_text();
		return 1;
	}
	if (connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
		if (errno == ENOENT || errno == ECONNREFUSED) {
			*error = "no host is running with its console at " + path;
		} else if (errno == EAGAIN) {
			/* A Unix socket's connect does not wait in the background: the backlog is full. */
			*error = "the host's console at " + path +
				" takes no more connections (it does not accept)";
		} else {
			*error = "cannot reach the host's console at " + path + ": " + errno_text();
		}
		return 1;
	}
	const std::string request = line + "\n";
	for (size_t sent = 0; sent < request.size();) {
		const ssize_t n = send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
		if (n < 0 && errno == EINTR) {
			continue;
		}
		if (n < 0 && errno == EAGAIN) {
			if (!waiting.wait(POLLOUT, "the host to take the command", error)) {
				return 1;
			}
			continue;
		}
		if (n <= 0) {
			*error = "the host closed its console before it took the command";
			return 1;
		}
		sent += static_cast<size_t>(n);
	}

	bool trailer = false; /* the NUL came: the next byte is the status */
	char buf[4096];
	for (;;) {
		const ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
		if (n < 0 && errno == EINTR) {
			continue;
		}
		if (n < 0 && errno == EAGAIN) {
			if (!waiting.wait(POLLIN, "the host's answer", error)) {
				return 1;
			}
			continue;
		}
		if (n <= 0) {
			break;
		}
		if (trailer) {
			const char status = buf[0];
			return status >= '0' && status <= '9' ? status - '0' : 1;
		}
		const char *nul = static_cast<const char *>(memchr(buf, '\0', static_cast<size_t>(n)));
		const size_t text = nul ? static_cast<size_t>(nul - buf) : static_cast<size_t>(n);
		for (size_t done = 0; done < text;) {
			const ssize_t w = write(out_fd, buf + done, text - done);
			if (w < 0 && errno == EINTR) {
				continue;
			}
			if (w <= 0) {
				break;
			}
			done += static_cast<size_t>(w);
		}
		if (nul) {
			if (text + 1 < static_cast<size_t>(n)) {
				const char status = buf[text + 1];
				return status >= '0' && status <= '9' ? status - '0' : 1;
			}
			trailer = true;
		}
	}
	*error = "the host's answer broke off before the command ended";
	return 1;
}

} // namespace tarq::console
