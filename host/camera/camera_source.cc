/*
 * A camera's source over libavformat (host/camera/camera_source.h).
 *
 * Runs on the thread that reads the source: the camera's device thread for
 * its main stream, a reader thread of the camera for its second one. The
 * Stopper is the only thing shared: libavformat polls it through the
 * interrupt callback during blocking I/O, and a pacing wait sleeps on its
 * condition variable until an absolute deadline, so a stop ends either at once.
 */
#include "host/camera/camera_source.h"

#include <algorithm>
#include <utility>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "host/media/ffmpeg_log.h"
#include "host/media/libav_decoder.h"

namespace tarq::camera {

void Stopper::stop()
{
	std::lock_guard guard(mutex_);
	stopped_.store(true, std::memory_order_release);
	changed_.notify_all();
}

bool Stopper::wait_until(std::chrono::steady_clock::time_point deadline)
{
	std::unique_lock lock(mutex_);
	return changed_.wait_until(lock, deadline, [this] { return stopped(); });
}

void PacketDeleter::operator()(AVPacket *packet) const
{
	av_packet_free(&packet);
}

bool is_live(const std::string &url)
{
	return url.rfind("rtsp://", 0) == 0;
}

namespace {

using video::av_error;

int interrupted(void *opaque)
{
	return static_cast<const Stopper *>(opaque)->stopped() ? 1 : 0;
}

/* The filters that put a codec's configuration in front of every key frame; "" for none. */
const char *filters_for(AVCodecID codec)
{
	switch (codec) {
	case AV_CODEC_ID_H264:
		return "h264_mp4toannexb,dump_extra=freq=keyframe";
	case AV_CODEC_ID_HEVC:
		return "hevc_mp4toannexb,dump_extra=freq=keyframe";
	case AV_CODEC_ID_MPEG4:
		return "dump_extra=freq=keyframe";
	default:
		return "";
	}
}

struct FormatDeleter {
	void operator()(AVFormatContext *ctx) const { avformat_close_input(&ctx); }
};
struct FilterDeleter {
	void operator()(AVBSFContext *bsf) const { av_bsf_free(&bsf); }
};

constexpr int64_t kDefaultFrameUs = 40000; /* 25 fps, when a stream says nothing */

} // namespace

/* One opening of the URL: the demuxer, the chosen streams and the video filters. */
struct Source::Input {
	std::unique_ptr<AVFormatContext, FormatDeleter> format;
	std::unique_ptr<AVBSFContext, FilterDeleter> filter; /* video; null when none is needed */
	int video = -1;
	int audio = -1;
	int64_t frame_us = kDefaultFrameUs; /* one video frame, from the stream's rate */
	/* Live: per stream (0 video, 1 audio), the packets' own clock mapped to arrival. */
	bool mapped[2] = {false, false};
	int64_t map_us[2] = {0, 0};
	size_t packets = 0; /* handed out in this pass */
};

Source::Source(SourceOptions options, Stopper &stopper)
	: options_(std::move(options)), stopper_(stopper), live_(is_live(options_.url))
{
}

Source::~Source() = default;

bool Source::open(std::string *error)
{
	ffmpeg_log::route();
	auto fail = [&](const std::string &why) {
		if (error != nullptr) {
			*error = options_.url + ": " + why;
		}
		input_.reset();
		return false;
	};
	auto input = std::make_unique<Input>();
	AVFormatContext *ctx = avformat_alloc_context();
	if (ctx == nullptr) {
		return fail("out of memory");
	}
	ctx->interrupt_callback.callback = interrupted;
	ctx->interrupt_callback.opaque = &stopper_;
	AVDictionary *opts = nullptr;
	if (live_) {
		av_dict_set_int(&opts, "timeout", options_.io_timeout.count(), 0);
		if (!options_.rtsp_transport.empty()) {
			av_dict_set(&opts, "rtsp_transport", options_.rtsp_transport.c_str(), 0);
		}
	}
	int rc = avformat_open_input(&ctx, options_.url.c_str(), nullptr, &opts);
	av_dict_free(&opts);
	if (rc < 0) { /* ctx is freed by the failed open */
		return fail(stopper_.stopped() ? "stopped" : av_error(rc));
	}
	input->format.reset(ctx);
	rc = avformat_find_stream_info(ctx, nullptr);
	if (rc < 0) {
		return fail(stopper_.stopped() ? "stopped" : "no stream information: " + av_error(rc));
	}
	input->video = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
	if (options_.audio) {
		input->audio = av_find_best_stream(ctx, AVMEDIA_TYPE_AUDIO, -1, input->video, nullptr, 0);
	}
	if (input->video < 0) {
		input->video = -1;
	}
	if (input->audio < 0) {
		input->audio = -1;
	}
	if (input->video < 0 && input->audio < 0) {
		return fail("neither a video nor an audio stream");
	}

	if (input->video >= 0) {
		AVStream *st = ctx->streams[input->video];
		AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
		if (rate.num > 0 && rate.den > 0) {
			input->frame_us = std::max<int64_t>(1, av_rescale(AV_TIME_BASE, rate.den, rate.num));
		}
		const char *filters = filters_for(st->codecpar->codec_id);
		if (*filters) {
			AVBSFContext *bsf = nullptr;
			rc = av_bsf_list_parse_str(filters, &bsf);
			if (rc < 0) {
				return fail(
					std::string("bitstream filters '") + filters + "': " + av_error(rc));
			}
			input->filter.reset(bsf);
			rc = avcodec_parameters_copy(bsf->par_in, st->codecpar);
			if (rc >= 0) {
				bsf->time_base_in = st->time_base;
				rc = av_bsf_init(bsf);
			}
			if (rc < 0) {
				return fail(
					std::string("bitstream filters '") + filters + "': " + av_error(rc));
			}
		}
	}
	input_ = std::move(input);
	ready_.clear();
	parameters_.clear();
	held_.reset();
	flushed_ = false;
	pass_ = std::max(pass_, 0) + 1;
	return true;
}

bool Source::reopen(std::string *error)
{
	/* The next pass starts where this one ended. */
	if (pass_first_us_ != INT64_MIN && pass_end_us_ > pass_first_us_) {
		offset_us_ += pass_end_us_ - pass_first_us_;
	} else if (input_) {
		offset_us_ += input_->frame_us;
	}
	pass_first_us_ = INT64_MIN;
	pass_end_us_ = INT64_MIN;
	input_.reset();
	return open(error);
}

void Source::stamp(Packet &p, const AVPacket &raw, int index)
{
	const AVStream *st = input_->format->streams[index];
	const AVRational tb = AV_TIME_BASE_Q;
	const int slot = p.audio ? 1 : 0;
	int64_t pts = raw.pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(raw.pts, st->time_base, tb);
	int64_t dts = raw.dts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(raw.dts, st->time_base, tb);
	int64_t duration = raw.duration > 0 ? av_rescale_q(raw.duration, st->time_base, tb)
					    : (p.audio ? 0 : input_->frame_us);

	if (live_) {
		const auto now = std::chrono::steady_clock::now();
		if (!arrived_) {
			arrival_origin_ = now;
			arrived_ = true;
		}
		const int64_t arrival =
			std::chrono::duration_cast<std::chrono::microseconds>(now - arrival_origin_).count();
		const int64_t floor =
			last_live_us_ == INT64_MIN ? arrival : std::max(arrival, last_live_us_ + 1);
		if (pts == AV_NOPTS_VALUE && dts == AV_NOPTS_VALUE) {
			p.pts_us = p.dts_us = floor;
		} else {
			const int64_t own = pts != AV_NOPTS_VALUE ? pts : dts;
			if (!input_->mapped[slot]) {
				input_->map_us[slot] = floor - own;
				input_->mapped[slot] = true;
			}
			p.pts_us = own + input_->map_us[slot];
			p.dts_us = dts != AV_NOPTS_VALUE ? dts + input_->map_us[slot] : p.pts_us;
		}
		last_live_us_ = std::max(last_live_us_, p.dts_us);
		return;
	}

	if (pts == AV_NOPTS_VALUE && dts == AV_NOPTS_VALUE) {
		/* A raw stream: one frame after the last. */
		int64_t last = last_dts_us_ == INT64_MIN ? 0 : last_dts_us_ - offset_us_ + input_->frame_us;
		pts = dts = last;
	} else if (pts == AV_NOPTS_VALUE) {
		pts = dts;
	} else if (dts == AV_NOPTS_VALUE) {
		dts = pts;
	}
	pass_first_us_ = pass_first_us_ == INT64_MIN ? pts : std::min(pass_first_us_, pts);
	pass_end_us_ = std::max(pass_end_us_, pts + duration);
	p.pts_us = pts + offset_us_;
	p.dts_us = dts + offset_us_;
	if (!p.audio) {
		last_dts_us_ = std::max(last_dts_us_, p.dts_us);
	}
}

namespace {

/* Where the payload's first picture NAL unit (VCL) begins, or -1 when it holds none. */
int first_picture_nal(const AVPacket &p, AVCodecID codec)
{
	for (int i = 0; i + 3 < p.size; ++i) {
		if (p.data[i] != 0 || p.data[i + 1] != 0 || p.data[i + 2] != 1) {
			continue;
		}
		const int b = p.data[i + 3];
		const int type = codec == AV_CODEC_ID_H264 ? b & 0x1f : (b >> 1) & 0x3f;
		if (codec == AV_CODEC_ID_H264 ? type >= 1 && type <= 5 : type <= 31) {
			return i + 3;
		}
		i += 2;
	}
	return -1;
}

/*
 * Whether the payload's first slice is the first of its picture: H.264's
 * first_mb_in_slice is 0 (its ue(v) code is the single bit 1), HEVC's
 * first_slice_segment_in_pic_flag is set.
 */
bool starts_picture(const AVPacket &p, AVCodecID codec, int nal)
{
	const int header = codec == AV_CODEC_ID_H264 ? 1 : 2;
	return nal + header >= p.size || (p.data[nal + header] & 0x80) != 0;
}

/* Appends what's payload to into's. False when memory ran out. */
bool append(AVPacket *into, const AVPacket &what)
{
	const int at = into->size;
	if (av_grow_packet(into, what.size) < 0) {
		return false;
	}
	std::copy(what.data, what.data + what.size, into->data + at);
	into->flags |= what.flags & AV_PKT_FLAG_KEY;
	return true;
}

} // namespace

void Source::push_video(PacketPtr packet)
{
	const AVStream *st = input_->format->streams[input_->video];
	const AVCodecID codec = st->codecpar->codec_id;
	if (codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC) {
		const int nal = first_picture_nal(*packet, codec);
		/*
		 * Some senders give the parameter sets packets of their own: they
		 * travel in front of the next picture, so that every frame handed out
		 * is a picture and a key frame carries them.
		 */
		if (nal < 0) {
			const size_t at = parameters_.size();
			parameters_.resize(at + static_cast<size_t>(packet->size));
			std::copy(packet->data, packet->data + packet->size,
				parameters_.begin() + static_cast<std::ptrdiff_t>(at));
			return;
		}
		if (!parameters_.empty()) {
			PacketPtr joined(av_packet_alloc());
			if (joined &&
				av_new_packet(joined.get(),
					static_cast<int>(parameters_.size()) + packet->size) == 0 &&
				av_packet_copy_props(joined.get(), packet.get()) == 0) {
				std::copy(parameters_.begin(), parameters_.end(), joined->data);
				std::copy(packet->data, packet->data + packet->size,
					joined->data + parameters_.size());
				packet = std::move(joined);
			}
			parameters_.clear();
		}
		/*
		 * A live stream whose pictures have several slices may come a slice
		 * a packet: the packet of a picture waits for the next one, and the
		 * slices that continue it are joined to it, so one frame is one
		 * picture. That costs live H.264 and HEVC one frame of delay.
		 */
		if (live_) {
			if (held_ && !starts_picture(*packet, codec, nal)) {
				if (!append(held_.get(), *packet)) {
					held_.reset();
				}
				return;
			}
			PacketPtr done = std::move(held_);
			held_ = std::move(packet);
			if (!done) {
				return;
			}
			packet = std::move(done);
		}
	}
	Packet p;
	p.codec = st->codecpar->codec_id;
	p.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
	p.width = st->codecpar->width;
	p.height = st->codecpar->height;
	p.packet = std::move(packet);
	stamp(p, *p.packet, input_->video);
	ready_.push_back(std::move(p));
}

std::chrono::steady_clock::time_point Source::deadline_of(const Packet &p)
{
	if (!paced_) {
		paced_ = true;
		origin_ = std::chrono::steady_clock::now();
		origin_dts_us_ = p.dts_us;
	}
	return origin_ + std::chrono::microseconds(std::max<int64_t>(0, p.dts_us - origin_dts_us_));
}

Source::Read Source::next(Packet *out, std::string *error)
{
	auto failed = [&](const std::string &why) {
		if (error != nullptr) {
			*error = options_.url + ": " + why;
		}
		return Read::failed;
	};
	if (!input_) {
		return failed("not open");
	}
	PacketPtr raw(av_packet_alloc());
	if (!raw) {
		return failed("out of memory");
	}
	for (;;) {
		if (stopper_.stopped()) {
			return Read::stopped;
		}
		if (!ready_.empty()) {
			Packet p = std::move(ready_.front());
			ready_.pop_front();
			if (!live_ && stopper_.wait_until(deadline_of(p))) {
				return Read::stopped;
			}
			input_->packets++;
			*out = std::move(p);
			return Read::packet;
		}
		if (flushed_) {
			if (live_) {
				return failed("the stream ended");
			}
			if (!options_.loop) {
				return Read::end;
			}
			if (input_->packets == 0) {
				return failed("a pass gave no packets; not looping");
			}
			if (!reopen(error)) {
				return stopper_.stopped() ? Read::stopped : Read::failed;
			}
			continue;
		}

		AVBSFContext *bsf = input_->filter.get();
		int rc = av_read_frame(input_->format.get(), raw.get());
		if (rc < 0) {
			if (stopper_.stopped()) {
				return Read::stopped;
			}
			if (rc != AVERROR_EOF || live_) {
				return failed(rc == AVERROR_EOF ? "the stream ended" : av_error(rc));
			}
			if (bsf != nullptr) {
				av_bsf_send_packet(bsf, nullptr);
			}
			flushed_ = true;
		} else if (raw->stream_index == input_->audio) {
			Packet p;
			p.audio = true;
			p.codec = input_->format->streams[input_->audio]->codecpar->codec_id;
			p.key = true;
			p.packet.reset(av_packet_alloc());
			if (!p.packet) {
				return failed("out of memory");
			}
			av_packet_move_ref(p.packet.get(), raw.get());
			stamp(p, *p.packet, input_->audio);
			ready_.push_back(std::move(p));
			continue;
		} else if (raw->stream_index != input_->video) {
			av_packet_unref(raw.get());
			continue;
		} else if (bsf != nullptr) {
			rc = av_bsf_send_packet(bsf, raw.get());
			if (rc < 0) {
				av_packet_unref(raw.get());
				return failed("bitstream filter: " + av_error(rc));
			}
		} else {
			/* No filter: the packet goes out as it came. */
			PacketPtr moved(av_packet_alloc());
			if (!moved) {
				return failed("out of memory");
			}
			av_packet_move_ref(moved.get(), raw.get());
			push_video(std::move(moved));
			continue;
		}
		if (bsf == nullptr) {
			continue;
		}
		/* What the filters have for us now. */
		for (;;) {
			PacketPtr filtered(av_packet_alloc());
			if (!filtered) {
				return failed("out of memory");
			}
			rc = av_bsf_receive_packet(bsf, filtered.get());
			if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
				break;
			}
			if (rc < 0) {
				return failed("bitstream filter: " + av_error(rc));
			}
			push_video(std::move(filtered));
		}
	}
}

} // namespace tarq::camera
