/*
 * The console socket: a running host listens on a Unix socket in its var dir
 * (<var_dir>/console.sock, mode 0600, so only the host's user can connect),
 * and tarq-host -r sends it one command and prints the answer. This is how an
 * operator reaches a host that runs as a service.
 *
 * The exchange: the client sends the command line and a newline; the host
 * runs it with the connection as the command's console, so its output
 * streams back as it is printed; then the host sends a NUL byte and the
 * command's exit status as one digit (see console.h), and closes the
 * connection at once. A client that has not sent its whole line within the
 * idle timeout is told so and closed, so that silent clients cannot hold the
 * connections that others need.
 *
 * Threads: the server accepts on a thread of its own and runs each command on
 * a thread per connection (at most 8 at a time); the destructor ends them all,
 * waiting for commands still running. remote() runs on its caller's thread.
 */
#ifndef TARQ_HOST_CONSOLE_SOCKET_H
#define TARQ_HOST_CONSOLE_SOCKET_H

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

namespace tarq::console {

/* <var_dir>/console.sock */
std::string socket_path(const std::string &var_dir);

/* A connection that has not sent its whole line within this is closed. */
constexpr std::chrono::milliseconds kIdleTimeout{10000};

/* -r gives up when the host stays silent this long. */
constexpr std::chrono::seconds kRemoteTimeout{30};

class SocketServer {
public:
	/*
	 * Listens at path. A socket left there by a host that is gone is
	 * replaced; a host that still answers there is not: then null, and
	 * *error says why, as for any other failure.
	 */
	static std::unique_ptr<SocketServer> start(const std::string &path, std::string *error,
		std::chrono::milliseconds idle_timeout = kIdleTimeout);
	~SocketServer(); /* stops listening, ends every connection, removes the socket */
	SocketServer(const SocketServer &) = delete;
	SocketServer &operator=(const SocketServer &) = delete;

	struct Impl;

private:
	explicit SocketServer(std::unique_ptr<Impl> impl);
	std::unique_ptr<Impl> impl_;
};

struct RemoteOptions {
	/* the longest the host may stay silent: connecting, taking the line, or between pieces of its answer */
	std::chrono::milliseconds timeout = kRemoteTimeout;
	/* signals, blocked by the caller, that end the wait (read with a signalfd); nullptr: none */
	const sigset_t *end_on = nullptr;
};

/*
 * Sends line to the host listening at path and copies its answer to out_fd.
 * The command's exit status; 1, with *error saying why, when no host
 * answered, it stayed silent for options.timeout, the answer broke off or
 * one of options.end_on came.
 */
int remote(const std::string &path, const std::string &line, int out_fd, std::string *error,
	const RemoteOptions &options = {});

} // namespace tarq::console

#endif /* TARQ_HOST_CONSOLE_SOCKET_H */
