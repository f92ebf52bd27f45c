/*
 * A camera device's pipeline (host/camera/camera.h): from the libavformat sources
 * through the attached frame processors to the sink.
 *
 * run() reads stream 1 on the device thread and, when ONVIF_PROFILE_2 is set,
 * stream 2 on a reader thread of its own; both push into the first stage,
 * which is safe from any thread. Each run has its own Stopper, so that stream
 * 1 can fail and be started again by the runner; stream 2's reader has the
 * camera's second Stopper and keeps its own pause. stop() sets the camera's
 * sticky flag and stops both.
 */
#include "host/camera/camera.h"

#include <algorithm>
#include <utility>

#include "host/media/decoder_census.h"
#include "host/media/ffmpeg_log.h"
#include "host/media/frame.h"
#include "host/media/frameprocessor.h"
#include "tarq/logger.h"

namespace tarq::camera {

namespace {

// A codec without a case here becomes TARQ_CODEC_UNKNOWN; read() still makes a frame of such a
// packet and pushes it.
tarq_codec codec_of(AVCodecID id)
{
	switch (id) {
	case AV_CODEC_ID_H264:
		return TARQ_CODEC_H264;
	case AV_CODEC_ID_HEVC:
		return TARQ_CODEC_HEVC;
	case AV_CODEC_ID_MJPEG:
		return TARQ_CODEC_MJPG;
	case AV_CODEC_ID_MPEG4:
		return TARQ_CODEC_M4V;
	case AV_CODEC_ID_AAC:
		return TARQ_CODEC_AAC;
	default:
		return TARQ_CODEC_UNKNOWN;
	}
}

} // namespace

// sink_ is built from objid_, so objid_ has to be declared before sink_ in the class. objid must
// not be null; create() checks that first.
Camera::Camera(const char *objid, Settings settings)
	: objid_(objid), settings_(std::move(settings)), sink_(std::make_shared<pipeline::FrameSink>(objid_))
{
}

// Failures have two levels: a missing object id, unreadable settings or an unregistered processor
// name give no camera at all, while a processor that refuses to attach is logged and left out of
// the chain.
std::unique_ptr<Camera> Camera::create(tarq_category *cfg, const char *objid, std::string *error)
{
	auto fail = [&](const std::string &why) {
		if (error != nullptr) {
			*error = why;
		}
		return nullptr;
	};
	Settings settings;
	std::string why;
	if (objid == nullptr || !*objid) {
		return fail("no object id");
	}
	if (!read_settings(cfg, &settings, &why)) {
		return fail(why);
	}
	std::vector<const tarq_frameprocessor_interface *> ifaces;
	// Each name is looked up before the first processor is attached, so an unknown name returns
	// with no init called and no worker to end.
	for (const auto &name : settings.processors) {
		const tarq_frameprocessor_interface *iface = tarq::frameprocessors::find(name);
		if (iface == nullptr) {
			return fail("no frame processor named '" + name + "' is registered");
		}
		ifaces.push_back(iface);
	}

	std::unique_ptr<Camera> c(new Camera(objid, std::move(settings)));
	/* Attached in the configured order; each stage passes on through a link set afterwards. */
	for (const auto *iface : ifaces) {
		// Attachment keeps a reference to its next stage, so the link must exist before attach()
		// and stay at one address; holding it by unique_ptr lets links_ grow without moving it.
		auto link = std::make_unique<Link>();
		std::string refused;
		// Takes c->objid_ rather than objid because the string must outlive the attachment.
		auto a = pipeline::Attachment::attach(iface, cfg, c->objid_.c_str(), *link,
			pipeline::kQueueBound, &refused);
		if (!a) {
			tarq_log_error("Camera %s: %s; the camera goes on without it\n", objid,
				refused.c_str());
			continue;
		}
		c->links_.push_back(std::move(link));
		c->attachments_.push_back(std::move(a));
	}
	for (size_t i = 0; i < c->links_.size(); ++i) {
		// With two attachments, link 0 leads to attachment 1 and link 1 to the sink. A refused
		// processor added neither link nor attachment, so the indexes still match.
		c->links_[i]->to = i + 1 < c->attachments_.size()
			? static_cast<pipeline::Stage *>(c->attachments_[i + 1].get())
			: c->sink_.get();
	}
	c->entry_ = c->attachments_.empty() ? static_cast<pipeline::Stage *>(c->sink_.get())
					    : c->attachments_.front().get();
	{
		View view{c->objid_, c->settings_, c->attachments_.size(), c->sink_, {}};
		for (const auto &a : c->attachments_) {
			view.attachments.push_back(a->board());
		}
		views::add(view);
	}
	return c;
}

Camera::~Camera()
{
	// The reader of stream 2 pushes into entry_, so it has to be joined before the attachments go.
	end_second();
	views::remove(objid_, sink_);
	/* First to last: once a stage has ended, nothing more reaches the next one. */
	for (auto &a : attachments_) {
		a.reset();
	}
	tarq_log_notice("Camera %s: in all %s\n", objid_.c_str(), sink_->describe().c_str());
	// The workers are joined by now, so none can push another frame into the sink after this.
	sink_->clear();
	video::census::forget(objid_);
	ffmpeg_log::flush();
}

SourceOptions Camera::options_for(int stream) const
{
	SourceOptions o;
	o.url = stream == TARQ_STREAM_REVIEW ? settings_.url2 : settings_.url;
	// Sound is taken from stream 1 alone, so two sources do not both deliver audio frames.
	o.audio = stream == TARQ_STREAM_FULL && settings_.audio;
	o.loop = settings_.loop;
	o.io_timeout = settings_.rtsp_timeout;
	o.rtsp_transport = settings_.rtsp_transport;
	return o;
}

// Reads until the source ends, is stopped or fails. On failed the caller opens a new source: run()
// returns -1 for it, read_second() pauses and loops.
Camera::Outcome Camera::read(Source &source, int stream)
{
	const std::string &url = source.options().url;
	int passes = source.pass();
	// Lives for one call: a damaged file that loops is warned about once, and again after a
	// reconnection.
	bool said_damage = false;
	auto note_damage = [&] {
		const std::string damage = source.take_damage();
		if (!damage.empty() && !said_damage) {
			said_damage = true;
			tarq_log_warning("Camera %s: stream %d: %s is damaged: %s\n", objid_.c_str(), stream,
				url.c_str(), damage.c_str());
		}
	};
	for (;;) {
		Packet p;
		std::string error;
		switch (source.next(&p, &error)) {
		case Source::Read::packet: {
			// A new pass shows first on its first packet, so damage from the pass before is
			// reported here, ahead of that packet.
			if (source.pass() != passes) {
				passes = source.pass();
				note_damage();
				tarq_log_notice("Camera %s: stream %d: %s again from its start (pass %d)\n",
					objid_.c_str(), stream, url.c_str(), passes);
			}
			frames::Info info;
			info.type = p.audio ? TARQ_FRAME_AUDIO : TARQ_FRAME_VIDEO;
			// Audio gets a stream number of its own, whichever source it came from.
			info.stream = p.audio ? TARQ_STREAM_AUDIO : static_cast<tarq_stream_num>(stream);
			info.codec = codec_of(p.codec);
			info.key = p.key;
			info.width = p.width;
			info.height = p.height;
			info.timestamp_us = p.pts_us;
			tarq_frame *frame = frames::create(info, p.packet.get());
			if (frame == nullptr) {
				tarq_log_error("Camera %s: stream %d: out of memory for a frame\n",
					objid_.c_str(), stream);
				return Outcome::failed;
			}
			// Hands over the frame's one reference, so frame must not be used after this. The call
			// can wait here when a processor is far behind, which holds up reading.
			entry_->push(frame);
			break;
		}
		case Source::Read::end:
			note_damage();
			tarq_log_notice("Camera %s: stream %d: %s has ended\n", objid_.c_str(), stream,
				url.c_str());
			sink_->set_state(stream, pipeline::StreamState::ended);
			return Outcome::ended;
		case Source::Read::stopped:
			return Outcome::stopped;
		case Source::Read::failed:
			tarq_log_warning("Camera %s: stream %d lost: %s; reconnecting\n", objid_.c_str(),
				stream, error.c_str());
			sink_->set_state(stream, pipeline::StreamState::lost);
			return Outcome::failed;
		}
	}
}

// Warns once while the source goes on lacking video; an open where no_video() is false clears the
// flag, so a later loss is warned about again. Each stream has its own flag, as the two run on
// different threads.
void Camera::note_no_video(Source &source, int stream)
{
	bool &said = said_no_video_[stream == TARQ_STREAM_REVIEW ? 1 : 0];
	if (!source.no_video()) {
		said = false;
		return;
	}
	sink_->set_state(stream, pipeline::StreamState::no_video);
	if (!said) {
		said = true;
		tarq_log_warning("Camera %s: stream %d: %s holds no video stream\n", objid_.c_str(), stream,
			source.options().url.c_str());
	}
}

// Returns 0 when the camera is over or stopped, and -1 when stream 1 failed and is to be started
// again.
int Camera::run()
{
	Stopper stopper;
	{
		// Checking stopped_ and setting running_ under one lock leaves no gap: a stop() either
		// comes first and is seen here, or finds the stopper.
		std::lock_guard guard(mutex_);
		if (stopped_) {
			return 0;
		}
		running_ = &stopper;
	}
	// A reader from an earlier run is still joinable, even if its thread has finished, so
	// restarting stream 1 does not start a second one.
	if (!settings_.url2.empty() && !second_.joinable()) {
		second_ = std::thread([this] { read_second(); });
	}
	// Each return from here on goes through finish, because running_ points to a local that ends
	// with run().
	auto finish = [&](int result) {
		tarq_log_notice("Camera %s: so far %s\n", objid_.c_str(), sink_->describe().c_str());
		bool stopped = false;
		{
			std::lock_guard guard(mutex_);
			running_ = nullptr;
			stopped = stopped_;
		}
		if (stopped) {
			end_second();
			return 0;
		}
		// After -1 the reader is left running while stream 1 is restarted. mutex_ is free during
		// the join, since stop() needs it to end that reader.
		if (result == 0 && second_.joinable()) {
			second_.join(); /* the camera is over once stream 2 is over too (or stopped) */
		}
		return result;
	};

	Source main(options_for(TARQ_STREAM_FULL), stopper);
	std::string error;
	const bool opened = main.open(&error);
	note_no_video(main, TARQ_STREAM_FULL);
	if (!opened) {
		// A stop during open() also makes it fail; that is reported as 0, not as a lost stream.
		if (stopper.stopped()) {
			return finish(0);
		}
		if (!main.no_video()) {
			sink_->set_state(TARQ_STREAM_FULL, pipeline::StreamState::lost);
			tarq_log_warning("Camera %s: stream 1: cannot open %s; %s\n", objid_.c_str(),
				error.c_str(), was_connected_ ? "reconnecting" : "trying again");
		}
		return finish(-1);
	}
	tarq_log_notice("Camera %s: %s %s\n", objid_.c_str(), was_connected_ ? "reconnected to" : "reading",
		settings_.url.c_str());
	was_connected_ = true;
	if (!main.no_video()) {
		sink_->set_state(TARQ_STREAM_FULL, pipeline::StreamState::open);
	}
	sink_->announce_next_pictures(TARQ_STREAM_FULL);
	switch (read(main, TARQ_STREAM_FULL)) {
	case Outcome::failed:
		return finish(-1);
	case Outcome::ended:
	case Outcome::stopped:
		break;
	}
	return finish(0);
}

// Retries by itself, apart from the runner. The pauses after repeated failures are 1, 2, 4, 8, 16
// and then 30 s.
void Camera::read_second()
{
	constexpr std::chrono::seconds first_pause{1}, max_pause{30}, healthy{60};
	auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(first_pause);
	bool was_connected = false;
	while (!second_stopper_.stopped()) {
		Source source(options_for(TARQ_STREAM_REVIEW), second_stopper_);
		std::string error;
		const auto began = std::chrono::steady_clock::now();
		const bool opened = source.open(&error);
		note_no_video(source, TARQ_STREAM_REVIEW);
		if (second_stopper_.stopped()) {
			break;
		}
		if (opened && source.no_video()) {
			error = source.options().url + ": no video stream";
		} else if (opened) {
			tarq_log_notice("Camera %s: stream 2: %s %s\n", objid_.c_str(),
				was_connected ? "reconnected to" : "reading", settings_.url2.c_str());
			was_connected = true;
			sink_->set_state(TARQ_STREAM_REVIEW, pipeline::StreamState::open);
			sink_->announce_next_pictures(TARQ_STREAM_REVIEW);
			const Outcome outcome = read(source, TARQ_STREAM_REVIEW);
			if (outcome != Outcome::failed) {
				return; /* stopped, or a file that does not loop has ended */
			}
			// Measured from before open(). If the pause had grown to 16 s and the stream then ran
			// for 90 s, the next wait is 1 s and the one after it 2 s.
			if (std::chrono::steady_clock::now() - began > healthy) {
				pause = first_pause;
			}
		} else if (!source.no_video()) {
			sink_->set_state(TARQ_STREAM_REVIEW, pipeline::StreamState::lost);
			tarq_log_warning("Camera %s: stream 2: cannot open %s; next try in %.3g s\n",
				objid_.c_str(), error.c_str(), std::chrono::duration<double>(pause).count());
		}
		if (second_stopper_.wait_until(std::chrono::steady_clock::now() + pause)) {
			break;
		}
		// The type is spelled out because pause is in milliseconds and max_pause in seconds, which
		// std::min cannot deduce as one type.
		pause = std::min<std::chrono::milliseconds>(pause * 2, max_pause);
	}
}

// Stops before joining, or the join could wait on a source that loops. A second call finds nothing
// joinable, so both run() and the destructor may call it.
void Camera::end_second()
{
	second_stopper_.stop();
	if (second_.joinable()) {
		second_.join();
	}
}

// Signals without joining. Holding mutex_ keeps the Stopper behind running_ alive, as run() clears
// the pointer under the same lock before it returns.
void Camera::stop()
{
	std::lock_guard guard(mutex_);
	stopped_ = true;
	if (running_ != nullptr) {
		running_->stop();
	}
	second_stopper_.stop();
}

} // namespace tarq::camera
