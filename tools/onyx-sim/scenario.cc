/*
 * Scenarios of onyx-sim: reading them from JSON, and the state of each target
 * at a given time, the way a real Onyx server keeps one record per detection
 * and updates it in place. Pure functions, safe on any thread.
 */
#include <jansson.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <sstream>
#include <unordered_set>

#include "onyx_sim.h"

namespace onyx_sim {
namespace {

using std::chrono::duration_cast;

// Reads a scenario from JSON with jansson, then works out what a target looks like at a given
// moment. load_scenario() hands the file's text to parse_scenario(), where a Reader checks the
// tree member by member and stops at the first mistake, so the caller's Scenario is replaced only
// once the whole text has passed. detections_at() and counters_at() keep nothing between calls:
// both derive a target's begin, end and update times afresh from the origin, active_time() and
// interval_of(), and have to go on sharing those two so that the counters agree with the
// detections.
constexpr double kEarthRadiusM = 6371008.8;
constexpr double kPi = 3.14159265358979323846;

double radians(double deg)
{
	return deg * kPi / 180.0;
}

// Great-circle distance by the haversine formula on a sphere. One degree of latitude comes to
// 6371008.8 * pi / 180, about 111,195 m.
double distance_m(const LatLng &a, const LatLng &b)
{
	double dlat = radians(b.lat - a.lat);
	double dlng = radians(b.lng - a.lng);
	double h = std::sin(dlat / 2) * std::sin(dlat / 2) +
		std::cos(radians(a.lat)) * std::cos(radians(b.lat)) * std::sin(dlng / 2) * std::sin(dlng / 2);
	// Rounding can push h slightly above 1 for points on opposite sides of the globe; without the
	// min, asin would then return NaN and spoil the path's length.
	return 2 * kEarthRadiusM * std::asin(std::min(1.0, std::sqrt(h)));
}

// A path of one point has length 0, so active_time() is 0 for such a target when it has no
// duration of its own.
double path_length_m(const std::vector<LatLng> &path)
{
	double total = 0;
	for (size_t i = 1; i < path.size(); ++i)
		total += distance_m(path[i - 1], path[i]);
	return total;
}

// The point `travelled` metres along the path (segments interpolated in
// lat/lng, which is close enough over the few hundred metres of a segment).
LatLng point_along(const std::vector<LatLng> &path, double travelled)
{
	if (path.empty())
		return {};
	// Takes each passed segment off travelled. With segments of 100 m and 50 m, travelled = 120
	// leaves 20 for the second one, so f = 0.4.
	for (size_t i = 1; i < path.size(); ++i) {
		double seg = distance_m(path[i - 1], path[i]);
		// A repeated point makes a segment of length 0. It is passed over, since 0 / 0 would give
		// NaN coordinates.
		if (travelled <= seg && seg > 0) {
			double f = travelled / seg;
			return {path[i - 1].lat + f * (path[i].lat - path[i - 1].lat),
				path[i - 1].lng + f * (path[i].lng - path[i - 1].lng)};
		}
		travelled -= seg;
	}
	// Beyond the end the target stays at the last point; a path of one point comes straight here.
	return path.back();
}

Clock::duration seconds_to_duration(double s)
{
	return duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Callers divide by this, so it must stay above zero. The JSON reader refuses such intervals
// itself, but a Target filled in by code can hold one, and then counts as updated once a second.
Clock::duration interval_of(const Target &t)
{
	return t.update_interval > Clock::duration::zero() ? t.update_interval : std::chrono::seconds(1);
}

// A given duration wins over the path, and a negative one counts as 0. Otherwise it is length over
// speed: 700 m at 1.4 m/s gives 500 s. With 0 the target ends the moment it starts and has a
// single update.
Clock::duration active_time(const Target &t)
{
	if (t.duration)
		return std::max(*t.duration, Clock::duration::zero());
	if (t.speed_mps > 0 && std::isfinite(t.speed_mps))
		return seconds_to_duration(path_length_m(t.path) / t.speed_mps);
	return Clock::duration::zero();
}

// --- JSON -------------------------------------------------------------------

struct JsonRef {
	json_t *p;
	explicit JsonRef(json_t *j) : p(j) {}
	~JsonRef() { json_decref(p); }
	JsonRef(const JsonRef &) = delete;
	JsonRef &operator=(const JsonRef &) = delete;
};

// Checks and converts the members of a scenario. The methods for optional members return true and
// leave *out alone when the member is absent, so the defaults of Target and Status stand. On a bad
// value they return false with the message already stored, and callers just pass the false on.
class Reader {
public:
	explicit Reader(std::string *error) : error_(error) {}

	bool fail(const std::string &where, const std::string &what)
	{
		if (error_)
			*error_ = where + ": " + what;
		return false;
	}

	// Refuses misspelt members, which would otherwise be ignored and leave a default in force
	// without a word.
	bool only_keys(json_t *obj, const std::string &where, std::initializer_list<const char *> keys)
	{
		const char *key;
		json_t *value;
		json_object_foreach(obj, key, value)
		{
			bool known = std::any_of(keys.begin(), keys.end(),
				[&](const char *k) { return std::strcmp(k, key) == 0; });
			if (!known)
				return fail(where, std::string("unknown member \"") + key + "\"");
		}
		return true;
	}

	bool number(json_t *obj, const char *key, const std::string &where, double *out)
	{
		json_t *v = json_object_get(obj, key);
		if (!v)
			return true;
		if (!json_is_number(v) || !std::isfinite(json_number_value(v)))
			return fail(where + "." + key, "must be a finite number");
		*out = json_number_value(v);
		return true;
	}

	// The result is optional so that the caller can tell absent from 0: "duration_s": 0 ends a
	// target at once, while no duration lets it run to the end of its path.
	bool seconds(json_t *obj, const char *key, const std::string &where,
		std::optional<Clock::duration> *out, bool positive = false)
	{
		double s = -1;
		if (!json_object_get(obj, key))
			return true;
		if (!number(obj, key, where, &s))
			return false;
		if (s < 0 || (positive && s == 0))
			return fail(where + "." + key, positive ? "must be above 0" : "must not be negative");
		*out = seconds_to_duration(s);
		return true;
	}

	template <typename Int>
	bool integer(json_t *obj, const char *key, const std::string &where, Int *out)
	{
		json_t *v = json_object_get(obj, key);
		if (!v)
			return true;
		// Jansson keeps 12 and 12.0 as different types, so 12.0 is refused here.
		if (!json_is_integer(v))
			return fail(where + "." + key, "must be an integer");
		json_int_t i = json_integer_value(v);
		// Compared in the wide type before the cast: 2147483648 fits json_int_t but is refused for
		// an int32_t member instead of wrapping.
		if (i < static_cast<json_int_t>(std::numeric_limits<Int>::min()) ||
			i > static_cast<json_int_t>(std::numeric_limits<Int>::max()))
			return fail(where + "." + key, "is out of range");
		*out = static_cast<Int>(i);
		return true;
	}

	bool text(json_t *obj, const char *key, const std::string &where, std::string *out,
		bool required = false)
	{
		json_t *v = json_object_get(obj, key);
		if (!v)
			return required ? fail(where, std::string("needs \"") + key + "\"") : true;
		if (!json_is_string(v))
			return fail(where + "." + key, "must be a string");
		out->assign(json_string_value(v), json_string_length(v));
		return true;
	}

	bool severity(json_t *obj, const std::string &where, int *out)
	{
		json_t *v = json_object_get(obj, "severity");
		if (!v)
			return true;
		if (json_is_integer(v)) {
			json_int_t i = json_integer_value(v);
			if (i < 0 || i > kSeverityHigh)
				return fail(where + ".severity", "must be 0 to 3");
			*out = static_cast<int>(i);
			return true;
		}
		if (!json_is_string(v))
			return fail(where + ".severity", "must be a name or a number");
		std::string name = json_string_value(v);
		// The cast to unsigned char is needed because tolower is undefined for negative char
		// values, as bytes of non-ASCII text can be.
		for (char &c : name)
			c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
		if (name.rfind("detection_severity_", 0) == 0)
			name.erase(0, std::strlen("detection_severity_"));
		// A name's index is its severity value, so the order must match the kSeverity constants.
		// "DETECTION_SEVERITY_HIGH" becomes "high" and gives 3.
		static const char *const names[] = {"unspecified", "low", "medium", "high"};
		for (int i = 0; i <= kSeverityHigh; ++i) {
			if (name == names[i]) {
				*out = i;
				return true;
			}
		}
		return fail(where + ".severity",
			"unknown severity \"" + std::string(json_string_value(v)) + "\"");
	}

	// Appends to *out, so the caller passes an empty vector. Latitude comes first in each pair.
	bool path(json_t *obj, const std::string &where, std::vector<LatLng> *out)
	{
		json_t *v = json_object_get(obj, "path");
		if (!v)
			return fail(where, "needs \"path\"");
		if (!json_is_array(v) || json_array_size(v) == 0)
			return fail(where + ".path", "must be a non-empty array of [lat, lng]");
		size_t i;
		json_t *point;
		json_array_foreach(v, i, point)
		{
			std::string at = where + ".path[" + std::to_string(i) + "]";
			if (!json_is_array(point) || json_array_size(point) != 2 ||
				!json_is_number(json_array_get(point, 0)) ||
				!json_is_number(json_array_get(point, 1)))
				return fail(at, "must be [lat, lng]");
			LatLng p{json_number_value(json_array_get(point, 0)),
				json_number_value(json_array_get(point, 1))};
			if (!(p.lat >= -90 && p.lat <= 90) || !(p.lng >= -180 && p.lng <= 180))
				return fail(at, "lies outside [-90, 90] x [-180, 180]");
			out->push_back(p);
		}
		return true;
	}

	bool target(json_t *obj, const std::string &where, Clock::duration default_interval, Target *t)
	{
		if (!json_is_object(obj))
			return fail(where, "must be an object");
		if (!only_keys(obj, where,
			    {"id", "classification", "severity", "start_s", "speed_mps", "duration_s",
				    "update_interval_s", "path"}))
			return false;
		// The members are read left to right and the first bad one ends the chain, so *error names
		// that one. The Target is then half filled, and scenario() drops it.
		std::optional<Clock::duration> start, interval;
		if (!text(obj, "id", where, &t->id, true) ||
			!text(obj, "classification", where, &t->classification) ||
			!severity(obj, where, &t->severity) || !seconds(obj, "start_s", where, &start) ||
			!number(obj, "speed_mps", where, &t->speed_mps) ||
			!seconds(obj, "duration_s", where, &t->duration) ||
			!seconds(obj, "update_interval_s", where, &interval, true) ||
			!path(obj, where, &t->path))
			return false;
		// number() checks only that the value is finite; the sign is this method's to check.
		if (t->speed_mps < 0)
			return fail(where + ".speed_mps", "must not be negative");
		t->start = start.value_or(Clock::duration::zero());
		// The target's own interval goes before the file's default, which is itself 1 s when the
		// file gives none.
		t->update_interval = interval.value_or(default_interval);
		return true;
	}

	bool status(json_t *obj, Status *s)
	{
		const std::string where = "status";
		if (!json_is_object(obj))
			return fail(where, "must be an object");
		if (!only_keys(obj, where,
			    {"sitename", "software_version", "sensor_data_lag_s", "num_system_errors",
				    "database_size", "database_journal_size", "num_open_files"}))
			return false;
		std::optional<Clock::duration> lag;
		if (!text(obj, "sitename", where, &s->sitename) ||
			!text(obj, "software_version", where, &s->software_version) ||
			!seconds(obj, "sensor_data_lag_s", where, &lag) ||
			!integer(obj, "num_system_errors", where, &s->num_system_errors) ||
			!integer(obj, "database_size", where, &s->database_size) ||
			!integer(obj, "database_journal_size", where, &s->database_journal_size) ||
			!integer(obj, "num_open_files", where, &s->num_open_files))
			return false;
		if (lag)
			s->sensor_data_lag = *lag;
		return true;
	}

	bool scenario(json_t *root, Scenario *out)
	{
		if (!json_is_object(root))
			return fail("scenario", "must be a JSON object");
		if (!only_keys(root, "scenario", {"origin", "status", "update_interval_s", "targets"}))
			return false;
		// Filled aside and moved into *out at the very end, so a scenario that fails halfway
		// leaves the caller's as it was.
		Scenario sc;
		if (json_t *o = json_object_get(root, "origin")) {
			double origin = 0;
			if (!json_is_number(o) || !std::isfinite(json_number_value(o)) ||
				(origin = json_number_value(o)) < 0)
				return fail("origin", "must be Unix time in seconds");
			// A double near 1.7e9 is spaced about a quarter of a microsecond apart, so the origin
			// is no finer than that.
			sc.origin = Clock::time_point(seconds_to_duration(origin));
		}
		if (json_t *s = json_object_get(root, "status"); s && !status(s, &sc.status))
			return false;
		// Has to be read before the targets, which take it as their default.
		std::optional<Clock::duration> interval;
		if (!seconds(root, "update_interval_s", "scenario", &interval, true))
			return false;
		json_t *targets = json_object_get(root, "targets");
		if (!targets || !json_is_array(targets))
			return fail("scenario", "needs \"targets\", an array");
		// A set of the ids so far: a site's scenario has 100,000 targets.
		std::unordered_set<std::string> ids;
		ids.reserve(json_array_size(targets));
		sc.targets.reserve(json_array_size(targets));
		size_t i;
		json_t *t;
		json_array_foreach(targets, i, t)
		{
			Target target;
			// The local variable hides the method of the same name, hence this->.
			if (!this->target(t, "targets[" + std::to_string(i) + "]",
				    interval.value_or(std::chrono::seconds(1)), &target))
				return false;
			// Ids have to be unique because the server counts updates as pairs of id and time: two
			// targets sharing both would count as one.
			if (!ids.insert(target.id).second)
				return fail("targets[" + std::to_string(i) + "].id",
					"repeats \"" + target.id + "\"");
			sc.targets.push_back(std::move(target));
		}
		*out = std::move(sc);
		return true;
	}

private:
	std::string *error_;
};

} // namespace

Stamp Stamp::from(Clock::time_point t)
{
	int64_t ns = duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
	int64_t s = ns / 1000000000;
	int64_t rest = ns % 1000000000;
	// Division truncates toward zero, so times before 1970 need a borrow to keep nanos
	// non-negative: -0.5 s gives s = 0 and rest = -500000000, which becomes -1 s and 500000000 ns.
	if (rest < 0) {
		rest += 1000000000;
		--s;
	}
	return {s, static_cast<int32_t>(rest)};
}

Clock::time_point Stamp::time() const
{
	return Clock::time_point(duration_cast<Clock::duration>(
		std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

bool parse_scenario(std::string_view json, Scenario *out, std::string *error)
{
	json_error_t jerr;
	// With JSON_REJECT_DUPLICATES a member given twice is an error; by default jansson would
	// quietly keep the last value.
	JsonRef root(json_loadb(json.data(), json.size(), JSON_REJECT_DUPLICATES, &jerr));
	if (!root.p) {
		if (error)
			*error = "line " + std::to_string(jerr.line) + ", column " +
				std::to_string(jerr.column) + ": " + jerr.text;
		return false;
	}
	return Reader(error).scenario(root.p, out);
}

bool load_scenario(const std::string &path, Scenario *out, std::string *error)
{
	std::ifstream in(path, std::ios::binary);
	if (!in) {
		if (error)
			*error = path + ": cannot open: " + std::strerror(errno);
		return false;
	}
	std::stringstream text;
	text << in.rdbuf();
	// Collected apart from *error so that the file's path can be put in front.
	std::string why;
	if (!parse_scenario(text.str(), out, &why)) {
		if (error)
			*error = path + ": " + why;
		return false;
	}
	return true;
}

// Uses the origin passed in and ignores scenario.origin. A target that has not started is left
// out; one that has ended stays in the result with its final state, unless since or the severities
// exclude it.
std::vector<Detection> detections_at(const Scenario &scenario, Clock::time_point origin,
	Clock::time_point now, std::optional<Stamp> since, std::optional<Stamp> until,
	const std::vector<int> &severities)
{
	std::vector<Detection> out;
	for (const Target &t : scenario.targets) {
		Clock::time_point begin = origin + t.start;
		if (now < begin)
			continue;
		Clock::time_point end = begin + active_time(t);
		// An ended target was last updated at its end, even off the grid of steps. With a 3 s step
		// and an end at 10 s, a query at 7.5 s gives last = 6 s, since the division drops the
		// rest, and one at 10 s or later gives 10 s.
		Clock::time_point last = end;
		if (now < end) {
			Clock::duration step = interval_of(t);
			last = begin + ((now - begin) / step) * step;
		}
		if ((since && last < since->time()) || (until && last > until->time()))
			continue;
		if (!severities.empty() &&
			std::find(severities.begin(), severities.end(), t.severity) == severities.end())
			continue;
		// The position belongs to the last update, not to now, so a target stands still between
		// updates and its record does not change.
		double travelled = t.speed_mps * std::chrono::duration<double>(last - begin).count();
		out.push_back({t.id, t.classification, t.severity, Stamp::from(begin), Stamp::from(last),
			point_along(t.path, travelled)});
	}
	std::sort(out.begin(), out.end(), [](const Detection &a, const Detection &b) {
		// The id breaks ties, which makes the order the same on each call. The views avoid copying
		// ids in a sort of many targets.
		auto ka = std::make_pair(a.last_update_time.time(), std::string_view(a.id));
		auto kb = std::make_pair(b.last_update_time.time(), std::string_view(b.id));
		return ka < kb;
	});
	return out;
}

Counters counters_at(const Scenario &scenario, Clock::time_point origin, Clock::time_point now)
{
	// Summed in 64 bits and capped at INT32_MAX below, since many targets over a long time can
	// outgrow the int32_t fields.
	int64_t a = 0, u = 0;
	for (const Target &t : scenario.targets) {
		Clock::time_point begin = origin + t.start;
		if (now < begin)
			continue;
		Clock::time_point end = begin + active_time(t);
		Clock::duration step = interval_of(t);
		if (now < end) {
			++a;
			// The update at begin itself is the + 1: with a 3 s step, 7.5 s in gives 2 + 1, for 0,
			// 3 and 6 s.
			u += (now - begin) / step + 1;
		} else {
			// A target that ends between steps gets one more update for its end. A 3 s step over
			// 10 s gives 0, 3, 6, 9 and 10, so 3 + 1 + 1 = 5; a 5 s step gives 0, 5 and 10, so 2 +
			// 1 and nothing extra.
			u += (end - begin) / step + 1 +
				((end - begin) % step != Clock::duration::zero() ? 1 : 0);
		}
	}
	return {static_cast<int32_t>(std::min<int64_t>(a, INT32_MAX)),
		static_cast<int32_t>(std::min<int64_t>(u, INT32_MAX))};
}

} // namespace onyx_sim
