/*
 * What the HTTP door is told: where it listens, who may ask, its limits, and
 * where its answers come from; and the reading of a listen address.
 *
 * An address other than loopback (127.0.0.0/8, ::1) is refused without a
 * token file: the door has no other guard. With one, every request needs
 * `Authorization: Bearer <token>`.
 *
 * Threads: any; nothing is shared.
 */
#ifndef TARQ_HOST_HTTP_SETTINGS_H
#define TARQ_HOST_HTTP_SETTINGS_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace tarq {
class DeviceRunner;
}

namespace tarq::http {

struct Settings {
	std::string listen;           /* "127.0.0.1:8080", "[::1]:8080", "localhost:0" */
	std::string token_file;       /* the token on its first line; empty for none */
	std::string certificate_file; /* TLS when both are set (PEM) */
	std::string privatekey_file;
	std::size_t max_request_bytes = 65536; /* request line, headers and body together */
	unsigned max_connections = 64;
	std::chrono::seconds connection_timeout{30}; /* idle time before a connection is closed */

	std::string snapshot_dir; /* where /snapshots/ files come from */
	std::string audit_db;     /* empty: the running audit log's database */
	/* How often the live stream looks for newly stored events. */
	std::chrono::milliseconds live_poll{250};
	/* Lent, may be null: the states of /api/devices. */
	const DeviceRunner *devices = nullptr;
};

struct ListenAddress {
	sockaddr_storage address{};
	socklen_t length = 0;
	bool loopback = false;
};

/*
 * The [http] section's settings, when listen is set; nullopt when HTTP is
 * off. snapshot_dir and devices are what the host runs with.
 */
std::optional<Settings> settings_from_config(const std::string &snapshot_dir, const DeviceRunner *devices);

/* host:port with a numeric IPv4 host, [IPv6] or localhost; nullopt with *error naming what is wrong. */
std::optional<ListenAddress> parse_listen(const std::string &text, std::string *error);

} // namespace tarq::http

#endif /* TARQ_HOST_HTTP_SETTINGS_H */
