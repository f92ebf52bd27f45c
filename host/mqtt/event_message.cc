/* Audit events as MQTT messages (see host/mqtt/event_message.h). */
#include "host/mqtt/event_message.h"

#include <jansson.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>

namespace tarq::mqtt {
namespace {

// Drops the one reference that a Json owns. Values reached through that root are borrowed and live
// only as long as it does.
struct JsonDeleter {
	void operator()(json_t *value) const { json_decref(value); }
};
using Json = std::unique_ptr<json_t, JsonDeleter>;

/* The "value" member of a classifier's JSON text, or nothing. */
std::optional<std::string> classifier_value(const auditlog::Entry &e, const char *name)
{
	const std::optional<std::string> text = e.classifier(name);
	if (!text) {
		return std::nullopt;
	}
	// Text that is not a JSON object with a string under "value" gives nothing: {"value":"51.5"}
	// yields 51.5, while {"value":51.5} holds a number and is refused. The result is a copy, since
	// value points into parsed, which is freed on return.
	Json parsed(json_loads(text->c_str(), 0, nullptr));
	const json_t *value = parsed ? json_object_get(parsed.get(), "value") : nullptr;
	if (!json_is_string(value)) {
		return std::nullopt;
	}
	return std::string(json_string_value(value));
}

// json_stringn gives null for text that is not valid UTF-8, and setting a null value fails, so
// such a member is left out just like an absent one.
void set_text(json_t *object, const char *key, const std::optional<std::string> &text)
{
	if (text) {
		json_object_set_new(object, key, json_stringn(text->data(), text->size()));
	}
}

void set_number(json_t *object, const char *key, const std::optional<std::string> &text)
{
	if (!text) {
		return;
	}
	char *end = nullptr;
	const double v = strtod(text->c_str(), &end);
	// The whole text must be a number: "51.5" is taken, "51.5N" stops at the N, and empty text
	// leaves end at the start.
	if (end != text->c_str() && *end == '\0') {
		json_object_set_new(object, key, json_real(v));
	}
}

std::string base_name(const std::string &path)
{
	const size_t slash = path.rfind('/');
	return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

std::string rfc3339(const timeval &tv)
{
	tm utc{};
	const time_t sec = tv.tv_sec;
	gmtime_r(&sec, &utc);
	char text[96];
	// The clamp keeps the fraction at six digits: tv_sec 0 with tv_usec 5 gives
	// 1970-01-01T00:00:00.000005Z.
	const long usec = std::clamp(static_cast<long>(tv.tv_usec), 0L, 999999L);
	snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900,
		utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, usec);
	return text;
}

// An entry without snapshots counts as settled.
bool snapshots_settled(const auditlog::Entry &e)
{
	for (const auditlog::Snapshot &s : e.snapshots) {
		if (!s.picture && !s.failure) {
			return false;
		}
	}
	return true;
}

std::string event_message(const auditlog::Entry &e, bool first_of_track, const std::string &snapshot_base)
{
	// message owns the whole tree and m only borrows it. The _new calls take over the reference
	// they are given, so nothing added below is released on its own.
	Json message(json_object());
	json_t *m = message.get();
	json_object_set_new(m, "type", json_string(first_of_track ? "new" : "update"));
	json_object_set_new(m, "id", json_integer(e.id));
	json_object_set_new(m, "time", json_string(rfc3339(e.created).c_str()));
	json_object_set_new(m, "device", json_stringn(e.objid.data(), e.objid.size()));
	json_object_set_new(m, "context", json_stringn(e.context.data(), e.context.size()));
	set_text(m, "target_id", classifier_value(e, "GEO-Sintela-id"));
	set_text(m, "class", classifier_value(e, "GEO-Sintela-class"));
	set_number(m, "lat", classifier_value(e, "GEO-lat"));
	set_number(m, "lng", classifier_value(e, "GEO-lng"));
	json_t *witnesses = json_array();
	for (const std::string &w : e.witnesses) {
		json_array_append_new(witnesses, json_stringn(w.data(), w.size()));
	}
	json_object_set_new(m, "witnesses", witnesses);
	json_t *snapshots = json_array();
	for (const auditlog::Snapshot &s : e.snapshots) {
		json_t *one = json_object();
		json_object_set_new(one, "device", json_stringn(s.device.data(), s.device.size()));
		// A stored picture wins over a failure. The base must end in a slash, as the file name is
		// appended to it directly.
		if (s.picture) {
			const std::string name = base_name(*s.picture);
			if (!snapshot_base.empty()) {
				json_object_set_new(one, "url", json_string((snapshot_base + name).c_str()));
			} else {
				json_object_set_new(one, "picture", json_string(name.c_str()));
			}
		} else if (s.failure) {
			json_object_set_new(one, "failure",
				json_stringn(s.failure->data(), s.failure->size()));
		} else {
			json_object_set_new(one, "pending", json_true());
		}
		json_array_append_new(snapshots, one);
	}
	json_object_set_new(m, "snapshots", snapshots);
	// Ten significant digits are kept, so 51.123456789012 goes out as 51.12345679. The text is
	// allocated by jansson and freed here; a failed dump yields an empty object.
	char *text = json_dumps(m, JSON_COMPACT | JSON_REAL_PRECISION(10));
	std::string out = text != nullptr ? text : "{}";
	free(text);
	return out;
}

} // namespace tarq::mqtt
