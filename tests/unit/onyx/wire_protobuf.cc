/*
 * libprotobuf's side of the nanopb cross-checks: the generated classes of
 * onyx.proto (the ones onyx-sim serves with) filled from and read into the
 * plain types of wire_protobuf.h. Runs on the test's thread.
 */
#include "wire_protobuf.h"

#include "onyx/onyx.pb.h"

namespace wire {
namespace {

void fill(google::protobuf::Timestamp *to, const Time &t)
{
	to->set_seconds(t.seconds);
	to->set_nanos(t.nanos);
}

Time time_of(const google::protobuf::Timestamp &t)
{
	return {t.seconds(), t.nanos()};
}

// The mutable_ accessors create the submessage and mark it present, so they are called only for
// values that are set. A Time of zeros still goes out, as an empty submessage.
void fill(api::Detection *to, const Detection &d)
{
	to->set_id(d.id);
	if (d.start_time) {
		fill(to->mutable_start_time(), *d.start_time);
	}
	if (d.last_update_time) {
		fill(to->mutable_last_update_time(), *d.last_update_time);
	}
	if (d.latest_position) {
		to->mutable_latest_position()->set_latitude(d.latest_position->latitude);
		to->mutable_latest_position()->set_longitude(d.latest_position->longitude);
	}
	to->set_classification(d.classification);
	to->set_severity(static_cast<api::DetectionSeverity>(d.severity));
}

} // namespace

// Gives the bare message, without the key and length that it has inside a response.
std::string encode_detection(const Detection &detection)
{
	api::Detection d;
	fill(&d, detection);
	return d.SerializeAsString();
}

// Elements keep the order of the vector; an empty vector gives an empty string.
std::string encode_response(const std::vector<Detection> &detections)
{
	api::DetectionsResponse response;
	for (const Detection &d : detections) {
		fill(response.add_detections(), d);
	}
	return response.SerializeAsString();
}

std::string encode_request(const Request &request)
{
	api::DetectionsRequest r;
	if (request.since_time) {
		fill(r.mutable_since_time(), *request.since_time);
	}
	if (request.until_time) {
		fill(r.mutable_until_time(), *request.until_time);
	}
	for (int s : request.severities) {
		r.add_severities(static_cast<api::DetectionSeverity>(s));
	}
	return r.SerializeAsString();
}

// On failure *out keeps its old content; on success it is cleared first, so a reused Request keeps
// nothing from before. Empty input is a valid request with nothing set.
bool parse_request(const std::string &bytes, Request *out)
{
	api::DetectionsRequest r;
	if (!r.ParseFromString(bytes)) {
		return false;
	}
	*out = {};
	// The has_ test keeps an absent time apart from one sent as zero, which the getter alone would
	// return alike.
	if (r.has_since_time()) {
		out->since_time = time_of(r.since_time());
	}
	if (r.has_until_time()) {
		out->until_time = time_of(r.until_time());
	}
	out->severities.assign(r.severities().begin(), r.severities().end());
	return true;
}

} // namespace wire
