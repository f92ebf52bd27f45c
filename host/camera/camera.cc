/*
 * A camera device's pipeline (host/camera/camera.h): from the libavformat sources
 * through the attached frame processors to the sink.
 *
 * run() reads stream 1 on the device thread and, when ONVIF_PROFILE_2 is set,
 * stream 2 on a reader thread of its own; both push into the first stage,
 * which is safe from any thread. Each run has its own Stopper, so that a
 * failing stream 2 can end the run without stopping the camera for good;
 * stop() sets the camera's sticky flag and stops the current run.
 */
#include "host/camera/camera.h"

#include <map>
#include <thread>
#include <utility>

#include "host/media/decoder_census.h"
#include "host/media/frame.h"
#include "host/media/frameprocessor.h"
#include "host/media/video_decoder.h"
#include "tarq/logger.h"

namespace tarq::camera {

namespace {

struct Registry {
	std::mutex mutex;
	std::map<std::string, View> cameras;
	size_t hold = 1; /* pictures a new sink keeps per stream */
};

Registry &registry()
{
	static auto *instance = new Registry(); /* read by device threads while the process exits */
	return *instance;
}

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
	if (it == r.cameras.end())
		return std::nullopt;
	return it->second;
}

std::vector<View> all()
{
	auto &r = registry();
	std::lock_guard guard(r.mutex);
	std::vector<View> out;
	for (const auto &[objid, view] : r.cameras)
		out.push_back(view);
	return out;
}

std::vector<int> video_streams(const View &camera)
{
	std::vector<int> streams{TARQ_STREAM_FULL};
	if (!camera.settings.url2.empty())
		streams.push_back(TARQ_STREAM_REVIEW);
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
	if (auto it = rates.find(stream); it != rates.end())
		return video::rate_name(it->second);
	const pipeline::SinkCounts counts = camera.sink->counts(stream);
	if (counts.pictures > 0)
		return "decoded"; /* by a processor that makes pictures without a host decoder */
	if (camera.processors == 0 || counts.frames > 0)
		return "NONE";
	return "?";
}

bool decodes_nothing(const View &camera)
{
	for (int stream : video_streams(camera))
		if (policy_of(camera, stream) != "NONE")
			return false;
	return true;
}

Camera::Camera(const char *objid, Settings settings)
	: objid_(objid), settings_(std::move(settings)), sink_(std::make_shared<pipeline::FrameSink>(objid_))
{
}

std::unique_ptr<Camera> Camera::create(tarq_category *cfg, const char *objid, std::string *error)
{
	auto fail = [&](const std::string &why) {
		tarq_log_error("Camera %s: %s\n", objid ? objid : "", why.c_str());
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
		auto link = std::make_unique<Link>();
		auto a = pipeline::Attachment::attach(iface, cfg, c->objid_.c_str(), *link);
		if (!a) {
			continue; /* logged; the camera goes on without it */
		}
		c->links_.push_back(std::move(link));
		c->attachments_.push_back(std::move(a));
	}
	for (size_t i = 0; i < c->links_.size(); ++i) {
		c->links_[i]->to = i + 1 < c->attachments_.size()
			? static_cast<pipeline::Stage *>(c->attachments_[i + 1].get())
			: c->sink_.get();
	}
	c->entry_ = c->attachments_.empty() ? static_cast<pipeline::Stage *>(c->sink_.get())
					    : c->attachments_.front().get();
	{
		auto &r = registry();
		std::lock_guard guard(r.mutex);
		c->sink_->set_hold(r.hold);
		r.cameras[c->objid_] = View{c->objid_, c->settings_, c->attachments_.size(), c->sink_};
	}
	return c;
}

Camera::~Camera()
{
	{
		auto &r = registry();
		std::lock_guard guard(r.mutex);
		auto it = r.cameras.find(objid_);
		if (it != r.cameras.end() && it->second.sink == sink_) {
			r.cameras.erase(it);
		}
	}
	/* First to last: once a stage has ended, nothing more reaches the next one. */
	for (auto &a : attachments_) {
		a.reset();
	}
	tarq_log_notice("Camera %s: in all %s\n", objid_.c_str(), sink_->describe().c_str());
	sink_->clear();
	video::census::forget(objid_);
}

SourceOptions Camera::options_for(int stream) const
{
	SourceOptions o;
	o.url = stream == TARQ_STREAM_REVIEW ? settings_.url2 : settings_.url;
	o.audio = stream == TARQ_STREAM_FULL && settings_.audio;
	o.loop = settings_.loop;
	o.io_timeout = settings_.rtsp_timeout;
	o.rtsp_transport = settings_.rtsp_transport;
	return o;
}

Camera::Outcome Camera::read(Source &source, int stream)
{
	const std::string &url = source.options().url;
	int passes = source.pass();
	for (;;) {
		Packet p;
		std::string error;
		switch (source.next(&p, &error)) {
		case Source::Read::packet: {
			if (source.pass() != passes) {
				passes = source.pass();
				tarq_log_notice("Camera %s: stream %d: %s again from its start (pass %d)\n",
					objid_.c_str(), stream, url.c_str(), passes);
			}
			frames::Info info;
			info.type = p.audio ? TARQ_FRAME_AUDIO : TARQ_FRAME_VIDEO;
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
			entry_->push(frame);
			break;
		}
		case Source::Read::end:
			tarq_log_notice("Camera %s: stream %d: %s has ended\n", objid_.c_str(), stream,
				url.c_str());
			sink_->set_stream_state(stream, pipeline::StreamState::not_open);
			return Outcome::ended;
		case Source::Read::stopped:
			return Outcome::stopped;
		case Source::Read::failed:
			tarq_log_warning("Camera %s: stream %d lost: %s; reconnecting\n", objid_.c_str(),
				stream, error.c_str());
			sink_->set_stream_state(stream, pipeline::StreamState::lost);
			return Outcome::failed;
		}
	}
}

int Camera::run()
{
	Stopper stopper;
	{
		std::lock_guard guard(mutex_);
		if (stopped_) {
			return 0;
		}
		running_ = &stopper;
	}
	auto finish = [&](int result) {
		tarq_log_notice("Camera %s: so far %s\n", objid_.c_str(), sink_->describe().c_str());
		/* A stream still open is closed now; a lost one stays lost. */
		for (int stream : {TARQ_STREAM_FULL, TARQ_STREAM_REVIEW}) {
			if (sink_->stream_state(stream) == pipeline::StreamState::open) {
				sink_->set_stream_state(stream, pipeline::StreamState::not_open);
			}
		}
		std::lock_guard guard(mutex_);
		running_ = nullptr;
		return stopped_ ? 0 : result;
	};

	Source main(options_for(TARQ_STREAM_FULL), stopper);
	std::string error;
	if (!main.open(&error)) {
		sink_->set_stream_state(TARQ_STREAM_FULL, pipeline::StreamState::not_open);
		if (!stopper.stopped()) {
			tarq_log_warning("Camera %s: stream 1: cannot open %s; %s\n", objid_.c_str(),
				error.c_str(), was_connected_ ? "reconnecting" : "trying again");
		}
		return finish(-1);
	}
	std::unique_ptr<Source> second;
	if (!settings_.url2.empty()) {
		second = std::make_unique<Source>(options_for(TARQ_STREAM_REVIEW), stopper);
		if (!second->open(&error)) {
			sink_->set_stream_state(TARQ_STREAM_REVIEW, pipeline::StreamState::not_open);
			if (!stopper.stopped()) {
				tarq_log_warning("Camera %s: stream 2: cannot open %s; %s\n", objid_.c_str(),
					error.c_str(), was_connected_ ? "reconnecting" : "trying again");
			}
			return finish(-1);
		}
	}
	tarq_log_notice("Camera %s: %s %s\n", objid_.c_str(), was_connected_ ? "reconnected to" : "reading",
		settings_.url.c_str());
	was_connected_ = true;
	sink_->set_stream_state(TARQ_STREAM_FULL, pipeline::StreamState::open);
	if (second) {
		sink_->set_stream_state(TARQ_STREAM_REVIEW, pipeline::StreamState::open);
	}
	sink_->announce_next_pictures();

	Outcome second_outcome = Outcome::ended;
	std::thread reader;
	if (second) {
		reader = std::thread([&] {
			second_outcome = read(*second, TARQ_STREAM_REVIEW);
			/* A lost second stream ends the run; one that ended leaves stream 1 going. */
			if (second_outcome == Outcome::failed) {
				stopper.stop();
			}
		});
	}
	Outcome outcome = read(main, TARQ_STREAM_FULL);
	if (outcome != Outcome::ended) {
		stopper.stop();
	}
	if (reader.joinable()) {
		reader.join();
	}
	if (outcome == Outcome::failed || second_outcome == Outcome::failed) {
		return finish(-1);
	}
	return finish(0);
}

void Camera::stop()
{
	std::lock_guard guard(mutex_);
	stopped_ = true;
	if (running_ != nullptr) {
		running_->stop();
	}
}

} // namespace tarq::camera
