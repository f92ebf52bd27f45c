/*
 * The Onyx messages encoded and parsed by libprotobuf, behind plain types.
 *
 * The libprotobuf classes and zentrop's nanopb records are both generated
 * as "onyx/onyx.pb.h", so no file sees the two: this header carries only
 * standard types, and wire_protobuf.cc alone includes the libprotobuf side.
 */
#ifndef TESTS_UNIT_ONYX_WIRE_PROTOBUF_H
#define TESTS_UNIT_ONYX_WIRE_PROTOBUF_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wire {

struct Time {
	int64_t seconds = 0;
	int32_t nanos = 0;
};

struct Position {
	double latitude = 0;
	double longitude = 0;
};

struct Detection {
	std::string id;
	std::optional<Time> start_time;
	std::optional<Time> last_update_time;
	std::optional<Position> latest_position;
	std::string classification;
	int severity = 0;
};

struct Request {
	std::optional<Time> since_time;
	std::optional<Time> until_time;
	std::vector<int> severities;
};

std::string encode_detection(const Detection &detection);
std::string encode_response(const std::vector<Detection> &detections);
std::string encode_request(const Request &request);
/* False when the bytes are not a DetectionsRequest. */
bool parse_request(const std::string &bytes, Request *out);

} // namespace wire

#endif
