/*
 * What an HTTP request asks for, read from its raw path and query: the
 * route, its id or name, and the query's numbers. Pure functions with no
 * server behind them, so the fuzz target and the tests call them as the
 * server does.
 *
 * The server hands the path over as it came on the wire (no unescaping:
 * libmicrohttpd's own is turned off), so an encoded slash is still seen as
 * one. A path is refused (400) when it holds an encoded slash or backslash,
 * a bad or NUL escape, or a "." or ".." segment, before any route is looked
 * at; an unknown path is 404. A snapshot's name is a plain file name
 * ([A-Za-z0-9_-] and inner dots, ending in .jpg), never a path.
 *
 * Threads: any; nothing is shared.
 */
#ifndef TARQ_HOST_HTTP_REQUEST_H
#define TARQ_HOST_HTTP_REQUEST_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarq::http {

enum class Endpoint {
	page,          /* GET / */
	events,        /* GET /api/events */
	event,         /* GET /api/events/<id> */
	live,          /* GET /api/events/live */
	devices,       /* GET /api/devices */
	cameras,       /* GET /api/cameras */
	camera_latest, /* GET /api/cameras/<objid>/latest.jpg */
	snapshot,      /* GET /snapshots/<name>.jpg */
	metrics,       /* GET /metrics */
};

/* A refusal: the status and the text of its body. */
struct Refusal {
	int status = 400;
	std::string message;
};

struct Route {
	Endpoint endpoint = Endpoint::page;
	std::int64_t id = 0; /* event */
	std::string name;    /* camera_latest: the camera's object id; snapshot: the file name */
};

/* The route of a raw path, or the refusal in *refusal. */
std::optional<Route> route(std::string_view raw_path, Refusal *refusal);

/* %XX and (in a query) '+' decoded; nullopt on a bad escape or a NUL. */
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);

/* text as one path segment: every byte but A-Z a-z 0-9 - . _ ~ as %XX. */
std::string percent_encode(std::string_view text);

/* A query's arguments as sent: raw names and values (a value is absent without '='). */
using Arguments = std::vector<std::pair<std::string, std::optional<std::string>>>;

/* name=value&... split as sent, still encoded. */
Arguments split_query(std::string_view raw_query);

inline constexpr std::size_t kDefaultLimit = 100;
inline constexpr std::size_t kMaxLimit = 1000;

struct EventsQuery {
	std::int64_t after = 0;
	std::size_t limit = kDefaultLimit;
};

/*
 * The query of /api/events and /api/events/live: after (an id, 0 or more)
 * and limit (1 to kMaxLimit). Other names are ignored; a bad value is a 400
 * that names the argument.
 */
std::optional<EventsQuery> events_query(const Arguments &raw, Refusal *refusal);

/* A decimal id of 0 or more that fits in 63 bits, nothing else around it. */
std::optional<std::int64_t> parse_id(std::string_view text);

/* A snapshot's file name: see above. */
bool snapshot_name(std::string_view name);

} // namespace tarq::http

#endif /* TARQ_HOST_HTTP_REQUEST_H */
