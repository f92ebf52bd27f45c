/*
 * Clients for the HTTP door's tests: a raw socket that sends whatever bytes
 * a test writes (malformed requests, live streams read piece by piece), and
 * curl, a real HTTP client, for TLS and ordinary requests.
 *
 * Every read is bounded by a receive time-out; nothing here sleeps.
 */
#ifndef TARQ_TEST_HTTP_CLIENT_H
#define TARQ_TEST_HTTP_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tarq_test {

struct Reply {
	int status = 0; /* 0: no answer */
	std::string head;
	std::string body;
};

/* Splits a whole HTTP/1.1 answer; a chunked body is left as sent. */
inline Reply parse_reply(const std::string &text)
{
	Reply r;
	const std::size_t end = text.find("\r\n\r\n");
	if (text.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) {
		return r;
	}
	r.status = std::atoi(text.c_str() + 9);
	r.head = text.substr(0, end);
	r.body = text.substr(end + 4);
	return r;
}

/* A connection to 127.0.0.1:port; reads wait at most timeout each. */
class RawConnection {
public:
	RawConnection(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10))
	{
		fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_port = htons(static_cast<uint16_t>(port));
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		timeval tv{};
		tv.tv_sec = timeout.count() / 1000;
		tv.tv_usec = (timeout.count() % 1000) * 1000;
		setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
		if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
			close(fd_);
			fd_ = -1;
		}
	}
	~RawConnection()
	{
		if (fd_ >= 0) {
			close(fd_);
		}
	}
	RawConnection(const RawConnection &) = delete;
	RawConnection &operator=(const RawConnection &) = delete;

	bool ok() const { return fd_ >= 0; }

	bool send_all(const std::string &bytes)
	{
		std::size_t at = 0;
		while (at < bytes.size()) {
			const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
			if (n <= 0) {
				return false;
			}
			at += static_cast<std::size_t>(n);
		}
		return true;
	}

	/* Reads until text holds want (or the peer closes, or a read times out); what was read so far. */
	const std::string &read_until(const std::string &want)
	{
		while (text_.find(want) == std::string::npos) {
			if (!read_some()) {
				break;
			}
		}
		return text_;
	}

	/* Reads until the peer closes or a read times out. */
	const std::string &read_all()
	{
		while (read_some()) {
		}
		return text_;
	}

	/* True when the peer closed the connection (a read returned 0) within the time-out. */
	bool closed_by_peer()
	{
		while (true) {
			char buf[4096];
			const ssize_t n = recv(fd_, buf, sizeof buf, 0);
			if (n == 0) {
				return true;
			}
			if (n < 0) {
				return false;
			}
			text_.append(buf, static_cast<std::size_t>(n));
		}
	}

	const std::string &text() const { return text_; }

private:
	bool read_some()
	{
		char buf[4096];
		const ssize_t n = recv(fd_, buf, sizeof buf, 0);
		if (n <= 0) {
			return false;
		}
		text_.append(buf, static_cast<std::size_t>(n));
		return true;
	}

	int fd_ = -1;
	std::string text_;
};

/* One request on a connection of its own, closed after the answer. */
inline Reply raw_request(int port, const std::string &request)
{
	RawConnection c(port);
	if (!c.ok() || !c.send_all(request)) {
		return {};
	}
	return parse_reply(c.read_all());
}

inline Reply get(int port, const std::string &target, const std::string &headers = "")
{
	return raw_request(port,
		"GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "Connection: close\r\n\r\n");
}

/*
 * curl with args (already quoted for the shell), bounded to 10 s: the status
 * it saw (0 when it got none) and the body in *body.
 */
inline int curl(const std::string &args, std::string *body = nullptr)
{
	char templ[] = "/tmp/tarq-curl-XXXXXX";
	const int fd = mkstemp(templ);
	if (fd < 0) {
		return 0;
	}
	close(fd);
	const std::string cmd = "curl -sS --max-time 10 -o " + std::string(templ) + " -w '%{http_code}' " +
		args + " 2>/dev/null";
	FILE *p = popen(cmd.c_str(), "r");
	std::string out;
	if (p) {
		char buf[64];
		while (fgets(buf, sizeof buf, p)) {
			out += buf;
		}
		pclose(p);
	}
	if (body) {
		FILE *f = fopen(templ, "rb");
		body->clear();
		if (f) {
			char buf[4096];
			std::size_t n;
			while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
				body->append(buf, n);
			}
			fclose(f);
		}
	}
	unlink(templ);
	return std::atoi(out.c_str());
}

} // namespace tarq_test

#endif /* TARQ_TEST_HTTP_CLIENT_H */
