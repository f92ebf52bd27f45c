/*
 * Detection tracking and events. nanopb calls decode_detections_cb once per
 * detection of a DetectionsResponse; each one is decoded into a record on the
 * stack (or skipped with an error line when it cannot be), dropped when it is
 * older than the device's time mark or is its track's last update again,
 * matched to its track (found, or made and linked into the registry), turned
 * into one audit event by sintela_create_event, and then advances the mark,
 * no further than the end of the requested window.
 *
 * A track whose last update lies 24 hours behind the mark is released: the
 * server no longer reports it, and a long-running device would otherwise keep
 * every id it has ever seen.
 *
 * With many tracks, a track is seldom in any cache when its detection comes,
 * and the registry's search costs two misses in a row (its index, then the
 * track). A server reports its targets in the same order at every poll, so
 * each track remembers the track whose detection came after its own; when
 * the next detection has that track's id, the search is not made, and that
 * track was fetched into the cache while the event before was made.
 *
 * Threads: everything here runs on the device's polling thread, inside the
 * loop's pb_decode. The registry has no lock because nothing else touches it
 * until destroy; debug_enabled is the one field another thread writes.
 *
 * Text from the server goes into JSON classifier values, escaped as JSON
 * string content (json_text.h).
 */
#include <cstddef>
#include <cstring>

#include <pb_decode.h>

#include "onyx/onyx.pb.h"
#include "tarq/auditlog.h"
#include "tarq/json.h"
#include "tarq/logger.h"
#include "tarq/obj2.h"
#include "tarq/utils.h"
#include "tarq/uuid.h"

#include "clock.h"
#include "detection.h"
#include "json_text.h"
#include "sintela.h"

namespace {

/* Audit entry type of a sensor detection event. */
constexpr int kDetectionEventType = 81;

/* Size of an event's context: a UUID text and room to spare. */
constexpr size_t kContextSize = 40;

/* Both texts of a Detection are escaped whole. */
static_assert(sizeof(api_Detection::id) == SINTELA_JSON_TEXT_MAX + 1);
static_assert(sizeof(api_Detection::classification) == SINTELA_JSON_TEXT_MAX + 1);

/* Adds a witness and a snapshot for each name in the device's "ASSOCIATED_DEVICES";
 * false when the attribute is present but is no JSON array. */
bool add_associated_devices(sintela_sensor *dev, tarq_auditentry *e)
{
	const tarq_json *devices = nullptr;
	if (!sintela_associated_devices(dev, &devices)) {
		return false;
	}
	const size_t count = devices ? tarq_json_array_size(devices) : 0;
	for (size_t i = 0; i < count; i++) {
		/* elements that are no strings were reported when the text was parsed */
		const char *name = tarq_json_string_get(tarq_json_array_get(devices, i));
		if (!name) {
			continue;
		}
		tarq_auditentry_add_witness(e, name);
		tarq_auditentry_add_snapshot_w_retry(e, name, 0);
	}
	return true;
}

/* Builds and pushes one audit event for the track. */
void sintela_create_event(sintela_sensor *dev, sintela_track *track, const char *classification, double lat,
	double lon)
{
	struct timeval inited_at = {};
	tarq_uuid_get_time(&track->uuid, &inited_at);
	const struct timeval created = sintela_wall_clock_usec();
	char context[kContextSize] = {};
	tarq_uuid_to_str(&track->uuid, context, sizeof context);

	tarq_debug(8, "Track '%s', %s, classification: '%s', lat: %.6f, lon: %.6f\n", track->track_id,
		context, classification, lat, lon);

	tarq_auditentry *e = tarq_auditentry_alloc2(dev->objid, TARQ_AUDIT_SOURCE_SENSOR, kDetectionEventType,
		context, &created);
	if (!e) {
		tarq_log_error("Cannot allocate the audit entry of track '%s': event dropped\n",
			track->track_id);
		return;
	}

	char class_buf[SINTELA_JSON_ESCAPED_SIZE];
	char id_buf[SINTELA_JSON_ESCAPED_SIZE];
	tarq_auditentry_add_classifier2(e, "EVENT-SOURCE", "{\"value\":\"sensor\"}");
	tarq_auditentry_add_classifier2(e, "EVENT-DESTINATION", "{\"value\":\"1\"}");
	tarq_auditentry_add_classifier2(e, "GEO-target",
		"{\"value\":\"target\",\"inited_at\":\"%ld%03ld\",\"created\":\"%ld%03ld\"}",
		static_cast<long>(inited_at.tv_sec), static_cast<long>(inited_at.tv_usec / 1000),
		static_cast<long>(created.tv_sec), static_cast<long>(created.tv_usec / 1000));
	tarq_auditentry_add_classifier2(e, "GEO-lat", "{\"value\":\"%.6f\"}", lat);
	tarq_auditentry_add_classifier2(e, "GEO-lng", "{\"value\":\"%.6f\"}", lon);
	tarq_auditentry_add_classifier2(e, "GEO-Sintela-class", "{\"value\":\"%s\"}",
		sintela_json_string_content(classification, class_buf));
	tarq_auditentry_add_classifier2(e, "GEO-Sintela-id", "{\"value\":\"%s\"}",
		sintela_json_string_content(track->track_id, id_buf));
	tarq_auditentry_add_classifier2(e, "message", "{\"text\":\"\"}");

	if (add_associated_devices(dev, e)) {
		tarq_auditlog_push(e);
	}
	ao2_ref(e, -1);
}

bool earlier(const struct timespec &a, const struct timespec &b)
{
	return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

/* No update for SINTELA_TRACK_IDLE_SECONDS before the mark. */
bool idle(const sintela_track *track, const struct timespec &mark)
{
	const struct timespec limit = {track->last_update.tv_sec + SINTELA_TRACK_IDLE_SECONDS,
		track->last_update.tv_nsec};
	return earlier(limit, mark);
}

int idle_cb(void *obj, void *arg, int)
{
	auto *track = static_cast<sintela_track *>(obj);
	if (!idle(track, *static_cast<const struct timespec *>(arg))) {
		return 0;
	}
	tarq_debug(8, "Releasing track '%s': no update for 24 hours\n", track->track_id);
	sintela_track_unlinked(track); /* the walk unlinks what this matches */
	return CMP_MATCH;
}

/*
 * The successor of the previous detection's track when it is still linked
 * and has this id, with a reference for the caller; NULL otherwise. Ids are
 * unique among linked tracks, so this is the track that the registry's
 * search would find, without the two cache misses of the search.
 */
sintela_track *predicted_track(const sintela_sensor *dev, const char *key)
{
	sintela_track *next = dev->previous ? dev->previous->successor : nullptr;
	if (!next || !next->linked || std::strcmp(next->track_id, key) != 0) {
		return nullptr;
	}
	ao2_ref(next, +1);
	return next;
}

/* Makes track the previous detection's, and the successor of the one before. */
void remember_track(sintela_sensor *dev, sintela_track *track)
{
	sintela_track *previous = dev->previous;
	if (previous == track) {
		return; /* no track is its own successor: that would be a cycle of one */
	}
	if (previous && previous->linked && previous->successor != track) {
		ao2_ref(track, +1);
		ao2_cleanup(previous->successor);
		previous->successor = track;
	}
	ao2_ref(track, +1);
	dev->previous = track;
	ao2_cleanup(previous);
	/*
	 * The likely next track comes into the cache while this detection's
	 * event is made: every line of it, since the id, the update time and the
	 * successor are all read and the track sits anywhere in its lines, and
	 * the byte before it: a host likely keeps an object's header there (ours
	 * does, with the reference count that ao2_ref changes first), and a
	 * prefetch that guesses wrong costs nothing.
	 */
	if (track->successor) {
		const char *bytes = reinterpret_cast<const char *>(track->successor);
		for (size_t at = 0; at < sizeof(sintela_track); at += 64) {
			__builtin_prefetch(bytes + at);
		}
		__builtin_prefetch(bytes + sizeof(sintela_track) - 1);
		/* As a number: a pointer before the object would be no valid pointer. */
		__builtin_prefetch(reinterpret_cast<const void *>(reinterpret_cast<uintptr_t>(bytes) - 1));
	}
}

/* A new track for id (already cut to its stored form), linked into the registry; NULL when
 * the host cannot make it, and then nothing is left behind. now is the moment the id was
 * first seen, which the UUID carries: every event of the track shows it as "inited_at". */
sintela_track *create_track(sintela_sensor *dev, const char *id, const struct timeval &now)
{
	auto *track = static_cast<sintela_track *>(__ao2_alloc(sizeof(sintela_track),
		sintela_track_destructor, AO2_ALLOC_OPT_LOCK_MUTEX, "", TARQ_LOG_POS));
	if (!track) {
		tarq_log_error("Cannot allocate a track for '%s': detection dropped\n", id);
		return nullptr;
	}
	const size_t length = strnlen(id, SINTELA_TRACK_ID_MAX);
	std::memcpy(track->track_id, id, length);
	track->track_id[length] = '\0';

	tarq_uuid *uuid = tarq_uuid_generate_time(&now);
	if (!uuid) {
		tarq_log_error("Cannot make the UUID of track '%s': detection dropped\n", id);
		ao2_ref(track, -1);
		return nullptr;
	}
	track->uuid = *uuid;
	tarq_free(uuid);
	if (!__ao2_link(dev->tracks, track, 0, "link track into sintela tracks container", TARQ_LOG_POS)) {
		tarq_log_error("Cannot link track '%s' into the registry: detection dropped\n", id);
		ao2_ref(track, -1);
		return nullptr;
	}
	track->linked = true;
	return track;
}

/* Says why a detection is skipped. */
void log_undecodable(const sintela_detection_fault &fault)
{
	if (fault.error) {
		tarq_log_error("Skipping detection '%s': it cannot be decoded: %s\n", fault.id_start,
			fault.error);
		return;
	}
	const char *what = fault.id_too_long && fault.classification_too_long ? "id and classification are"
		: fault.id_too_long                                           ? "id is"
									      : "classification is";
	tarq_log_error("Skipping detection '%s': its %s longer than %zu bytes\n", fault.id_start, what,
		sizeof(api_Detection::id) - 1);
}

} // namespace

void sintela_tracks_expire(sintela_sensor *dev)
{
	const struct timespec &mark = dev->last_detection_time;
	if (mark.tv_sec < dev->next_track_sweep) {
		return;
	}
	dev->next_track_sweep = mark.tv_sec + 60 * 60;
	__ao2_callback(dev->tracks, OBJ_UNLINK | OBJ_NODATA | OBJ_MULTIPLE, idle_cb,
		const_cast<struct timespec *>(&mark), "", TARQ_LOG_POS);
}

bool decode_detections_cb(pb_istream_t *istream, const pb_field_iter_t *field, void **arg)
{
	if (!istream || !field || field->tag != api_DetectionsResponse_detections_tag) {
		return true;
	}

	auto *dev = static_cast<sintela_sensor *>(*arg);
	api_Detection det = api_Detection_init_zero;
	sintela_detection_fault fault;
	if (!sintela_decode_detection(istream, &det, &fault)) {
		log_undecodable(fault);
		return true;
	}

	const google_protobuf_Timestamp &updated = det.last_update_time;
	/* A server may send any severity number; nanopb stores it as it came,
	 * and a value the enumeration does not list must not be read through
	 * the enumeration's type in C++. */
	int32_t severity;
	static_assert(sizeof severity == sizeof det.severity);
	std::memcpy(&severity, &det.severity, sizeof severity);
	sintela_device_verbose(dev,
		"Got detection: id: '%s', class: '%s', severety: '%d', "
		"last_update_time: '%ld.%06d', latest_position: 'lat:%f, lon:%f'\n",
		det.id, det.classification, static_cast<int>(severity), static_cast<long>(updated.seconds),
		static_cast<int>(updated.nanos / 1000), det.latest_position.latitude,
		det.latest_position.longitude);

	const struct timespec update = {static_cast<time_t>(updated.seconds),
		static_cast<long>(updated.nanos)};
	if (earlier(update, dev->last_detection_time)) {
		tarq_debug(8, "Skipping detection because we saw it early\n");
		return true;
	}

	/* A track keeps the first SINTELA_TRACK_ID_MAX bytes of its id; a longer
	 * id is searched in that same form, or it would never find its track. */
	const char *key = det.id;
	char stored_id[SINTELA_TRACK_ID_MAX + 1];
	if (det.id[SINTELA_TRACK_ID_MAX] != '\0') {
		std::memcpy(stored_id, det.id, SINTELA_TRACK_ID_MAX);
		stored_id[SINTELA_TRACK_ID_MAX] = '\0';
		key = stored_id;
	}

	sintela_track *track = predicted_track(dev, key);
	if (!track) {
		track = static_cast<sintela_track *>(
			__ao2_find(dev->tracks, key, OBJ_SEARCH_KEY, "", TARQ_LOG_POS));
	}
	const struct timeval now = sintela_wall_clock_usec();
	if (track && !earlier(track->last_update, update)) {
		/* The server reports a target's latest state in every window that
		 * holds it: this update was taken already. */
		tarq_debug(8, "Skipping detection because we saw it early\n");
		remember_track(dev, track);
		ao2_ref(track, -1);
		return true;
	}
	if (track && idle(track, update)) {
		/* Its track was released, or is due to be: the id starts anew. */
		tarq_debug(8, "Releasing track '%s': no update for 24 hours\n", track->track_id);
		sintela_track_unlinked(track);
		__ao2_unlink(dev->tracks, track, OBJ_NODATA, "", TARQ_LOG_POS);
		ao2_ref(track, -1);
		track = nullptr;
	}
	if (track) {
		tarq_debug(8, "Got existing track: '%s'\n", det.id);
	} else {
		tarq_debug(8, "Creating new track: '%s'\n", det.id);
		track = create_track(dev, key, now);
	}

	if (track) {
		track->last_update = update;
		remember_track(dev, track);
		sintela_create_event(dev, track, det.classification, det.latest_position.latitude,
			det.latest_position.longitude);
		ao2_ref(track, -1);
	}

	/* A detection dated past the window's end (a server clock far ahead, say)
	 * moves the mark no further than that end, so later ones are still asked for. */
	struct timespec mark = update;
	const struct timespec end = {dev->window_end, 0};
	if (earlier(end, mark)) {
		mark = end;
	}
	if (earlier(dev->last_detection_time, mark)) {
		dev->last_detection_time = mark;
	}
	return true;
}
