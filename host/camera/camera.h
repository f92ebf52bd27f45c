/*
 * A camera device: the host's own camera source, run by the device runner
 * like any device (host/camera/camera_interface.cc registers it as "Camera").
 *
 * The pipeline of one camera:
 *   source (URL: stream 1, audio; ONVIF_PROFILE_2: stream 2)
 *     -> the processors of PROCESSORS, in order, each with its queue
 *     -> the sink (latest picture per stream, counts)
 * The attachments live as long as the camera: they are made in create()
 * (init and attached, in the configured order) and end in the destructor
 * (detached with TARQ_DETACH_REQUESTED when still attached, then destroy), so
 * a reconnect keeps them and what they hold.
 *
 * run() is the device's start. It opens the sources and hands their frames to
 * the pipeline until stop(), the end of a file that does not loop (0: not
 * restarted), or a failure: a source that cannot be opened, a read error or
 * time-out, a live stream that ends (-1: the runner starts it again after its
 * growing pause, and the log says that the camera reconnects).
 *
 * Threads: create and the destructor on the runner's caller; run on the
 * device thread, which reads stream 1 and starts one reader thread for
 * stream 2 (joined before run returns); stop from any thread.
 */
#ifndef TARQ_HOST_CAMERA_H
#define TARQ_HOST_CAMERA_H

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/camera/attachment.h"
#include "host/camera/camera_config.h"
#include "host/camera/camera_source.h"
#include "host/camera/frame_sink.h"

namespace tarq::camera {

class Camera {
public:
	/* Null, with the reason in *error, on bad settings or a processor that is not registered. */
	static std::unique_ptr<Camera> create(tarq_category *cfg, const char *objid,
		std::string *error = nullptr);
	~Camera();
	Camera(const Camera &) = delete;
	Camera &operator=(const Camera &) = delete;

	int run();
	void stop();
	/*
	 * Hands a frame to the first stage as a source does, taking its
	 * reference; from any thread. Benchmarks feed a clip's packets through
	 * it as fast as the pipeline takes them, without a source's pacing.
	 */
	void push(tarq_frame *frame) { entry_->push(frame); }

	const std::string &objid() const { return objid_; }
	const Settings &settings() const { return settings_; }
	std::shared_ptr<pipeline::FrameSink> sink() const { return sink_; }
	/* The attachments that init accepted, in order. */
	const std::vector<std::unique_ptr<pipeline::Attachment>> &attachments() const { return attachments_; }

	/* Runs a chained stage's push on to wherever `to` points; set before frames flow. */
	struct Link : pipeline::Stage {
		pipeline::Stage *to = nullptr;
		void push(tarq_frame *frame) override { to->push(frame); }
	};

private:
	Camera(const char *objid, Settings settings);
	enum class Outcome {
		stopped,
		ended,
		failed
	};
	Outcome read(Source &source, int stream);
	SourceOptions options_for(int stream) const;

	std::string objid_;
	Settings settings_;
	std::shared_ptr<pipeline::FrameSink> sink_;
	std::vector<std::unique_ptr<Link>> links_;
	std::vector<std::unique_ptr<pipeline::Attachment>> attachments_;
	pipeline::Stage *entry_ = nullptr;

	std::mutex mutex_;
	bool stopped_ = false;
	Stopper *running_ = nullptr; /* the current run's stop, while run() runs */
	bool was_connected_ = false; /* a run has read from the sources before */
};

/* The sink of a running camera, for snapshots and tests; empty when there is none by that id. */
std::shared_ptr<pipeline::FrameSink> sink_of(const std::string &objid);

/* What the host shows of a camera: for snapshots and `camera list`. */
struct View {
	std::string objid;
	Settings settings;
	size_t processors = 0; /* attachments that init accepted */
	std::shared_ptr<pipeline::FrameSink> sink;
};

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
 * host decoder made), or "?" before its first frame.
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

/* Registers and unregisters the "Camera" device interface (host/camera/camera_interface.cc). */
bool register_interface();
void unregister_interface();

} // namespace tarq::camera

#endif /* TARQ_HOST_CAMERA_H */
