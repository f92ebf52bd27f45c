/*
 * Test helpers for zentrop's detection handling: DetectionsResponse bytes
 * encoded with nanopb from a list of plain detections, a decode of such bytes
 * through decode_detections_cb, a hand-built device with a real track
 * registry, and a scripted wall clock.
 *
 * Threads: the test's own; a ScriptedClock is set up before a polling loop
 * starts and outlives it.
 */
#ifndef ZENTROP_TEST_DETECTIONS_H
#define ZENTROP_TEST_DETECTIONS_H

#include <sys/time.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pb_decode.h>
#include <pb_encode.h>

#include "onyx/onyx.pb.h"
#include "tarq/config.h"
#include "tarq/obj2.h"

#include "clock.h"
#include "sintela.h"

namespace zentrop_test {

struct Detection {
	std::string id;
	std::string classification;
	int64_t seconds = 0;
	int32_t nanos = 0;
	bool has_update = true;      /* last_update_time present */
	std::optional<std::pair<double, double>> position; /* latitude, longitude */
	int severity = 0;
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
	std::string out(4096 + detections.size() * 300, '\0');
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
	explicit Device(const char *objid, const std::optional<std::string> &associated = std::nullopt)
	{
		cfg_ = tarq_category_new(objid, "", 0);
		if (associated)
			tarq_variable_append(cfg_,
				tarq_variable_new("ASSOCIATED_DEVICES", associated->c_str(), ""));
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

/*
 * While it lives, the module's wall clock gives the scripted times in order,
 * then the real time once they are used up.
 */
class ScriptedClock {
public:
	explicit ScriptedClock(std::vector<timeval> times = {})
	{
		std::lock_guard lock(mutex());
		queue() = std::deque<timeval>(times.begin(), times.end());
		saved_ = sintela_wall_clock;
		sintela_wall_clock = &now;
	}
	~ScriptedClock()
	{
		sintela_wall_clock = saved_;
		std::lock_guard lock(mutex());
		queue().clear();
	}
	ScriptedClock(const ScriptedClock &) = delete;
	ScriptedClock &operator=(const ScriptedClock &) = delete;

	static void push(timeval tv)
	{
		std::lock_guard lock(mutex());
		queue().push_back(tv);
	}

private:
	static void now(timeval *tv)
	{
		std::lock_guard lock(mutex());
		if (queue().empty()) {
			gettimeofday(tv, nullptr);
			return;
		}
		*tv = queue().front();
		queue().pop_front();
	}
	static std::mutex &mutex()
	{
		static std::mutex m;
		return m;
	}
	static std::deque<timeval> &queue()
	{
		static std::deque<timeval> q;
		return q;
	}

	void (*saved_)(timeval *) = nullptr;
};

} // namespace zentrop_test

#endif /* ZENTROP_TEST_DETECTIONS_H */
