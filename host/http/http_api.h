/*
 * The JSON that the HTTP API answers with: stored events, the devices and
 * the cameras, as `audit show`, `device list` and `camera list` show them.
 *
 * An event: {"id", "time" (RFC 3339, UTC, microseconds), "device",
 * "context", "target", "class", "lat", "lng" (numbers, null when the event
 * has none), "witnesses": [...], "snapshots": [{"device", then "url" and
 * "time" of the picture, or "failure", or "pending": true}]}. A picture is
 * linked as /snapshots/<file name>.
 *
 * Threads: any; the functions read the host's state through its own locks.
 */
#ifndef TARQ_HOST_HTTP_API_H
#define TARQ_HOST_HTTP_API_H

#include <sys/time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/audit/auditlog.h"

namespace tarq {
class DeviceRunner;
}

namespace tarq::http {

/* "2026-12-25T22:10:00.000123Z" */
std::string rfc3339(const timeval &when);

/* One event as a JSON object's text. */
std::string event_json(const auditlog::Entry &event);

/* {"events": [...], "last_id": the highest id stored, 0 when none} */
std::string events_json(const std::vector<auditlog::Entry> &events, std::int64_t last_id);

/* [{"objid", "interface", "state", "restarts", "last_result", "pause_ms"}, ...]; runner may be null. */
std::string devices_json(const DeviceRunner *runner);

/*
 * [{"objid", "processors", "latest": its picture's URL, "streams": [{"stream",
 * "codec", "width", "height", "policy", "fps", "pps", "frames", "pictures"}]}]
 */
std::string cameras_json();

} // namespace tarq::http

#endif /* TARQ_HOST_HTTP_API_H */
