/*
 * Helpers shared by the benchmark programs: a temporary directory that
 * removes itself, DetectionsResponse bytes encoded with nanopb, and a
 * sensor device record with a real track registry, as init leaves it.
 *
 * Threads: the benchmark's own thread.
 */
#ifndef TARQ_BENCH_SUPPORT_H
#define TARQ_BENCH_SUPPORT_H

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <pb_decode.h>
#include <pb_encode.h>

#include "onyx/onyx.pb.h"
#include "tarq/config.h"
#include "tarq/obj2.h"

#include "sintela.h"

namespace bench {

/* A fresh directory under $TMPDIR (or /tmp), removed with everything in it. */
class TempDir {
public:
	TempDir()
	{
		std::string pattern = (std::filesystem::temp_directory_path() / "tarq-bench-XXXXXX").string();
		if (mkdtemp(pattern.data()))
			path_ = pattern;
	}
	~TempDir()
	{
		std::error_code ec;
		if (!path_.empty())
			std::filesystem::remove_all(path_, ec);
	}
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;

	bool ok() const { return !path_.empty(); }
	const std::string &path() const { return path_; }

private:
	std::string path_;
};

struct Detection {
	std::string id;
	std::string classification = "vehicle";
	int64_t seconds = 1714564800;
	int32_t nanos = 250000000;
	double lat = 51.501234;
	double lng = -0.124567;
	int severity = 2;
};

/* A DetectionsResponse carrying the detections in order. */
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
			rec.start_time.seconds = d.seconds - 60;
			rec.has_last_update_time = true;
			rec.last_update_time.seconds = d.seconds;
			rec.last_update_time.nanos = d.nanos;
			rec.has_latest_position = true;
			rec.latest_position.latitude = d.lat;
			rec.latest_position.longitude = d.lng;
			rec.severity = static_cast<api_DetectionSeverity>(d.severity);
			if (!pb_encode_tag_for_field(stream, field) ||
				!pb_encode_submessage(stream, &api_Detection_msg, &rec))
				return false;
		}
		return true;
	};
	std::string out(64 + detections.size() * 320, '\0');
	pb_ostream_t stream = pb_ostream_from_buffer(reinterpret_cast<pb_byte_t *>(out.data()), out.size());
	if (!pb_encode(&stream, &api_DetectionsResponse_msg, &message))
		return {};
	out.resize(stream.bytes_written);
	return out;
}

/* The id of the n-th distinct target: the length of a typical server id. */
inline std::string track_id(size_t n)
{
	char id[40];
	std::snprintf(id, sizeof id, "onyx-det-%08zu", n);
	return id;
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
	~Device()
	{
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

} // namespace bench

#endif /* TARQ_BENCH_SUPPORT_H */
