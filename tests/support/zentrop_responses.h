/*
 * White-box helpers for zentrop's detection handling, shared by its unit
 * tests, the benchmarks and the fuzz targets: DetectionsResponse bytes
 * encoded with nanopb from a list of plain detections, a decode of such bytes
 * through decode_detections_cb, and a hand-built device with a real track
 * registry. Its users link zentrop's objects and see the module's directory.
 *
 * Threads: the caller's own; nothing here is shared between threads.
 */
#ifndef TARQ_TEST_ZENTROP_RESPONSES_H
#define TARQ_TEST_ZENTROP_RESPONSES_H

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <pb_decode.h>
#include <pb_encode.h>

#include "onyx/onyx.pb.h"
#include "tarq/config.h"
#include "tarq/obj2.h"

#include "sintela.h"

namespace zentrop_test {

/* One api_Detection; fields left at their defaults stay out of the bytes. */
struct Detection {
	std::string id;
	std::string classification;
	int64_t seconds = 0; /* last_update_time */
	int32_t nanos = 0;
	bool has_update = true;                            /* last_update_time present */
	std::optional<std::pair<double, double>> position; /* latitude, longitude */
	int severity = 0;                     /* any number: a server may send one the enumeration lacks */
	std::optional<int64_t> start_seconds; /* start_time, whole seconds */
};

/* A DetectionsResponse carrying the detections in order (texts up to 127 bytes); empty on error. */
inline std::string encode_response(const std::vector<Detection> &detections)
{
	api_DetectionsResponse message = api_DetectionsResponse_init_zero;
	message.detections.arg = const_cast<std::vector<Detection> *>(&detections);
	message.detections.funcs.encode = [](pb_ostream_t *stream, const pb_field_t *field,
						  void *const *arg) {
		for (const Detection &d : *static_cast<const std::vector<Detection> *>(*arg)) {
			api_Detection rec = api_Detection_init_zero;
			if (d.id.size() >= sizeof rec.id ||
				d.classification.size() >= sizeof rec.classification)
				return false;
			std::memcpy(rec.id, d.id.data(), d.id.size());
			std::memcpy(rec.classification, d.classification.data(), d.classification.size());
			if (d.start_seconds) {
				rec.has_start_time = true;
				rec.start_time.seconds = *d.start_seconds;
			}
			rec.has_last_update_time = d.has_update;
			rec.last_update_time.seconds = d.seconds;
			rec.last_update_time.nanos = d.nanos;
			if (d.position) {
				rec.has_latest_position = true;
				rec.latest_position.latitude = d.position->first;
				rec.latest_position.longitude = d.position->second;
			}
			/* copied bytewise: the number need not be one the enumeration lists */
			static_assert(sizeof rec.severity == sizeof(int32_t));
			const int32_t severity = d.severity;
			std::memcpy(&rec.severity, &severity, sizeof severity);
			if (!pb_encode_tag_for_field(stream, field) ||
				!pb_encode_submessage(stream, &api_Detection_msg, &rec))
				return false;
		}
		return true;
	};
	size_t size = 0;
	if (!pb_get_encoded_size(&size, &api_DetectionsResponse_msg, &message))
		return {};
	std::string out(size, '\0');
	pb_ostream_t stream = pb_ostream_from_buffer(reinterpret_cast<pb_byte_t *>(out.data()), out.size());
	if (!pb_encode(&stream, &api_DetectionsResponse_msg, &message))
		return {};
	out.resize(stream.bytes_written);
	return out;
}

/* Decodes bytes as the polling loop does, with decode_detections_cb and the device. */
inline bool feed(sintela_sensor *dev, const std::string &bytes)
{
	api_DetectionsResponse message = api_DetectionsResponse_init_zero;
	message.detections.funcs.decode = decode_detections_cb;
	message.detections.arg = dev;
	pb_istream_t stream =
		pb_istream_from_buffer(reinterpret_cast<const pb_byte_t *>(bytes.data()), bytes.size());
	return pb_decode(&stream, &api_DetectionsResponse_msg, &message);
}

/* A device as init leaves it, with only what detection handling uses. */
class Device {
public:
	/* associated: the "ASSOCIATED_DEVICES" value, nullptr for none */
	explicit Device(const char *objid, const char *associated = nullptr)
	{
		cfg_ = tarq_category_new(objid, "", 0);
		if (associated)
			tarq_variable_append(cfg_, tarq_variable_new("ASSOCIATED_DEVICES", associated, ""));
		dev_.objid = objid;
		dev_.cfg = cfg_;
		dev_.tracks = ao2_container_alloc_hash(AO2_ALLOC_OPT_LOCK_NOLOCK, 0, 256,
			sintela_track_hash_cb, nullptr, sintela_track_cmp_cb);
	}
	Device(const char *objid, const std::optional<std::string> &associated)
		: Device(objid, associated ? associated->c_str() : nullptr)
	{
	}
	~Device()
	{
		sintela_associated_release(&dev_);
		sintela_tracks_release(&dev_);
		ao2_cleanup(dev_.tracks);
		tarq_category_destroy(cfg_);
	}
	Device(const Device &) = delete;
	Device &operator=(const Device &) = delete;

	sintela_sensor *get() { return &dev_; }
	sintela_sensor *operator->() { return &dev_; }
	int tracks() { return ao2_container_count(dev_.tracks); }

private:
	tarq_category *cfg_ = nullptr;
	sintela_sensor dev_{};
};

} // namespace zentrop_test

#endif /* TARQ_TEST_ZENTROP_RESPONSES_H */
