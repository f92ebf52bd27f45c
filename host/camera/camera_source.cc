/*
 * A camera's source over libavformat (host/camera/camera_source.h).
 *
 * Runs on the thread that reads the source: the camera's device thread for
 * its main stream, a reader thread of the camera for its second one. The
 * Stopper is the only thing shared: libavformat polls it through the
 * interrupt callback during blocking I/O, and a pacing wait sleeps on its
 * condition variable until an absolute deadline, so a stop ends either at once.
 * The same callback holds each network call to its deadline, on the reading
 * thread itself, so it works alike for every protocol (rtsp's and http's own
 * time-outs differ and, for a quiet RTSP stream, came to twice the setting).
 */
#include "host/camera/camera_source.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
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

bool is_network(const std::string &url)
{
	const size_t colon = url.find("://");
	if (colon == std::string::npos || colon == 0) {
		return false;
	}
	for (size_t i = 0; i < colon; ++i) {
		const char c = url[i];
		if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
			return false; /* a path with "://" inside, not a scheme */
		}
	}
	return url.compare(0, colon, "file") != 0;
}

namespace {

using video::av_error;

int interrupted(void *opaque)
{
	auto *watch = static_cast<Source::Watchdog *>(opaque);
	if (watch->stopper->stopped()) {
		return 1;
	}
	if (watch->deadline != std::chrono::steady_clock::time_point{} &&
		std::chrono::steady_clock::now() >= watch->deadline) {
		watch->fired = true;
		return 1;
	}
	return 0;
}

/* "5 s", "0.3 s": a time-out as the log says it. */
std::string seconds_of(std::chrono::microseconds t)
{
	char text[32];
	std::snprintf(text, sizeof text, "%g s", std::chrono::duration<double>(t).count());
	return text;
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
struct ParserDeleter {
	void operator()(AVCodecParserContext *parser) const { av_parser_close(parser); }
};
struct CodecDeleter {
	void operator()(AVCodecContext *ctx) const { avcodec_free_context(&ctx); }
};

/* libavformat's own analysis may read this long on top of the I/O time-out (its default). */
constexpr std::chrono::seconds kAnalysis{5};

constexpr int64_t kDefaultFrameUs = 40000; /* 25 fps, when a stream says nothing */

} // namespace

/* One opening of the URL: the demuxer, the chosen streams and the video filters. */
struct Source::Input {
	std::unique_ptr<AVFormatContext, FormatDeleter> format;
	std::unique_ptr<AVBSFContext, FilterDeleter> filter; /* video; null when none is needed */
	/* Reads the video's parameter sets for its current size; null for codecs without a parser. */
	std::unique_ptr<AVCodecParserContext, ParserDeleter> parser;
	std::unique_ptr<AVCodecContext, CodecDeleter> parsed;
	int width = 0; /* the video's current size */
	int height = 0;
	int video = -1;
	int audio = -1;
	int64_t frame_us = kDefaultFrameUs; /* one video frame, from the stream's rate */
	/* Live: per stream (0 video, 1 audio), the packets' own clock mapped to arrival. */
	bool mapped[2] = {false, false};
	int64_t map_us[2] = {0, 0};
	size_t packets = 0; /* handed out in this pass */
};

Source::Source(SourceOptions options, Stopper &stopper)
	: options_(std::move(options)), stopper_(stopper), live_(is_live(options_.url)),
	  network_(is_network(options_.url))
{
	watchdog_.stopper = &stopper_;
}

Source::~Source() = default;

void Source::arm(std::chrono::microseconds limit)
{
	watchdog_.fired = false;
	watchdog_.deadline =
		network_ ? std::chrono::steady_clock::now() + limit : std::chrono::steady_clock::time_point{};
}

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
	ctx->interrupt_callback.opaque = &watchdog_;
	no_video_ = false;
	AVDictionary *opts = nullptr;
	if (live_ && !options_.rtsp_transport.empty()) {
		av_dict_set(&opts, "rtsp_transport", options_.rtsp_transport.c_str(), 0);
	}
	auto why = [&](int rc) {
		if (stopper_.stopped()) {
			return std::string("stopped");
		}
		return watchdog_.fired ? "no answer within " + seconds_of(options_.io_timeout) : av_error(rc);
	};
	arm(options_.io_timeout);
	int rc = avformat_open_input(&ctx, options_.url.c_str(), nullptr, &opts);
	av_dict_free(&opts);
	if (rc < 0) { /* ctx is freed by the failed open */
		return fail(why(rc));
	}
	input->format.reset(ctx);
	arm(options_.io_timeout + kAnalysis);
	rc = avformat_find_stream_info(ctx, nullptr);
	if (rc < 0) {
		return fail(watchdog_.fired || stopper_.stopped() ? why(rc)
								  : "no stream information: " + av_error(rc));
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
	no_video_ = input->video < 0;
	if (input->video < 0 && input->audio < 0) {
		return fail(options_.audio ? "neither a video nor an audio stream" : "no video stream");
	}

	if (input->video >= 0) {
		AVStream *st = ctx->streams[input->video];
		AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
		if (rate.num > 0 && rate.den > 0) {
			input->frame_us = std::max<int64_t>(1, av_rescale(AV_TIME_BASE, rate.den, rate.num));
		}
		input->width = st->codecpar->width;
		input->height = st->codecpar->height;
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
		/* The parser reads what leaves the filters: Annex B, with their extradata. */
		input->parser.reset(av_parser_init(st->codecpar->codec_id));
		if (input->parser) {
			input->parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
			input->parsed.reset(avcodec_alloc_context3(nullptr));
			const AVCodecParameters *par = input->filter ? input->filter->par_out : st->codecpar;
			if (!input->parsed || avcodec_parameters_to_context(input->parsed.get(), par) < 0) {
				return fail("out of memory");
			}
		}
	}
	input_ = std::move(input);
	ready_.clear();
	parameters_.clear();
	held_.reset();
	flushed_ = false; /* damage_ stays: the pass before says it to whoever reads this one */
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
	track_size(*packet);
	Packet p;
	p.codec = st->codecpar->codec_id;
	p.key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
	p.width = input_->width;
	p.height = input_->height;
	p.packet = std::move(packet);
	stamp(p, *p.packet, input_->video);
	ready_.push_back(std::move(p));
}

void Source::track_size(const AVPacket &packet)
{
	AVCodecParserContext *parser = input_->parser.get();
	if (parser == nullptr) {
		return;
	}
	/*
	 * The H.264 and HEVC parsers say the size of each picture; MPEG-4's only
	 * fills in the context's when that is unset, hence the reset.
	 */
	AVCodecContext *ctx = input_->parsed.get();
	ctx->width = ctx->height = 0;
	uint8_t *out = nullptr;
	int out_size = 0;
	av_parser_parse2(parser, ctx, &out, &out_size, packet.data, packet.size, AV_NOPTS_VALUE,
		AV_NOPTS_VALUE, 0);
	if (parser->width > 0 && parser->height > 0) {
		input_->width = parser->width;
		input_->height = parser->height;
	} else if (ctx->width > 0 && ctx->height > 0) {
		input_->width = ctx->width;
		input_->height = ctx->height;
	}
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
		/*
		 * A read that the deadline cut short may still return what the
		 * demuxer held back (RTSP's reordering queue gives out its last
		 * packet then): the stream has been quiet for the whole time-out
		 * already, so the deadline is not moved on for the next read.
		 */
		if (!watchdog_.fired) {
			arm(options_.io_timeout);
		}
		int rc = av_read_frame(input_->format.get(), raw.get());
		if (rc < 0) {
			if (stopper_.stopped()) {
				return Read::stopped;
			}
			if (watchdog_.fired) {
				return failed("nothing received within " + seconds_of(options_.io_timeout));
			}
			if (live_ ||
				(rc != AVERROR_EOF && (network_ || input_->packets + ready_.size() == 0))) {
				return failed(rc == AVERROR_EOF ? "the stream ended" : av_error(rc));
			}
			if (rc != AVERROR_EOF) {
				damage_ = av_error(rc) + "; its pass ends there";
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
				damage_ = "a packet that cannot be read (" + av_error(rc) + ") is skipped";
				continue;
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
				damage_ = "a packet that cannot be read (" + av_error(rc) + ") is skipped";
				break;
			}
			push_video(std::move(filtered));
		}
	}
}

} // namespace tarq::camera
