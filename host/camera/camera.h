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
 * The streams are independent: each opens, fails, pauses and reconnects on
 * its own, and tells the sink where it stands (open, lost, ...).
 * - run() is the device's start and reads stream 1. It hands its frames to
 *   the pipeline until stop(), the end of a file that does not loop (0: not
 *   restarted), or a failure: a source that cannot be opened, a read error or
 *   time-out, a live stream that ends (-1: the runner starts it again after
 *   its growing pause, and the log says that the camera reconnects).
 * - Stream 2 has a reader thread of its own, started by the first run and
 *   kept until the stop: a failure there pauses and reconnects stream 2 only
 *   (1 s, doubling up to 30 s, back to 1 s after a minute of health), while
 *   stream 1 and the runner go on as if it were not there. When stream 1
 *   ends (a file that does not loop), run() returns once stream 2 has ended
 *   too, or at the stop.
 *
 * Threads: create and the destructor on the runner's caller; run on the
 * device thread; stream 2 on its reader thread (joined by a run that
 * returns 0, and in the destructor); stop from any thread.
 */
#ifndef TARQ_HOST_CAMERA_H
#define TARQ_HOST_CAMERA_H

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/camera/attachment.h"
#include "host/camera/camera_config.h"
#include "host/camera/camera_source.h"
#include "host/camera/camera_view.h"
#include "host/camera/frame_sink.h"

namespace tarq::camera {

class Camera {
public:
	/* Null, with the reason in *error (not logged), on bad settings or a processor that is not registered. */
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
	/* Says a URL without video once per stream, and sets the stream's state. */
	void note_no_video(Source &source, int stream);
	void read_second();
	void end_second();

	std::string objid_;
	Settings settings_;
	std::shared_ptr<pipeline::FrameSink> sink_;
	std::vector<std::unique_ptr<Link>> links_;
	std::vector<std::unique_ptr<pipeline::Attachment>> attachments_;
	pipeline::Stage *entry_ = nullptr;

	std::mutex mutex_;
	bool stopped_ = false;
	Stopper *running_ = nullptr;             /* the current run's stop, while run() runs */
	bool was_connected_ = false;             /* a run has read from stream 1 before */
	bool said_no_video_[2] = {false, false}; /* per stream, since it last had video */

	Stopper second_stopper_; /* stream 2's reader: stopped by stop() or a run's end */
	std::thread second_;
};

/* Registers and unregisters the "Camera" device interface (host/camera/camera_interface.cc). */
bool register_interface();
void unregister_interface();

} // namespace tarq::camera

#endif /* TARQ_HOST_CAMERA_H */
