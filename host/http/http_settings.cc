/*
 * Reading a listen address (host/http/http_settings.h).
 */
#include "host/http/http_settings.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "host/core/config.h"

namespace tarq::http {

std::optional<ListenAddress> parse_listen(const std::string &text, std::string *error)
{
	// Input longer than 32 characters is not echoed in the error texts.
	const std::string shown = text.size() <= 32 ? "'" + text + "'" : "the address";
	// The last colon splits off the port, so "[::1]:8080" gives "[::1]" and 8080. A bare "::1"
	// splits into ":" and "1" and is refused below as an IPv4 host.
	const std::size_t colon = text.rfind(':');
	if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
		*error = "listen address " + shown + " is not host:port";
		return std::nullopt;
	}
	std::string host = text.substr(0, colon);
	const std::string port_text = text.substr(colon + 1);
	unsigned port = 0;
	// from_chars skips no spaces and reports overflow in ec. It stops quietly at the x of "80x",
	// hence the check that the whole text was consumed.
	const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
	if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
		*error = "listen address " + shown + ": the port must be a number from 0 to 65535";
		return std::nullopt;
	}
	ListenAddress out;
	// Mapped without a name lookup, so localhost is IPv4 loopback and never ::1.
	if (host == "localhost") {
		host = "127.0.0.1";
	}
	// "[]" is too short for this branch and fails the IPv4 parse instead.
	if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
		sockaddr_in6 a{};
		a.sin6_family = AF_INET6;
		a.sin6_port = htons(static_cast<uint16_t>(port));
		if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a.sin6_addr) != 1) {
			*error = "listen address " + shown + ": not an IPv6 address in brackets";
			return std::nullopt;
		}
		const bool mapped_loopback =
			IN6_IS_ADDR_V4MAPPED(&a.sin6_addr) && a.sin6_addr.s6_addr[12] == 127;
		out.loopback = IN6_IS_ADDR_LOOPBACK(&a.sin6_addr) || mapped_loopback;
		std::memcpy(&out.address, &a, sizeof a);
		out.length = sizeof a;
		return out;
	}
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_port = htons(static_cast<uint16_t>(port));
	if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
		*error =
			"listen address " + shown + ": the host must be an IPv4 address, [IPv6] or localhost";
		return std::nullopt;
	}
	out.loopback = (ntohl(a.sin_addr.s_addr) >> 24) == 127;
	std::memcpy(&out.address, &a, sizeof a);
	out.length = sizeof a;
	return out;
}

std::optional<Settings> settings_from_config(const std::string &snapshot_dir, const DeviceRunner *devices)
{
	const auto listen = config::http_listen();
	if (!listen) {
		return std::nullopt;
	}
	Settings s;
	// An IPv6 host gets its brackets back, since parse_listen needs them: "::1" with 8080 becomes
	// "[::1]:8080".
	const bool v6 = listen->host.find(':') != std::string::npos;
	s.listen = (v6 ? "[" + listen->host + "]" : listen->host) + ":" + std::to_string(listen->port);
	s.token_file = config::http_token_file();
	s.certificate_file = config::http_certificate_file();
	s.privatekey_file = config::http_privatekey_file();
	s.max_request_bytes = static_cast<std::size_t>(config::http_max_request_bytes());
	s.max_connections = static_cast<unsigned>(config::http_max_connections());
	s.connection_timeout = config::http_connection_timeout();
	s.snapshot_dir = snapshot_dir;
	s.devices = devices;
	return s;
}

} // namespace tarq::http
