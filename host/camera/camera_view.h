/*
 * What the host shows of its cameras: a registry of the cameras that exist
 * (from Camera::create to its destructor), read by snapshots and by
 * `camera list`, and the decoding policy that each stream ended up with.
 *
 * Threads: every function may be called from any thread (one mutex); a View
 * is a copy and shares only the camera's sink, which is safe from any thread.
 */
#ifndef TARQ_HOST_CAMERA_VIEW_H
#define TARQ_HOST_CAMERA_VIEW_H

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/camera/attachment.h"
#include "host/camera/camera_config.h"
#include "host/camera/frame_sink.h"

namespace tarq::camera {

/* What the host shows of a camera: for snapshots and `camera list`. */
struct View {
	std::string objid;
	Settings settings;
	size_t processors = 0; /* attachments that init accepted */
	std::shared_ptr<pipeline::FrameSink> sink;
	std::vector<std::shared_ptr<const pipeline::AttachmentBoard>> attachments; /* in order */
};

/* The sink of a camera, for snapshots and tests; empty when there is none by that id. */
std::shared_ptr<pipeline::FrameSink> sink_of(const std::string &objid);

/* The camera by that id, while it exists (from create to its destructor). */
std::optional<View> find(const std::string &objid);
/* Every camera, by object id. */
std::vector<View> all();

/* The video streams a camera reads: 1, and 2 with ONVIF_PROFILE_2. */
std::vector<int> video_streams(const View &camera);

/* What `camera list` shows of a camera: its video streams, then any other stream seen (audio). */
std::vector<int> listed_streams(const View &camera);

/*
 * A stream's decoding as its processors chose it: "FULL", "KEY_1FPS", "NONE"
 * (frames went through with no decoder made), "decoded" (pictures came with no
 * host decoder made), "no video" (its URL holds none), or "?" before its
 * first frame.
 */
std::string policy_of(const View &camera, int stream);

/* True once it is plain that no stream of the camera is decoded: NONE for every video stream. */
bool decodes_nothing(const View &camera);

/*
 * While one lives, the sinks of cameras created meanwhile keep this many
 * pictures per stream instead of one (tests of the decoders' pool sizes).
 */
class ScopedSinkHold {
public:
	explicit ScopedSinkHold(size_t pictures);
	~ScopedSinkHold();
	ScopedSinkHold(const ScopedSinkHold &) = delete;
	ScopedSinkHold &operator=(const ScopedSinkHold &) = delete;

private:
	size_t before_;
};

namespace views {

/* Enters a new camera, its sink set to keep the pictures a ScopedSinkHold asks for. */
void add(const View &camera);
/* Takes the camera out, unless another one by its id took its place (same id, other sink). */
void remove(const std::string &objid, const std::shared_ptr<pipeline::FrameSink> &sink);

} // namespace views

} // namespace tarq::camera

#endif /* TARQ_HOST_CAMERA_VIEW_H */
