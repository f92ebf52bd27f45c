/*
 * The API's JSON (host/http/http_api.h), built with jansson.
 */
#include "host/http/http_api.h"

#include <jansson.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>

#include "host/camera/camera.h"
#include "host/core/config.h"
#include "host/devices/device_runner.h"
#include "host/http/http_request.h"
#include "tarq/frame.h"

namespace tarq::http {
namespace {

// Drops the one reference that a Json holds. A raw json_t * in this file is either borrowed or
// about to be handed to a _new call.
struct JsonDeleter {
	void operator()(json_t *value) const { json_decref(value); }
};
using Json = std::unique_ptr<json_t, JsonDeleter>;

/* json_object_set_new and json_array_append_new take the reference of what they are given. */
void set(json_t *object, const char *key, json_t *value)
{
	// A null value becomes JSON null instead of a missing key: json_string gives null for text
	// that is not valid UTF-8, and jansson would then refuse to set the key.
	json_object_set_new(object, key, value ? value : json_null());
}

// The text is one line: compact output has no line breaks and those inside strings are escaped.
// The live stream depends on this, as it writes an event after a single "data: ".
std::string dump(const Json &value)
{
	// Reals keep 10 significant digits, so 52.370215700012 goes out as 52.3702157.
	char *text = json_dumps(value.get(), JSON_COMPACT | JSON_ENSURE_ASCII | JSON_REAL_PRECISION(10));
	if (!text) {
		return "null";
	}
	std::string out(text);
	// json_dumps allocates with malloc, so the text is copied and then freed here.
	free(text);
	return out;
}

/* A classifier's value as zentrop writes it, {"value":"..."}: what is inside; else the text itself. */
std::optional<std::string> value_of(const auditlog::Entry &e, const char *name)
{
	const auto raw = e.classifier(name);
	if (!raw) {
		return std::nullopt;
	}
	// A bare scalar such as 42 parses too, but it is no object, so the raw text is returned below,
	// as it is for text that does not parse.
	Json parsed(json_loads(raw->c_str(), JSON_DECODE_ANY, nullptr));
	// inner is borrowed from parsed, so its string must be copied before parsed goes out of scope.
	// A value that is not a string, as in {"value":5}, leaves the whole raw text as the answer.
	const json_t *inner =
		parsed && json_is_object(parsed.get()) ? json_object_get(parsed.get(), "value") : nullptr;
	if (inner && json_is_string(inner)) {
		return std::string(json_string_value(inner));
	}
	return raw;
}

json_t *string_or_null(const std::optional<std::string> &text)
{
	return text ? json_string(text->c_str()) : json_null();
}

/* A coordinate as a number, null when missing or not a finite number. */
json_t *coordinate(const std::optional<std::string> &text)
{
	if (!text || text->empty()) {
		return json_null();
	}
	// strtod stops at the first character it cannot use, so anything left at end means the text is
	// not purely a number: "52.1N" gives null. "nan" and "inf" do parse, and isfinite turns them
	// away.
	char *end = nullptr;
	const double v = std::strtod(text->c_str(), &end);
	if (*end || !std::isfinite(v)) {
		return json_null();
	}
	return json_real(v);
}

// Splits microseconds since the epoch: 1500000 becomes 1 s and 500000 us.
timeval from_us(std::int64_t us)
{
	timeval tv{};
	tv.tv_sec = static_cast<time_t>(us / 1000000);
	tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
	return tv;
}

// Returns a new reference that the caller must hand on. A picture takes precedence over a failure,
// and with neither the snapshot is pending.
json_t *snapshot_json(const auditlog::Snapshot &s)
{
	json_t *o = json_object();
	set(o, "device", json_string(s.device.c_str()));
	if (s.picture) {
		// Only the file name goes into the URL, as the snapshot route takes a single segment:
		// "/var/a/b.jpg" becomes "/snapshots/b.jpg". A path without a slash is used whole.
		const std::size_t slash = s.picture->rfind('/');
		const std::string file =
			slash == std::string::npos ? *s.picture : s.picture->substr(slash + 1);
		set(o, "url", json_string(("/snapshots/" + file).c_str()));
		if (s.picture_us) {
			set(o, "time", json_string(rfc3339(from_us(*s.picture_us)).c_str()));
		}
	} else if (s.failure) {
		set(o, "failure", json_string(s.failure->c_str()));
	} else {
		set(o, "pending", json_true());
	}
	return o;
}

// The result owns the whole tree; the arrays built below pass to it through set.
Json event_object(const auditlog::Entry &e)
{
	Json o(json_object());
	set(o.get(), "id", json_integer(e.id));
	set(o.get(), "time", json_string(rfc3339(e.created).c_str()));
	set(o.get(), "device", json_string(e.objid.c_str()));
	set(o.get(), "context", json_string(e.context.c_str()));
	set(o.get(), "target", string_or_null(value_of(e, "GEO-Sintela-id")));
	set(o.get(), "class", string_or_null(value_of(e, "GEO-Sintela-class")));
	set(o.get(), "lat", coordinate(value_of(e, "GEO-lat")));
	set(o.get(), "lng", coordinate(value_of(e, "GEO-lng")));
	json_t *witnesses = json_array();
	for (const std::string &w : e.witnesses) {
		json_array_append_new(witnesses, json_string(w.c_str()));
	}
	set(o.get(), "witnesses", witnesses);
	json_t *snapshots = json_array();
	// snapshot_json returns a new reference, which the array takes over.
	for (const auditlog::Snapshot &s : e.snapshots) {
		json_array_append_new(snapshots, snapshot_json(s));
	}
	set(o.get(), "snapshots", snapshots);
	return o;
}

} // namespace

std::string rfc3339(const timeval &when)
{
	// gmtime_r writes into the local utc, so threads can format times at once.
	const time_t t = when.tv_sec;
	tm utc{};
	gmtime_r(&t, &utc);
	char buf[40];
	// n is the length written, 19 for a four-digit year, and the fraction is appended there. It is
	// padded to six digits: 123 us must read .000123, not .123.
	const std::size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
	snprintf(buf + n, sizeof buf - n, ".%06ldZ", static_cast<long>(when.tv_usec));
	return buf;
}

std::string event_json(const auditlog::Entry &event)
{
	return dump(event_object(event));
}

std::string events_json(const std::vector<auditlog::Entry> &events, std::int64_t last_id)
{
	Json o(json_object());
	json_t *list = json_array();
	for (const auditlog::Entry &e : events) {
		// release gives up the Json's reference because the array takes it; with get the object
		// would be freed twice.
		json_array_append_new(list, event_object(e).release());
	}
	set(o.get(), "events", list);
	set(o.get(), "last_id", json_integer(last_id));
	return dump(o);
}

// Lists the configured devices, not the running ones. Without a runner the state is "not run",
// with a runner that does not know the device "not added", and the numbers are 0 in both cases.
std::string devices_json(const DeviceRunner *runner)
{
	Json list(json_array());
	for (const auto &device : config::devices()) {
		const auto status = runner ? runner->status(device.objid) : std::nullopt;
		json_t *o = json_object();
		set(o, "objid", json_string(device.objid.c_str()));
		set(o, "interface", json_string(device.interface.c_str()));
		set(o, "state",
			json_string(status ? to_string(status->state) : (runner ? "not added" : "not run")));
		set(o, "restarts", json_integer(status ? status->restarts : 0));
		set(o, "last_result", json_integer(status ? status->last_result : 0));
		set(o, "pause_ms", json_integer(status ? status->pause.count() : 0));
		json_array_append_new(list.get(), o);
	}
	return dump(list);
}

std::string cameras_json()
{
	Json list(json_array());
	for (const auto &cam : camera::all()) {
		// The object id is encoded in the picture's URL, so "Cam 1" gives
		// /api/cameras/Cam%201/latest.jpg, which the route decodes again.
		json_t *o = json_object();
		set(o, "objid", json_string(cam.objid.c_str()));
		set(o, "processors", json_integer(static_cast<json_int_t>(cam.processors)));
		set(o, "latest",
			json_string(("/api/cameras/" + percent_encode(cam.objid) + "/latest.jpg").c_str()));
		json_t *streams = json_array();
		for (int s : camera::listed_streams(cam)) {
			// One set of counts serves all the fields below. The codec stays null until a first
			// frame has been counted, and an audio stream has no policy.
			const auto c = cam.sink->counts(s);
			json_t *so = json_object();
			set(so, "stream", json_integer(s));
			set(so, "codec", c.frames ? json_string(tarq_codec_to_string(c.codec)) : json_null());
			set(so, "width", json_integer(c.width));
			set(so, "height", json_integer(c.height));
			set(so, "policy",
				s != TARQ_STREAM_AUDIO ? json_string(camera::policy_of(cam, s).c_str())
						       : json_null());
			set(so, "fps", json_real(c.frame_rate));
			set(so, "pps", json_real(c.picture_rate));
			set(so, "frames", json_integer(static_cast<json_int_t>(c.frames)));
			set(so, "pictures", json_integer(static_cast<json_int_t>(c.pictures)));
			json_array_append_new(streams, so);
		}
		set(o, "streams", streams);
		json_array_append_new(list.get(), o);
	}
	return dump(list);
}

} // namespace tarq::http
