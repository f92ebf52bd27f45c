/*
 * Reading a request's path and query (host/http/http_request.h).
 */
#include "host/http/http_request.h"

#include <charconv>

#include "host/core/utils.h"

namespace tarq::http {
namespace {

// Fills *refusal, which must not be null, and returns the empty route, so that a caller can refuse
// in one return statement.
std::optional<Route> refuse(Refusal *refusal, int status, std::string message)
{
	*refusal = {status, std::move(message)};
	return std::nullopt;
}

/* The path's segments, decoded; the refusal when one is unsafe. */
std::optional<std::vector<std::string>> segments(std::string_view raw, Refusal *refusal)
{
	std::vector<std::string> out;
	// Starts after the leading slash, which route has checked.
	std::size_t at = 1;
	// The bound includes raw.size(), so a trailing slash yields an empty last segment: "/" gives
	// {""}, the page, and "/metrics/" gives {"metrics", ""}, which matches no route.
	while (at <= raw.size()) {
		std::size_t end = raw.find('/', at);
		if (end == std::string_view::npos) {
			end = raw.size();
		}
		const std::string_view piece = raw.substr(at, end - at);
		/* An encoded separator would smuggle a path into one segment. */
		for (std::size_t i = 0; i + 2 < piece.size(); ++i) {
			// Looked for before decoding, since afterwards an encoded slash can't be told from a
			// plain character of the name. %2F is 2 * 16 + 15 = 47, the slash.
			if (piece[i] == '%') {
				const int hi = utils::hex_digit(piece[i + 1]),
					  lo = utils::hex_digit(piece[i + 2]);
				if (hi >= 0 && lo >= 0 && (hi * 16 + lo == '/' || hi * 16 + lo == '\\')) {
					*refusal = {400, "encoded slash in the path"};
					return std::nullopt;
				}
			}
		}
		// A plus sign stands for itself in a path; only a query uses it for a space.
		std::optional<std::string> decoded = percent_decode(piece, false);
		if (!decoded) {
			*refusal = {400, "bad escape in the path"};
			return std::nullopt;
		}
		if (decoded->find('\\') != std::string::npos) {
			*refusal = {400, "backslash in the path"};
			return std::nullopt;
		}
		// Tested on the decoded text, so "%2e%2e" is refused just like "..".
		if (*decoded == "." || *decoded == "..") {
			*refusal = {400, "dot segment in the path"};
			return std::nullopt;
		}
		out.push_back(std::move(*decoded));
		at = end + 1;
	}
	return out;
}

} // namespace

// Decodes once, from left to right: "%2541" becomes "%41" and is not decoded further. Callers must
// therefore pass text that is still as sent.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space)
{
	std::string out;
	out.reserve(text.size());
	for (std::size_t i = 0; i < text.size(); ++i) {
		char c = text[i];
		if (c == '%') {
			// Both digits must be there: in "%4" the second is missing, while "%41" just fits and
			// gives "A".
			if (i + 2 >= text.size()) {
				return std::nullopt;
			}
			const int hi = utils::hex_digit(text[i + 1]), lo = utils::hex_digit(text[i + 2]);
			if (hi < 0 || lo < 0) {
				return std::nullopt;
			}
			c = static_cast<char>(hi * 16 + lo);
			i += 2;
		} else if (plus_is_space && c == '+') {
			c = ' ';
		}
		// Catches %00 as well as a raw NUL, either of which would cut the text short once it is
		// used as a C string.
		if (c == '\0') {
			return std::nullopt;
		}
		out += c;
	}
	return out;
}

std::string percent_encode(std::string_view text)
{
	static const char kHex[] = "0123456789ABCDEF";
	std::string out;
	for (char c : text) {
		// Unsigned, because a byte from 0x80 up may be negative as a char and would then index
		// outside kHex. The byte 0xC3 becomes %C3.
		const auto u = static_cast<unsigned char>(c);
		const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
			(c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
		if (plain) {
			out += c;
		} else {
			out += '%';
			out += kHex[u >> 4];
			out += kHex[u & 15];
		}
	}
	return out;
}

std::optional<std::int64_t> parse_id(std::string_view text)
{
	// The largest 63-bit number has 19 digits. Longer text is refused even when it is only padded
	// with zeros.
	if (text.empty() || text.size() > 19) {
		return std::nullopt;
	}
	// from_chars would accept a minus sign, so the digits are checked first.
	for (char c : text) {
		if (c < '0' || c > '9') {
			return std::nullopt;
		}
	}
	std::int64_t v = 0;
	const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
	// Nineteen digits can still be too large: 9999999999999999999 is refused here as out of range.
	if (ec != std::errc() || end != text.data() + text.size()) {
		return std::nullopt;
	}
	return v;
}

bool snapshot_name(std::string_view name)
{
	constexpr std::string_view kTail = ".jpg";
	// The name must be longer than its ending, so ".jpg" alone is refused, and a leading dot is
	// refused too.
	if (name.size() <= kTail.size() || name.size() > 255 ||
		name.substr(name.size() - kTail.size()) != kTail || name.front() == '.') {
		return false;
	}
	for (char c : name) {
		const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
			c == '_' || c == '-' || c == '.';
		if (!ok) {
			return false;
		}
	}
	return true;
}

std::optional<Route> route(std::string_view raw_path, Refusal *refusal)
{
	if (raw_path.empty() || raw_path.front() != '/') {
		return refuse(refusal, 400, "the path must start with /");
	}
	auto parts = segments(raw_path, refusal);
	if (!parts) {
		return std::nullopt;
	}
	const std::vector<std::string> &p = *parts;
	// Matches the number of segments and then each one in turn; "*" accepts any segment, even an
	// empty one.
	const auto is = [&p](std::initializer_list<std::string_view> want) {
		if (p.size() != want.size()) {
			return false;
		}
		std::size_t i = 0;
		for (std::string_view w : want) {
			if (w != "*" && p[i] != w) {
				return false;
			}
			++i;
		}
		return true;
	};
	Route r;
	if (is({""})) {
		r.endpoint = Endpoint::page;
	} else if (is({"metrics"})) {
		r.endpoint = Endpoint::metrics;
	} else if (is({"api", "events"})) {
		r.endpoint = Endpoint::events;
	} else if (is({"api", "events", "live"})) {
		// Must come before the "*" pattern below, which would take "live" for an event id and
		// answer 400.
		r.endpoint = Endpoint::live;
	} else if (is({"api", "events", "*"})) {
		const auto id = parse_id(p[2]);
		// parse_id accepts 0, which is a valid starting point for after but not the id of an
		// event.
		if (!id || *id == 0) {
			return refuse(refusal, 400, "an event id is a whole number from 1");
		}
		r.endpoint = Endpoint::event;
		r.id = *id;
	} else if (is({"api", "devices"})) {
		r.endpoint = Endpoint::devices;
	} else if (is({"api", "cameras"})) {
		r.endpoint = Endpoint::cameras;
	} else if (is({"api", "cameras", "*", "latest.jpg"}) && !p[2].empty()) {
		// An empty name, as in /api/cameras//latest.jpg, does not get here and ends as a 404.
		r.endpoint = Endpoint::camera_latest;
		r.name = p[2];
	} else if (is({"snapshots", "*"})) {
		// A name of the wrong form gets the same answer as a file that does not exist.
		if (!snapshot_name(p[1])) {
			return refuse(refusal, 404, "no such snapshot");
		}
		r.endpoint = Endpoint::snapshot;
		r.name = p[1];
	} else {
		return refuse(refusal, 404, "no such page or endpoint");
	}
	return r;
}

Arguments split_query(std::string_view raw_query)
{
	Arguments out;
	std::size_t at = 0;
	// An empty query makes one pass with an empty pair, which is skipped, and so gives an empty
	// list. "a=1&&b=2" gives two arguments.
	while (at <= raw_query.size()) {
		std::size_t end = raw_query.find('&', at);
		if (end == std::string_view::npos) {
			end = raw_query.size();
		}
		const std::string_view pair = raw_query.substr(at, end - at);
		if (!pair.empty()) {
			// Splits at the first '=' only, so "a=b=c" is the name "a" with the value "b=c".
			const std::size_t eq = pair.find('=');
			if (eq == std::string_view::npos) {
				out.emplace_back(std::string(pair), std::nullopt);
			} else {
				out.emplace_back(std::string(pair.substr(0, eq)),
					std::string(pair.substr(eq + 1)));
			}
		}
		at = end + 1;
	}
	return out;
}

// Starts from the defaults and lets a later argument replace an earlier one of the same name:
// "limit=5&limit=9" gives 9. A bad escape is refused even in an argument that is otherwise
// ignored.
std::optional<EventsQuery> events_query(const Arguments &raw, Refusal *refusal)
{
	EventsQuery q;
	for (const auto &[raw_name, raw_value] : raw) {
		const auto name = percent_decode(raw_name, true);
		// An argument without '=' is read as empty, so a bare "after" fails in parse_id and is
		// refused.
		const auto value =
			raw_value ? percent_decode(*raw_value, true) : std::optional<std::string>("");
		if (!name || !value) {
			*refusal = {400, "bad escape in the query"};
			return std::nullopt;
		}
		if (*name == "after") {
			const auto id = parse_id(*value);
			if (!id) {
				*refusal = {400, "after must be an event id (a whole number from 0)"};
				return std::nullopt;
			}
			q.after = *id;
		} else if (*name == "limit") {
			const auto n = parse_id(*value);
			// A limit outside the range is refused, not trimmed: 1001 is an error and does not
			// become 1000.
			if (!n || *n < 1 || *n > static_cast<std::int64_t>(kMaxLimit)) {
				*refusal = {400,
					"limit must be a whole number from 1 to " +
						std::to_string(kMaxLimit)};
				return std::nullopt;
			}
			q.limit = static_cast<std::size_t>(*n);
		}
	}
	return q;
}

} // namespace tarq::http
