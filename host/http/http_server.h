/*
 * The HTTP door: a read-only API over the audit store, the devices and the
 * cameras, the live event stream, the metrics and the live page, served by
 * libmicrohttpd.
 *
 *   GET /                               the live page (one HTML file, built in)
 *   GET /api/events?after=<id>&limit=<n> stored events in id order
 *   GET /api/events/<id>                one event
 *   GET /api/events/live                Server-Sent Events, one per stored event
 *   GET /api/devices, /api/cameras      what `device list` and `camera list` show
 *   GET /api/cameras/<objid>/latest.jpg the camera's latest picture, encoded once per picture
 *   GET /snapshots/<name>.jpg           a file of the snapshot folder
 *   GET /metrics                        Prometheus' text format
 *
 * Every refusal has its status and a JSON body {"status", "error"}: 400 for a
 * path or query that is malformed or unsafe, 401 without the token, 404, 405
 * for a method other than GET and HEAD, 413 past max_request_bytes, 503 past
 * max_connections or while what was asked for is not at hand. libmicrohttpd
 * itself answers requests that it cannot parse, and header blocks past its
 * memory pool (twice max_request_bytes, from 32 KiB to 1 MiB).
 *
 * Threads: start() binds the socket before it returns (so port 0 gives the
 * bound port at once). libmicrohttpd accepts on one thread and runs each
 * connection on a thread of its own, which is where the handlers run; a live
 * stream blocks its connection's thread between events, in bounded waits.
 * The destructor ends the streams, then closes every connection and joins.
 */
#ifndef TARQ_HOST_HTTP_SERVER_H
#define TARQ_HOST_HTTP_SERVER_H

#include <memory>
#include <string>

#include "host/http/http_settings.h"

namespace tarq::http {

class Server {
public:
	/* Null, with the reason in *error: a bad address or limit, an unreadable token or certificate, a bind that failed. */
	static std::unique_ptr<Server> start(const Settings &settings, std::string *error);
	~Server();
	Server(const Server &) = delete;
	Server &operator=(const Server &) = delete;

	/* The bound port. */
	int port() const;
	/* "http://127.0.0.1:8080/" (https with TLS; the address as bound). */
	std::string url() const;

	struct Impl;

private:
	explicit Server(std::unique_ptr<Impl> impl);
	std::unique_ptr<Impl> impl_;
};

} // namespace tarq::http

#endif /* TARQ_HOST_HTTP_SERVER_H */
