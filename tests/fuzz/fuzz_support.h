/*
 * Shared by the libFuzzer targets and their seed generator: the leak check
 * that ends every input, a sensor device record with a real track registry,
 * and DetectionsResponse bytes encoded with nanopb.
 *
 * Threads: libFuzzer's one thread.
 */
#ifndef TARQ_FUZZ_SUPPORT_H
#define TARQ_FUZZ_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <pb_decode.h>
#include <pb_encode.h>

#include "host/obj2.h"
#include "host/utils.h"
#include "onyx/onyx.pb.h"
#include "tarq/config.h"
#include "tarq/obj2.h"

#include "sintela.h"

namespace fuzz {

/* A finding: says what, then aborts, which libFuzzer reports with the input. */
[[noreturn]] inline void fail(const std::string &what)
{
	std::fprintf(stderr, "fuzz: %s\n", what.c_str());
	std::abort();
}

/* Every host object and tracked block made during one input is gone at its end. */
class LeakCheck {
public:
	LeakCheck() : blocks_(tarq::memory::outstanding()), objects_(tarq::obj2::live()) {}
	~LeakCheck()
	{
		if (tarq::memory::outstanding() != blocks_ || tarq::obj2::live() != objects_)
			fail("left behind by this input:\n" + tarq::memory::report() + tarq::obj2::report());
	}
	LeakCheck(const LeakCheck &) = delete;
	LeakCheck &operator=(const LeakCheck &) = delete;

private:
	size_t blocks_;
	size_t objects_;
};

/* A device as init leaves it, with only what detection handling uses. */
class Device {
public:
	Device(const char *objid, const char *associated)
	{
		cfg_ = tarq_category_new(objid, "", 0);
		if (associated)
			tarq_variable_append(cfg_, tarq_variable_new("ASSOCIATED_DEVICES", associated, ""));
		dev_.objid = objid;
		dev_.cfg = cfg_;
		dev_.tracks = ao2_container_alloc_hash(AO2_ALLOC_OPT_LOCK_NOLOCK, 0, 256,
			sintela_track_hash_cb, nullptr, sintela_track_cmp_cb);
	}
	~Device()
	{
		ao2_cleanup(dev_.tracks);
		tarq_category_destroy(cfg_);
	}
	Device(const Device &) = delete;
	Device &operator=(const Device &) = delete;

	sintela_sensor *get() { return &dev_; }
	sintela_sensor *operator->() { return &dev_; }

private:
	tarq_category *cfg_ = nullptr;
	sintela_sensor dev_{};
};

/* The "ASSOCIATED_DEVICES" values an input picks from (nullptr: no attribute). */
inline const char *const kAssociated[] = {
	nullptr,
	"[]",
	"[\"camera-1\", \"camera-2\"]",
	"{\"camera\": \"camera-1\"}",
	"not json",
	"[\"camera-1\", 7, null, {\"a\": 1}, \"cam\\\"era\"]",
	"[\"\"]",
	"",
};
inline constexpr size_t kAssociatedCount = sizeof kAssociated / sizeof kAssociated[0];

/*
 * The first byte of a detections input: bits 0-2 pick the attribute, bit 3
 * turns the device's verbose lines on, bits 4-5 pick the time mark.
 */
struct Selector {
	const char *associated;
	bool debug;
	struct timespec mark;
};
inline Selector select(uint8_t byte)
{
	static const struct timespec marks[] = {{0, 0}, {1714564800, 500}, {-1, 999999999}, {INT32_MAX, 0}};
	return {kAssociated[byte & 7], (byte & 8) != 0, marks[(byte >> 4) & 3]};
}

struct Detection {
	std::string id;
	std::string classification;
	int64_t seconds = 1714564800;
	int32_t nanos = 500;
	bool has_update = true;
	bool has_position = true;
	double lat = 51.501234;
	double lng = -0.124567;
	int severity = 1;
};

/* A DetectionsResponse carrying the detections in order (texts up to 127 bytes). */
inline std::string encode_response(const std::vector<Detection> &detections)
{
	api_DetectionsResponse message = api_DetectionsResponse_init_zero;
	message.detections.arg = const_cast<std::vector<Detection> *>(&detections);
	message.detections.funcs.encode = [](pb_ostream_t *stream, const pb_field_t *field,
						  void *const *arg) {
		for (const Detection &d : *static_cast<const std::vector<Detection> *>(*arg)) {
			api_Detection rec = api_Detection_init_zero;
			if (d.id.size() >= sizeof rec.id || d.classification.size() >= sizeof rec.classification)
				return false;
			std::memcpy(rec.id, d.id.data(), d.id.size());
			std::memcpy(rec.classification, d.classification.data(), d.classification.size());
			rec.has_start_time = true;
			rec.start_time.seconds = d.seconds - 30;
			rec.has_last_update_time = d.has_update;
			rec.last_update_time.seconds = d.seconds;
			rec.last_update_time.nanos = d.nanos;
			rec.has_latest_position = d.has_position;
			rec.latest_position.latitude = d.lat;
			rec.latest_position.longitude = d.lng;
			rec.severity = static_cast<api_DetectionSeverity>(d.severity);
			if (!pb_encode_tag_for_field(stream, field) ||
				!pb_encode_submessage(stream, &api_Detection_msg, &rec))
				return false;
		}
		return true;
	};
	std::string out(64 + detections.size() * 400, '\0');
	pb_ostream_t stream = pb_ostream_from_buffer(reinterpret_cast<pb_byte_t *>(out.data()), out.size());
	if (!pb_encode(&stream, &api_DetectionsResponse_msg, &message))
		return {};
	out.resize(stream.bytes_written);
	return out;
}

} // namespace fuzz

#endif /* TARQ_FUZZ_SUPPORT_H */
