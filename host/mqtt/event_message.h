/*
 * An audit event as the JSON message that goes out on <prefix>/events: what
 * a subscriber needs of a track's update without the database. Pure
 * functions, safe on any thread.
 *
 *   {"type":"new"|"update", "id":12, "time":"2026-12-25T22:00:00.123456Z",
 *    "device":"0000001f", "context":"<track UUID>", "target_id":"...",
 *    "class":"...", "lat":51.5, "lng":-0.12, "witnesses":["cam-1"],
 *    "snapshots":[{"device":"cam-1","url":"http://host:8080/snapshots/12-0.jpg"},
 *                 {"device":"cam-2","failure":"camera lost"},
 *                 {"device":"cam-3","pending":true}]}
 *
 * A snapshot's "url" is there when its picture is stored and HTTP serves the
 * snapshot folder (a base URL is given); without HTTP it carries "picture",
 * the file's name. Fields the event lacks are left out.
 */
#ifndef TARQ_HOST_MQTT_EVENT_MESSAGE_H
#define TARQ_HOST_MQTT_EVENT_MESSAGE_H

#include <cstdint>
#include <string>

#include "host/audit/auditlog.h"

namespace tarq::mqtt {

/* RFC 3339 in UTC with microseconds: 2026-12-25T22:00:00.123456Z. */
std::string rfc3339(const timeval &tv);

/* True when every snapshot of e has its picture or its failure. */
bool snapshots_settled(const auditlog::Entry &e);

/* The message's JSON text; snapshot_base is "http://host:port/snapshots/" or empty. */
std::string event_message(const auditlog::Entry &e, bool first_of_track, const std::string &snapshot_base);

} // namespace tarq::mqtt

#endif /* TARQ_HOST_MQTT_EVENT_MESSAGE_H */
