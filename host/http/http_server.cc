/*
 * The HTTP door's server (host/http/http_server.h): the daemon, the guards
 * every request passes (connections, size, token, method, path) and the
 * handlers of each endpoint.
 */
#include "host/http/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "host/audit/auditlog.h"
#include "host/camera/camera.h"
#include "host/core/logger.h"
#include "host/core/metrics.h"
#include "host/http/http_api.h"
#include "host/http/http_live.h"
#include "host/http/http_page.h"
#include "host/http/http_request.h"
#include "host/media/snapshot_jpeg.h"
#include "tarq/frame.h"
#include "tarq/logger.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace tarq::http {
namespace {

/* Connections that libmicrohttpd takes past max_connections, to answer them 503 rather than drop them. */
constexpr unsigned kRefusalSlots = 8;

// Reads a whole file in binary, so its bytes are kept as they are. An empty file gives an empty
// text and true; read_token turns that into an error of its own.
bool read_text(const std::string &path, std::string *text, std::string *error)
{
	std::ifstream in(path, std::ios::binary);
	if (!in) {
		*error = "cannot read '" + path + "': " + strerror(errno);
		return false;
	}
	std::ostringstream s;
	s << in.rdbuf();
	*text = s.str();
	return true;
}

/* The token: the file's first line, without surrounding blanks. */
bool read_token(const std::string &path, std::string *token, std::string *error)
{
	struct stat st {};
	if (stat(path.c_str(), &st) != 0) {
		*error = "token file '" + path + "': " + strerror(errno);
		return false;
	}
	// The mode is checked before the file is read, so a token that other users could read does not
	// come into use.
	if (st.st_mode & S_IROTH) {
		*error = "token file '" + path + "' is readable by every user: make it mode 0600";
		return false;
	}
	std::string text;
	if (!read_text(path, &text, error)) {
		return false;
	}
	// Without a newline find returns npos and substr keeps the whole text. "\r" counts as blank,
	// so a file with CRLF line ends gives the same token.
	text = text.substr(0, text.find('\n'));
	const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
	while (!text.empty() && blank(text.back())) {
		text.pop_back();
	}
	std::size_t start = 0;
	while (start < text.size() && blank(text[start])) {
		++start;
	}
	*token = text.substr(start);
	// An empty token would make authorised let every request through, so a configured file without
	// one stops the start instead.
	if (token->empty()) {
		*error = "token file '" + path + "' holds no token";
		return false;
	}
	return true;
}

/* Equal texts, in a time that depends on the given text's length only. */
bool equal_in_constant_time(const std::string &given, const std::string &expected)
{
	// The length difference has to be part of the result: with "ab" expected, "abab" matches at
	// every position, since the index wraps round, and only this term tells them apart.
	unsigned diff = given.size() != expected.size();
	// Runs to the end even after a mismatch, so the time does not show how many leading characters
	// were right. The modulo keeps the index within expected when given is longer.
	for (std::size_t i = 0; i < given.size(); ++i) {
		diff |= static_cast<unsigned char>(
			given[i] ^ expected[expected.empty() ? 0 : i % expected.size()]);
	}
	return diff == 0;
}

/* libmicrohttpd's unescaping is off: the path and query reach the handlers as sent. */
size_t keep_as_sent(void *, MHD_Connection *, char *s)
{
	// The callback must return the length of the text it leaves in s. Since s is unchanged, route
	// and events_query do the decoding, and do it once.
	return strlen(s);
}

// One request's progress across the repeated calls of handle: made in the first, freed by
// on_completed. body counts the body bytes received so far.
struct RequestState {
	std::size_t body = 0;
	bool too_large = false;
};

} // namespace

// The state that all connection threads share. start fills the settings, token, metrics and feed
// before the daemon runs, and handlers only read those pointers; what changes later is atomic or
// guarded by jpeg_mutex.
struct Server::Impl {
	Settings settings;
	std::string token;
	std::string certificate, key; /* PEM, for libmicrohttpd's lifetime */
	int port = 0;
	std::string host_text;
	MHD_Daemon *daemon = nullptr;
	std::unique_ptr<Feed> feed;
	// Includes the connections that are only being told 503, as on_connection counts each one
	// before its request is looked at.
	std::atomic<unsigned> open_connections{0};

	/* Requests by status, looked up once per code. */
	std::array<std::atomic<metrics::Counter *>, 600> by_code{};
	metrics::Gauge *connections = nullptr;
	metrics::Gauge *streams = nullptr;

	/* The latest picture of each camera as JPEG, while it is the latest. */
	struct Cached {
		// Kept for comparison only and not dereferenced: the cache holds no reference, so the
		// frame may be gone by now.
		const tarq_frame *frame = nullptr;
		std::int64_t received_us = 0;
		std::shared_ptr<const std::vector<unsigned char>> jpeg;
	};
	std::mutex jpeg_mutex;
	snapshot::JpegEncoder encoder;        /* guarded by jpeg_mutex */
	std::map<std::string, Cached> cached; /* guarded by jpeg_mutex */

	// The order matters. MHD_stop_daemon waits for the connection threads, and one inside
	// Stream::next leaves only once the feed is stopped. The feed object itself is destroyed after
	// this body, when no stream refers to it any more.
	~Impl()
	{
		if (feed) {
			feed->stop();
		}
		if (daemon) {
			MHD_stop_daemon(daemon);
		}
	}

	// Called from many connection threads. The slot for a status is null until that status is
	// first answered; codes from 600 up have no slot and are not counted.
	void count(unsigned status)
	{
		if (status >= by_code.size()) {
			return;
		}
		metrics::Counter *c = by_code[status].load(std::memory_order_acquire);
		if (!c) {
			c = metrics::counter("tarq_http_requests_total",
				"HTTP requests answered, by status code", {{"code", std::to_string(status)}});
			// Release pairs with the acquire load above, so a thread that sees the pointer also
			// sees the counter behind it set up.
			by_code[status].store(c, std::memory_order_release);
		}
		if (c) {
			c->inc();
		}
	}

	// Takes over the caller's reference to response, which must not be used afterwards. The
	// handlers' answers all pass through here, so each gets the nosniff header and is counted.
	MHD_Result send(MHD_Connection *connection, unsigned status, MHD_Response *response)
	{
		MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
		const MHD_Result r = MHD_queue_response(connection, status, response);
		// Drops only our reference; the queued response holds one of its own until it has been
		// sent.
		MHD_destroy_response(response);
		count(status);
		return r;
	}

	MHD_Result send_text(MHD_Connection *connection, unsigned status, const std::string &body,
		const char *type)
	{
		// Copied, because body is often a temporary of the caller and the response is sent after
		// the handler has returned.
		MHD_Response *response = MHD_create_response_from_buffer(body.size(),
			const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
		MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
		MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
		return send(connection, status, response);
	}

	MHD_Result refuse(MHD_Connection *connection, const Refusal &refusal)
	{
		// Built by hand. A quote or a backslash in the message gets a backslash before it, so that
		// the JSON string does not end early.
		std::string body = "{\"status\":" + std::to_string(refusal.status) + ",\"error\":\"";
		for (char c : refusal.message) {
			body += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
		}
		body += "\"}\n";
		MHD_Response *response =
			MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
		MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
		// HTTP requires a 401 to name the scheme to use and a 405 to list the methods allowed.
		switch (refusal.status) {
		case 401:
			MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE,
				"Bearer realm=\"tarq\"");
			break;
		case 405:
			MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
			break;
		case 503:
			MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, "1");
			break;
		case 413:
		case 400:
			/* What follows the request on this connection cannot be trusted to start a request. */
			MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
			break;
		default:
			break;
		}
		return send(connection, static_cast<unsigned>(refusal.status), response);
	}

	static MHD_Result add_size(void *cls, MHD_ValueKind, const char *key, const char *value)
	{
		*static_cast<std::size_t *>(cls) += strlen(key) + (value ? strlen(value) : 0) + 4;
		// MHD_YES asks for the next value; MHD_NO would end the walk and leave the sum too small.
		return MHD_YES;
	}

	static MHD_Result add_argument(void *cls, MHD_ValueKind, const char *key, const char *value)
	{
		// Keeps "name" apart from "name=": without '=' libmicrohttpd passes a null value, which is
		// stored as absent.
		static_cast<Arguments *>(cls)->emplace_back(key,
			value ? std::optional<std::string>(value) : std::nullopt);
		return MHD_YES;
	}

	/* The request line and headers as sent, near enough to hold them to max_request_bytes. */
	std::size_t head_size(MHD_Connection *connection, const char *url, const char *method)
	{
		std::size_t size = strlen(url) + strlen(method) + 12;
		MHD_get_connection_values(connection, MHD_HEADER_KIND, add_size, &size);
		// url comes without the query, so the arguments are added separately; otherwise a long
		// query would escape the limit.
		MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, add_size, &size);
		return size;
	}

	bool authorised(MHD_Connection *connection)
	{
		// No token is configured, which start permits only for a loopback address.
		if (token.empty()) {
			return true;
		}
		const char *header = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
			MHD_HTTP_HEADER_AUTHORIZATION);
		constexpr const char kScheme[] = "Bearer ";
		// The scheme is compared without regard to case, so "bearer" passes too, while the token
		// after it must match exactly. sizeof kScheme - 1 is 7, the length without the closing
		// NUL.
		if (!header || strncasecmp(header, kScheme, sizeof kScheme - 1) != 0) {
			return false;
		}
		return equal_in_constant_time(header + sizeof kScheme - 1, token);
	}

	// libmicrohttpd calls this several times per request: first with the headers alone, then for
	// each piece of the body, and last with a size of zero. *req_cls is null in the first call and
	// carries the state to the others. Only the last call routes the request.
	MHD_Result handle(MHD_Connection *connection, const char *url, const char *method,
		size_t *upload_data_size, void **req_cls)
	{
		auto *state = static_cast<RequestState *>(*req_cls);
		if (!state) {
			/* The headers are in: the guards that need no body. */
			state = new RequestState;
			*req_cls = state;
			// This connection is already counted, hence the strict comparison: with
			// max_connections at 10 the eleventh sees 11 and is refused.
			if (open_connections.load() > settings.max_connections) {
				return refuse(connection, {503, "too many connections: try again later"});
			}
			const char *length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
				MHD_HTTP_HEADER_CONTENT_LENGTH);
			// An absent length counts as 0; a chunked body is measured as it arrives.
			const unsigned long long body = length ? strtoull(length, nullptr, 10) : 0;
			const std::size_t head = head_size(connection, url, method);
			/* Compared without a sum: a length near 2^64 would wrap it round to a small one. */
			if (head > settings.max_request_bytes || body > settings.max_request_bytes - head) {
				return refuse(connection,
					{413,
						"request larger than " +
							std::to_string(settings.max_request_bytes) +
							" bytes"});
			}
			// Checked before the path is read, so without the token every path gets the same 401,
			// whether it exists or not.
			if (!authorised(connection)) {
				return refuse(connection, {401, "a valid bearer token is needed"});
			}
			if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
				strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
				return refuse(connection,
					{405, std::string("method not allowed: only GET and HEAD")});
			}
			// Returning without an answer makes libmicrohttpd go on to the body, if there is one,
			// and then to the last call.
			return MHD_YES;
		}
		// The bytes are counted and dropped, as no endpoint uses a body. Setting the size to 0
		// reports them as consumed; otherwise they would be offered again.
		if (*upload_data_size) {
			/* A body without a length (chunked) is held to the same bound. */
			state->body += *upload_data_size;
			*upload_data_size = 0;
			// Only noted here, because libmicrohttpd takes no answer in the middle of an upload.
			// The last call sends the 413.
			state->too_large =
				state->body + head_size(connection, url, method) > settings.max_request_bytes;
			return MHD_YES;
		}
		if (state->too_large) {
			return refuse(connection,
				{413,
					"request larger than " + std::to_string(settings.max_request_bytes) +
						" bytes"});
		}
		Refusal refusal;
		// url is still as sent, which route needs in order to see encoded slashes.
		const auto r = route(url, &refusal);
		if (!r) {
			return refuse(connection, refusal);
		}
		// Only the live stream needs to know of a HEAD; for the other endpoints libmicrohttpd
		// leaves the body out by itself.
		return dispatch(connection, *r, strcmp(method, MHD_HTTP_METHOD_HEAD) == 0);
	}

	// Collects the arguments undecoded, since events_query decodes them. Returns nothing, with
	// *refusal filled in, when one is bad.
	std::optional<EventsQuery> query_of(MHD_Connection *connection, Refusal *refusal)
	{
		Arguments args;
		MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, add_argument, &args);
		return events_query(args, refusal);
	}

	MHD_Result dispatch(MHD_Connection *connection, const Route &r, bool head)
	{
		switch (r.endpoint) {
		case Endpoint::page:
			return send_page(connection);
		case Endpoint::metrics:
			return send_text(connection, 200, metrics::render(), metrics::kContentType);
		case Endpoint::events:
			return send_events(connection);
		case Endpoint::event:
			return send_event(connection, r.id);
		case Endpoint::live:
			return send_live(connection, head);
		case Endpoint::devices:
			return send_text(connection, 200, devices_json(settings.devices), "application/json");
		case Endpoint::cameras:
			return send_text(connection, 200, cameras_json(), "application/json");
		case Endpoint::camera_latest:
			return send_latest(connection, r.name);
		case Endpoint::snapshot:
			return send_snapshot(connection, r.name);
		}
		return refuse(connection, {404, "no such page or endpoint"});
	}

	MHD_Result send_page(MHD_Connection *connection)
	{
		const std::string_view page = live_page();
		// Not copied: the page is built into the binary and outlives the response.
		MHD_Response *response = MHD_create_response_from_buffer(page.size(),
			const_cast<char *>(page.data()), MHD_RESPMEM_PERSISTENT);
		MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html; charset=utf-8");
		/* The page is whole in itself: nothing may load from elsewhere. */
		MHD_add_response_header(response, "Content-Security-Policy",
			"default-src 'self'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src 'self'");
		MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
		return send(connection, 200, response);
	}

	// Returns 0 for an empty store and also when the read fails, so the caller must look at *error
	// to tell the two apart.
	std::int64_t newest_id(std::string *error)
	{
		auditlog::Query q;
		q.limit = 1;
		q.newest = true;
		q.db_path = settings.audit_db;
		const auto newest = auditlog::read(q, error);
		return newest.empty() ? 0 : newest.back().id;
	}

	MHD_Result send_events(MHD_Connection *connection)
	{
		Refusal refusal;
		const auto query = query_of(connection, &refusal);
		if (!query) {
			return refuse(connection, refusal);
		}
		auditlog::Query q;
		q.after_id = query->after;
		q.limit = query->limit;
		q.db_path = settings.audit_db;
		std::string error;
		const auto events = auditlog::read(q, &error);
		// Read after the events, and only if that went well. The client can compare the two: with
		// 250 events stored and a limit of 100, last_id is 250 while the list ends earlier, so
		// there is more to ask for.
		const std::int64_t last = error.empty() ? newest_id(&error) : 0;
		if (!error.empty()) {
			return refuse(connection, {503, "the audit log cannot be read now"});
		}
		return send_text(connection, 200, events_json(events, last), "application/json");
	}

	MHD_Result send_event(MHD_Connection *connection, std::int64_t id)
	{
		auditlog::Query q;
		// Asks for the first event after id - 1, so for 7 it reads on from 6. route has refused 0,
		// so this does not go below 0.
		q.after_id = id - 1;
		q.limit = 1;
		q.db_path = settings.audit_db;
		std::string error;
		const auto events = auditlog::read(q, &error);
		if (!error.empty()) {
			return refuse(connection, {503, "the audit log cannot be read now"});
		}
		// If event 7 is gone the read may return 8 instead, so the id has to be compared.
		if (events.empty() || events.front().id != id) {
			return refuse(connection, {404, "no such event"});
		}
		return send_text(connection, 200, event_json(events.front()), "application/json");
	}

	// Adapts Stream::next to libmicrohttpd's reader. The position is ignored because the stream
	// keeps its own place. next blocks until it has bytes or the feed stops, which it reports as
	// -1.
	static ssize_t stream_next(void *cls, uint64_t, char *buf, size_t max)
	{
		const long n = static_cast<Stream *>(cls)->next(buf, max);
		return n < 0 ? MHD_CONTENT_READER_END_OF_STREAM : n;
	}

	// Keeps the server next to the stream, so that the response's free callback can lower the
	// gauge.
	struct LiveStream {
		Stream stream;
		Impl *server;
	};

	MHD_Result send_live(MHD_Connection *connection, bool head)
	{
		Refusal refusal;
		const auto query = query_of(connection, &refusal);
		if (!query) {
			return refuse(connection, refusal);
		}
		// The starting point is chosen in rising order of precedence: the newest event, then the
		// query's after, then Last-Event-ID.
		std::int64_t after = feed->last_id();
		bool asked = false;
		// query->after is 0 both for "after=0" and when the argument is absent. The first means
		// everything from the start, the second only what is new, so the name itself is looked
		// for.
		MHD_get_connection_values(
			connection, MHD_GET_ARGUMENT_KIND,
			[](void *cls, MHD_ValueKind, const char *key, const char *) {
				*static_cast<bool *>(cls) |= strcmp(key, "after") == 0;
				return MHD_YES;
			},
			&asked);
		if (asked) {
			after = query->after;
		}
		/* A browser that reconnects says where it was. */
		const char *last = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Last-Event-ID");
		// Wins over after, because a browser reconnects to the same URL: with "?after=5" still in
		// it, events already received would be sent again.
		if (last) {
			const auto id = parse_id(last);
			if (!id) {
				return refuse(connection, {400, "Last-Event-ID must be an event id"});
			}
			after = *id;
		}
		if (head) {
			/* No stream: libmicrohttpd would send its last chunk even to a HEAD, a body the client reads as the next answer. */
			MHD_Response *response =
				MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
			MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
			MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
			return send(connection, 200, response);
		}
		// Half the connection's time-out, so that a comment line goes out before an idle stream is
		// closed, but between 1 and 15 s: a time-out of 10 s gives 5, one of 60 s gives 15.
		const auto keepalive = std::chrono::seconds(
			std::clamp<long long>(settings.connection_timeout.count() / 2, 1, 15));
		// Owned by the response from its creation on; the free callback below deletes it when the
		// response goes.
		auto *live = new LiveStream{Stream(*feed, after, keepalive), this};
		// With the size unknown the answer stays open until the reader reports the end. 4096 is
		// the block size for the reader's buffer.
		MHD_Response *response = MHD_create_response_from_callback(
			MHD_SIZE_UNKNOWN, 4096,
			[](void *cls, uint64_t pos, char *buf, size_t max) {
				return stream_next(&static_cast<LiveStream *>(cls)->stream, pos, buf, max);
			},
			live,
			[](void *cls) {
				auto *l = static_cast<LiveStream *>(cls);
				l->server->streams->add(-1);
				delete l;
			});
		// Balanced by the -1 in the free callback. It comes before send, since a response that
		// cannot be queued is freed in there.
		streams->add(1);
		MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
		MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
		return send(connection, 200, response);
	}

	MHD_Result send_jpeg(MHD_Connection *connection,
		std::shared_ptr<const std::vector<unsigned char>> jpeg)
	{
		// Copied, because jpeg may be the last reference once a newer picture has replaced the
		// cached one, and the response outlives this call.
		MHD_Response *response = MHD_create_response_from_buffer(jpeg->size(),
			const_cast<unsigned char *>(jpeg->data()), MHD_RESPMEM_MUST_COPY);
		MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "image/jpeg");
		MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
		return send(connection, 200, response);
	}

	MHD_Result send_latest(MHD_Connection *connection, const std::string &objid)
	{
		// An unknown camera ends here, before cached[objid] below could add an entry for a name
		// that a client made up.
		const auto cam = camera::find(objid);
		if (!cam) {
			return refuse(connection, {404, "no such camera"});
		}
		for (int stream : camera::video_streams(*cam)) {
			const pipeline::LatestPicture latest = cam->sink->latest_picture(stream);
			// The first video stream that has a picture is used; streams without one are passed
			// over.
			if (!latest.frame) {
				continue;
			}
			const auto *picture = static_cast<const AVFrame *>(
				tarq_frame_get_data(latest.frame.get(), TARQ_FRAMEDATA_DECODED, nullptr));
			std::shared_ptr<const std::vector<unsigned char>> jpeg;
			{
				// Held through the encoding: the encoder is shared, and requests that arrive
				// together for the same picture then encode it once, with the later ones finding
				// it in the cache.
				std::lock_guard lock(jpeg_mutex);
				Cached &c = cached[objid];
				// The address alone is not enough, as a new frame may be allocated where an old
				// one was freed; the time received tells them apart.
				if (c.jpeg && c.frame == latest.frame.get() &&
					c.received_us == latest.received_us) {
					jpeg = c.jpeg;
				} else {
					auto fresh = std::make_shared<std::vector<unsigned char>>();
					std::string error;
					// A failure leaves the cache entry as it was, so the next request tries again.
					if (!encoder.encode(picture, fresh.get(), &error)) {
						return refuse(connection,
							{503,
								"the latest picture cannot be encoded: " +
									error});
					}
					// The cache and this request share the JPEG, so it can be sent after the lock
					// is released, even if another thread replaces the entry meanwhile.
					c = {latest.frame.get(), latest.received_us, fresh};
					jpeg = fresh;
					encoded->inc();
				}
			}
			return send_jpeg(connection, jpeg);
		}
		return refuse(connection, {503, "no picture from this camera yet"});
	}

	MHD_Result send_snapshot(MHD_Connection *connection, const std::string &name)
	{
		// name is opened relative to this folder. route has let only plain file names through,
		// without a slash, so it cannot lead elsewhere.
		const int dir = open(settings.snapshot_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (dir < 0) {
			return refuse(connection, {404, "no such snapshot"});
		}
		/* Only a plain file of the folder itself: never through a link. */
		const int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
		close(dir);
		struct stat st {};
		// The checks are made on the open file, not on its name, so the file cannot be swapped in
		// between. O_NONBLOCK matters for a FIFO, whose open would otherwise wait for a writer
		// before S_ISREG could turn it away.
		if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
			if (fd >= 0) {
				close(fd);
			}
			return refuse(connection, {404, "no such snapshot"});
		}
		/* The response owns fd from here. */
		MHD_Response *response = MHD_create_response_from_fd(static_cast<size_t>(st.st_size), fd);
		MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "image/jpeg");
		MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "max-age=3600");
		return send(connection, 200, response);
	}

	// Counts encodings, not requests: an answer from the cache does not raise it.
	metrics::Counter *encoded = nullptr;
};

namespace {

MHD_Result on_request(void *cls, MHD_Connection *connection, const char *url, const char *method,
	const char *, const char *, size_t *upload_data_size, void **req_cls)
{
	return static_cast<Server::Impl *>(cls)->handle(connection, url, method, upload_data_size, req_cls);
}

// Runs once a request has ended, however it ended. *req_cls may still be null if handle was not
// reached, and deleting null does nothing.
void on_completed(void *, MHD_Connection *, void **req_cls, MHD_RequestTerminationCode)
{
	delete static_cast<RequestState *>(*req_cls);
	*req_cls = nullptr;
}

// Runs for each connection, not each request: several requests on one kept-alive connection count
// once. start must have set the gauge before the daemon runs.
void on_connection(void *cls, MHD_Connection *, void **, MHD_ConnectionNotificationCode code)
{
	auto *impl = static_cast<Server::Impl *>(cls);
	if (code == MHD_CONNECTION_NOTIFY_STARTED) {
		impl->open_connections.fetch_add(1);
		impl->connections->add(1);
	} else {
		impl->open_connections.fetch_sub(1);
		impl->connections->add(-1);
	}
}

// Longer messages are cut to 511 characters. Line breaks at the end are removed, as the message
// becomes part of a log line.
void on_log(void *, const char *fmt, va_list ap)
{
	char text[512];
	vsnprintf(text, sizeof text, fmt, ap);
	std::size_t n = strlen(text);
	while (n && text[n - 1] == '\n') {
		text[--n] = '\0';
	}
	tarq_debug(1, "libmicrohttpd: %s", text);
}

// Returns a listening socket that the caller owns, or -1 with *error set.
int bind_socket(const ListenAddress &address, std::string *error)
{
	const int fd = socket(address.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		*error = std::string("cannot make a socket: ") + strerror(errno);
		return -1;
	}
	const int one = 1;
	// Lets a restarted host bind again while old connections on the port are still in TIME_WAIT.
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
	if (address.address.ss_family == AF_INET6) {
		// Without this, listening on [::] could take the IPv4 port as well.
		setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
	}
	if (bind(fd, reinterpret_cast<const sockaddr *>(&address.address), address.length) != 0 ||
		listen(fd, 64) != 0) {
		*error = std::string("cannot listen there: ") + strerror(errno);
		close(fd);
		return -1;
	}
	return fd;
}

} // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl))
{
}

// Defined here, where Impl is a complete type, which unique_ptr needs in order to delete it.
Server::~Server() = default;

int Server::port() const
{
	return impl_->port;
}

std::string Server::url() const
{
	const bool tls = !impl_->certificate.empty();
	return std::string(tls ? "https" : "http") + "://" + impl_->host_text + ":" +
		std::to_string(impl_->port) + "/";
}

// Checks the settings first, then starts the feed, binds the socket and starts the daemon. On
// failure it returns null with *error set, and destroying impl undoes what had been started, the
// feed's thread included.
std::unique_ptr<Server> Server::start(const Settings &settings, std::string *error)
{
	const auto address = parse_listen(settings.listen, error);
	if (!address) {
		return nullptr;
	}
	auto impl = std::make_unique<Impl>();
	impl->settings = settings;
	if (!address->loopback && settings.token_file.empty()) {
		*error = "listen address '" +
			(settings.listen.size() <= 32 ? settings.listen : std::string("...")) +
			"' is not loopback: set token_file, so that only holders of the token are answered";
		return nullptr;
	}
	// A time-out of 0 has to be refused, because libmicrohttpd takes it to mean no time-out at
	// all.
	if (settings.max_request_bytes < 256 || settings.max_connections < 1 ||
		settings.connection_timeout.count() < 1) {
		*error =
			"limits too small: max_request_bytes from 256, max_connections from 1, connection_timeout from 1 s";
		return nullptr;
	}
	if (!settings.token_file.empty() && !read_token(settings.token_file, &impl->token, error)) {
		return nullptr;
	}
	if (settings.certificate_file.empty() != settings.privatekey_file.empty()) {
		*error = "TLS needs both certificate_file and privatekey_file";
		return nullptr;
	}
	if (!settings.certificate_file.empty() &&
		(!read_text(settings.certificate_file, &impl->certificate, error) ||
			!read_text(settings.privatekey_file, &impl->key, error))) {
		return nullptr;
	}
	// The metrics and the feed must exist before the daemon starts, because its threads use them
	// without a null check from the first connection on.
	impl->connections = metrics::gauge("tarq_http_connections", "Open HTTP connections");
	impl->streams = metrics::gauge("tarq_http_live_streams", "Clients of the live event stream");
	impl->encoded = metrics::counter("tarq_http_latest_pictures_encoded_total",
		"Cameras' latest pictures encoded as JPEG on request");
	impl->feed = std::make_unique<Feed>(settings.audit_db, settings.live_poll);

	const int fd = bind_socket(*address, error);
	if (fd < 0) {
		return nullptr;
	}
	char host[INET6_ADDRSTRLEN] = "";
	sockaddr_storage bound{};
	socklen_t length = sizeof bound;
	// Asks the socket rather than the settings: for port 0 the system has chosen one, and only
	// this call tells which.
	getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length);
	if (bound.ss_family == AF_INET6) {
		const auto *a = reinterpret_cast<const sockaddr_in6 *>(&bound);
		inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
		impl->host_text = std::string("[") + host + "]";
		impl->port = ntohs(a->sin6_port);
	} else {
		const auto *a = reinterpret_cast<const sockaddr_in *>(&bound);
		inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
		impl->host_text = host;
		impl->port = ntohs(a->sin_port);
	}

	// Each connection has its own thread, so a live stream may block in Stream::next without
	// holding up the others.
	unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL |
		MHD_USE_ERROR_LOG;
	if (bound.ss_family == AF_INET6) {
		flags |= MHD_USE_IPv6;
	}
	if (!impl->certificate.empty()) {
		flags |= MHD_USE_TLS;
	}
	/* libmicrohttpd takes the pool whole per connection: headers past 1 MiB are no request of ours. */
	const size_t memory = std::clamp<size_t>(settings.max_request_bytes * 2, 32 * 1024, 1024 * 1024);
	// Handed to the callbacks as their context. It stays valid when impl is moved into the Server,
	// since the Impl itself does not move.
	Impl *self = impl.get();
	MHD_OptionItem tls_options[] = {
		{MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char *>(impl->certificate.c_str())},
		{MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char *>(impl->key.c_str())},
		{MHD_OPTION_END, 0, nullptr},
	};
	// The options are variadic and read by type, so each value must have exactly the type
	// libmicrohttpd expects: size_t for the memory limit, unsigned for the time-out. Without TLS
	// the option array starts at its end marker and so is empty.
	impl->daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, on_request, self,
		MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT,
		settings.max_connections + kRefusalSlots, MHD_OPTION_CONNECTION_TIMEOUT,
		static_cast<unsigned>(settings.connection_timeout.count()),
		MHD_OPTION_CONNECTION_MEMORY_LIMIT, memory, MHD_OPTION_NOTIFY_COMPLETED, on_completed, self,
		MHD_OPTION_NOTIFY_CONNECTION, on_connection, self, MHD_OPTION_UNESCAPE_CALLBACK, keep_as_sent,
		self, MHD_OPTION_EXTERNAL_LOGGER, on_log, self, MHD_OPTION_ARRAY,
		impl->certificate.empty() ? &tls_options[2] : tls_options, MHD_OPTION_END);
	if (!impl->daemon) {
		close(fd);
		*error = impl->certificate.empty()
			? "libmicrohttpd did not start"
			: "libmicrohttpd did not start: check the certificate and its private key";
		return nullptr;
	}
	return std::unique_ptr<Server>(new Server(std::move(impl)));
}

} // namespace tarq::http
