/*
 * The cameras' registry and their policies (host/camera/camera_view.h).
 *
 * The registry is leaked on purpose: device threads may still read it while
 * the process exits. Its mutex is never held across a call into a sink or
 * the decoders' census.
 */
#include "host/camera/camera_view.h"

#include <map>
#include <mutex>

#include "host/media/decoder_census.h"
#include "host/media/video_decoder.h"

namespace tarq::camera {

namespace {

struct Registry {
	std::mutex mutex;
	std::map<std::string, View> cameras;
	size_t hold = 1; /* pictures a new sink keeps per stream */
};

Registry &registry()
{
	static auto *instance = new Registry();
	return *instance;
}

} // namespace

ScopedSinkHold::ScopedSinkHold(size_t pictures)
{
	auto &r = registry();
	std::lock_guard guard(r.mutex);
	before_ = r.hold;
	r.hold = pictures;
}

ScopedSinkHold::~ScopedSinkHold()
{
	auto &r = registry();
	std::lock_guard guard(r.mutex);
	r.hold = before_;
}

void views::add(const View &camera)
{
	auto &r = registry();
	std::lock_guard guard(r.mutex);
	camera.sink->set_hold(r.hold);
	r.cameras[camera.objid] = camera;
}

void views::remove(const std::string &objid, const std::shared_ptr<pipeline::FrameSink> &sink)
{
	auto &r = registry();
	std::lock_guard guard(r.mutex);
	auto it = r.cameras.find(objid);
	if (it != r.cameras.end() && it->second.sink == sink) {
		r.cameras.erase(it);
	}
}

std::shared_ptr<pipeline::FrameSink> sink_of(const std::string &objid)
{
	auto &r = registry();
	std::lock_guard guard(r.mutex);
	auto it = r.cameras.find(objid);
	return it == r.cameras.end() ? nullptr : it->second.sink;
}

std::optional<View> find(const std::string &objid)
{
	auto &r = registry();
	std::lock_guard guard(r.mutex);
	auto it = r.cameras.find(objid);
	if (it == r.cameras.end()) {
		return std::nullopt;
	}
	return it->second;
}

std::vector<View> all()
{
	auto &r = registry();
	std::lock_guard guard(r.mutex);
	std::vector<View> out;
	for (const auto &[objid, view] : r.cameras) {
		out.push_back(view);
	}
	return out;
}

std::vector<int> video_streams(const View &camera)
{
	std::vector<int> streams{TARQ_STREAM_FULL};
	if (!camera.settings.url2.empty()) {
		streams.push_back(TARQ_STREAM_REVIEW);
	}
	return streams;
}

std::vector<int> listed_streams(const View &camera)
{
	auto streams = video_streams(camera);
	for (int s : camera.sink->streams()) {
		if (s != TARQ_STREAM_FULL && s != TARQ_STREAM_REVIEW) {
			streams.push_back(s);
		}
	}
	return streams;
}

std::string policy_of(const View &camera, int stream)
{
	const auto rates = video::census::rates(camera.objid);
	if (auto it = rates.find(stream); it != rates.end()) {
		return video::rate_name(it->second);
	}
	const pipeline::SinkCounts counts = camera.sink->counts(stream);
	if (counts.pictures > 0) {
		return "decoded"; /* by a processor that makes pictures without a host decoder */
	}
	if (camera.sink->state(stream) == pipeline::StreamState::no_video) {
		return "no video";
	}
	if (camera.processors == 0 || counts.frames > 0) {
		return "NONE";
	}
	return "?";
}

bool decodes_nothing(const View &camera)
{
	for (int stream : video_streams(camera)) {
		if (policy_of(camera, stream) != "NONE") {
			return false;
		}
	}
	return true;
}

} // namespace tarq::camera
