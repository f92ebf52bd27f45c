/*
 * The libavcodec video decoder (see host/media/libav_decoder.h).
 *
 * Delay: no frame threading, only slice threads (up to four, where the codec
 * has them: H.264 with several slices, HEVC's rows), which share out one
 * picture's work and so keep a stream that one core cannot decode at its
 * rate going without delaying it. A stream without B-frames so gives each
 * picture on its own packet or the next one, and one with B-frames as
 * many packets later as it reorders (has_b_frames, the reorder depth
 * downstream holds frames for). Each packet is sent with its decode index as
 * pts; the index on a picture names the frame it belongs to, which then gets
 * the picture with that frame's timestamp as pts.
 *
 * KEY_1FPS: each chosen key frame is decoded alone (send, drain, receive,
 * flush), so its picture comes out at once whatever the stream's delay.
 *
 * Pool: every picture handed out carries an opaque_ref whose free callback
 * counts it back, so the count is of pictures alive downstream; the buffers
 * the decoder keeps for reference are not counted. The counter outlives the
 * decoder while pictures are out.
 *
 * Runs on the caller's thread, and libavcodec's slice threads while it
 * decodes; the free callback on whichever thread drops a picture's last
 * reference.
 */
#include "host/media/libav_decoder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include "host/media/ffmpeg_log.h"
#include "host/media/frame.h"
#include "tarq/logger.h"

namespace tarq::video {

/* Slice threads of one decoder at most: past four, a picture's rows or slices gain little. */
constexpr unsigned max_slice_threads = 4;

/* One per core where the codec splits a picture into slices or rows. */
int slice_threads(const AVCodec *codec)
{
	if ((codec->capabilities & AV_CODEC_CAP_SLICE_THREADS) == 0) {
		return 1;
	}
	return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, max_slice_threads));
}

std::string av_error(int err)
{
	char text[AV_ERROR_MAX_STRING_SIZE];
	av_make_error_string(text, sizeof(text), err);
	return text;
}

} // namespace tarq::video

namespace {

using tarq::video::av_error;
using tarq::video::CodecContext;
using tarq::video::Packet;
using tarq::video::Picture;

constexpr int64_t key_interval_us = 1000000;

/* The deepest reorder downstream holds frames for: H.264's and HEVC's largest picture buffer. */
constexpr int max_reorder_depth = 16;

/* Pictures alive downstream. Shared by the decoder and each such picture; the last one deletes it. */
struct PoolCounter {
	std::atomic<int> live{0};
	std::atomic<int> owners{1};

	void release()
	{
		if (owners.fetch_sub(1, std::memory_order_acq_rel) == 1) {
			delete this;
		}
	}
};

void picture_gone(void *opaque, uint8_t *)
{
	auto *counter = static_cast<PoolCounter *>(opaque);
	counter->live.fetch_sub(1, std::memory_order_acq_rel);
	counter->release();
}

std::optional<AVCodecID> codec_id(tarq_codec codec)
{
	switch (codec) {
	case TARQ_CODEC_H264:
		return AV_CODEC_ID_H264;
	case TARQ_CODEC_HEVC:
		return AV_CODEC_ID_HEVC;
	case TARQ_CODEC_MJPG:
	case TARQ_CODEC_LOWRES_MJPG:
		return AV_CODEC_ID_MJPEG;
	case TARQ_CODEC_M4V:
		return AV_CODEC_ID_MPEG4;
	default:
		return std::nullopt;
	}
}

class LibavDecoder final : public tarq_video_decoder {
public:
	LibavDecoder(const tarq::video::CreateArgs &args, CodecContext ctx, Packet pkt)
		: objid_(args.objid), rate_(args.rate), pool_size_(args.pool_size), ctx_(std::move(ctx)),
		  pkt_(std::move(pkt)), counter_(new PoolCounter)
	{
	}
	~LibavDecoder() override { counter_->release(); }

	int decode(tarq_frame *frame) override;
	int reorder_depth() const override;

private:
	/* A frame downstream holds: its decode index and timestamp. */
	struct Held {
		int64_t index;
		int64_t timestamp_us;
	};

	int send(tarq_frame *frame, int64_t index);
	int decode_key_alone(tarq_frame *frame);
	int decode_full(tarq_frame *frame);
	/* The next picture out, or nullptr with *err 0 when none is ready (*err < 0: failure). */
	Picture receive(int *err);
	bool pool_has_room();
	bool hand_out(tarq_frame *frame, Picture picture, int64_t timestamp_us);
	void note_dropped();
	/* Keeps a picture that came out for a frame held or being decoded; drops any other. */
	void stash(Picture picture, int64_t index);
	/* Drops the pictures kept for the frame of that index: it went on without one. */
	void forget(int64_t index);

	std::string objid_;
	tarq_decoder_rate rate_;
	int pool_size_;
	CodecContext ctx_;
	Packet pkt_;
	PoolCounter *counter_;

	int64_t next_index_ = 0;
	std::deque<Held> held_;     /* as downstream holds them, oldest first */
	std::deque<Picture> stash_; /* out of libavcodec, not handed out yet; in display order */
	std::optional<int64_t> last_key_us_;
	bool pool_full_logged_ = false;
	bool reorder_logged_ = false;
};

int LibavDecoder::send(tarq_frame *frame, int64_t index)
{
	const AVPacket *payload = tarq::frames::packet(frame);
	int err = 0;
	if (payload != nullptr) {
		err = av_packet_ref(pkt_.get(), payload);
	} else {
		/* Data set through the C interface: copied, since the decoder wants a padded buffer. */
		size_t size = 0;
		void *data = tarq_frame_get_data(frame, TARQ_FRAMEDATA_ENCODED, &size);
		if (data == nullptr || size == 0 || size > INT32_MAX) {
			tarq_log_error("[%s] Frame without an encoded payload: not decoded\n",
				objid_.c_str());
			return AVERROR(EINVAL);
		}
		err = av_new_packet(pkt_.get(), static_cast<int>(size));
		if (err == 0) {
			memcpy(pkt_->data, data, size);
		}
	}
	if (err < 0) {
		tarq_log_error("[%s] Could not reference the frame's payload: %s\n", objid_.c_str(),
			av_error(err).c_str());
		return err;
	}
	pkt_->pts = index;
	pkt_->dts = index;
	if (tarq_frame_is_key(frame)) {
		pkt_->flags |= AV_PKT_FLAG_KEY;
	}
	err = avcodec_send_packet(ctx_.get(), pkt_.get());
	av_packet_unref(pkt_.get());
	if (err < 0) {
		tarq_log_error("[%s] Decoding a %s frame failed: %s\n", objid_.c_str(),
			avcodec_get_name(ctx_->codec_id), av_error(err).c_str());
		/* -11 means "taken in" to the caller; the decoder refusing input is a failure. */
		return err == AVERROR(EAGAIN) ? AVERROR_BUG : err;
	}
	return 0;
}

Picture LibavDecoder::receive(int *err)
{
	*err = 0;
	Picture picture(av_frame_alloc());
	if (!picture) {
		*err = AVERROR(ENOMEM);
		return nullptr;
	}
	int ret = avcodec_receive_frame(ctx_.get(), picture.get());
	if (ret == 0) {
		return picture;
	}
	if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) {
		tarq_log_error("[%s] Decoding a %s frame failed: %s\n", objid_.c_str(),
			avcodec_get_name(ctx_->codec_id), av_error(ret).c_str());
		*err = ret;
	}
	return nullptr;
}

bool LibavDecoder::pool_has_room()
{
	if (pool_size_ <= 0 || counter_->live.load(std::memory_order_acquire) < pool_size_) {
		pool_full_logged_ = false;
		return true;
	}
	if (!pool_full_logged_) {
		tarq_log_warning("[%s] %d decoded pictures are still held downstream: decoding on "
				 "without handing out pictures\n",
			objid_.c_str(), pool_size_);
		pool_full_logged_ = true;
	}
	return false;
}

bool LibavDecoder::hand_out(tarq_frame *frame, Picture picture, int64_t timestamp_us)
{
	/* Counts the picture until its last reference goes, wherever that is. */
	av_buffer_unref(&picture->opaque_ref);
	counter_->owners.fetch_add(1, std::memory_order_relaxed);
	picture->opaque_ref =
		av_buffer_create(reinterpret_cast<uint8_t *>(counter_), 0, picture_gone, counter_, 0);
	if (picture->opaque_ref == nullptr) {
		counter_->release();
		tarq_log_error("[%s] Out of memory: picture dropped\n", objid_.c_str());
		return false;
	}
	counter_->live.fetch_add(1, std::memory_order_acq_rel);
	picture->pts = timestamp_us;
	picture->best_effort_timestamp = timestamp_us;
	picture->pkt_dts = AV_NOPTS_VALUE;
	tarq_frame_set_data(frame, TARQ_FRAMEDATA_DECODED, picture.release(), 0, nullptr);
	return true;
}

void LibavDecoder::note_dropped()
{
	if (!reorder_logged_) {
		tarq_log_notice("[%s] The %s stream gave a picture after its frame was passed on: "
				"dropped\n",
			objid_.c_str(), avcodec_get_name(ctx_->codec_id));
		reorder_logged_ = true;
	}
}

void LibavDecoder::stash(Picture picture, int64_t index)
{
	const int64_t of = picture->pts;
	const bool held =
		std::any_of(held_.begin(), held_.end(), [of](const Held &h) { return h.index == of; });
	if (of == index || held) {
		stash_.push_back(std::move(picture));
	} else {
		note_dropped();
	}
}

void LibavDecoder::forget(int64_t index)
{
	std::erase_if(stash_, [index](const Picture &p) { return p->pts == index; });
}

int LibavDecoder::reorder_depth() const
{
	if (rate_ != TARQ_DECODER_RATE_FULL) {
		return 1; /* a key frame is decoded alone, its picture out at once */
	}
	return std::clamp(ctx_->has_b_frames, 1, max_reorder_depth);
}

int LibavDecoder::decode_key_alone(tarq_frame *frame)
{
	if (!tarq_frame_is_key(frame)) {
		return 0;
	}
	const int64_t ts = tarq::frames::timestamp_us(frame);
	/* A timestamp that went back (a source that started over) starts the count again. */
	if (last_key_us_ && ts >= *last_key_us_ && ts - *last_key_us_ < key_interval_us) {
		return 0;
	}
	const int64_t index = next_index_++;
	int err = send(frame, index);
	if (err < 0) {
		avcodec_flush_buffers(ctx_.get());
		return err;
	}
	last_key_us_ = ts;
	avcodec_send_packet(ctx_.get(), nullptr); /* drain: the picture comes out now */
	Picture own;
	for (;;) {
		Picture picture = receive(&err);
		if (!picture) {
			break;
		}
		if (picture->pts == index && !own) {
			own = std::move(picture);
		}
	}
	avcodec_flush_buffers(ctx_.get());
	if (err < 0) {
		return err;
	}
	if (own && pool_has_room()) {
		hand_out(frame, std::move(own), ts);
	}
	return 0;
}

int LibavDecoder::decode_full(tarq_frame *frame)
{
	const int64_t index = next_index_++;
	const int64_t ts = tarq::frames::timestamp_us(frame);
	int err = send(frame, index);
	if (err < 0) {
		return err;
	}
	for (;;) {
		Picture picture = receive(&err);
		if (!picture) {
			break;
		}
		stash(std::move(picture), index);
	}
	if (err < 0) {
		forget(index); /* downstream passes this frame on without its picture */
		return err;
	}

	if (stash_.empty()) {
		/* Downstream holds this frame, and passes its oldest on when it holds the stream's depth. */
		if (held_.size() >= static_cast<size_t>(reorder_depth())) {
			held_.pop_front();
		}
		held_.push_back(Held{index, ts});
		return AVERROR(EAGAIN);
	}
	/* One picture per decode, in the order they came out: the order the stream shows them. */
	Picture picture = std::move(stash_.front());
	stash_.pop_front();
	const int64_t of = picture->pts;
	if (of == index) {
		if (pool_has_room() && hand_out(frame, std::move(picture), ts)) {
			return static_cast<int>(held_.size());
		}
		return 0;
	}
	const auto owner =
		std::find_if(held_.begin(), held_.end(), [of](const Held &h) { return h.index == of; });
	if (!pool_has_room()) {
		stash_.push_front(std::move(picture)); /* kept for its frame until room comes */
		forget(index);                         /* downstream passes this frame on */
		return 0;
	}
	if (!hand_out(frame, std::move(picture), owner->timestamp_us)) {
		forget(index);
		return 0;
	}
	/* Downstream moves the picture onto its frame and holds this one, whose picture is to come. */
	const int place = static_cast<int>(owner - held_.begin());
	held_.erase(owner);
	held_.push_back(Held{index, ts});
	return place;
}

int LibavDecoder::decode(tarq_frame *frame)
{
	switch (rate_) {
	case TARQ_DECODER_RATE_FULL:
		return decode_full(frame);
	case TARQ_DECODER_RATE_KEY_1FPS:
		return decode_key_alone(frame);
	case TARQ_DECODER_RATE_NONE:
		break;
	}
	return 0;
}

} // namespace

namespace tarq::video {

tarq_video_decoder *create_libav(const CreateArgs &args)
{
	ffmpeg_log::route();
	const char *objid = args.objid.c_str();
	const auto id = codec_id(args.codec);
	if (!id) {
		tarq_log_error("[%s] No video decoder for codec %s (%d)\n", objid,
			tarq_codec_to_string(args.codec), static_cast<int>(args.codec));
		return nullptr;
	}
	if (args.rate != TARQ_DECODER_RATE_FULL && args.rate != TARQ_DECODER_RATE_KEY_1FPS &&
		args.rate != TARQ_DECODER_RATE_NONE) {
		tarq_log_error("[%s] No video decoder for rate %d\n", objid, static_cast<int>(args.rate));
		return nullptr;
	}
	const AVCodec *codec = avcodec_find_decoder(*id);
	if (codec == nullptr) {
		tarq_log_error("[%s] libavcodec has no %s decoder\n", objid,
			tarq_codec_to_string(args.codec));
		return nullptr;
	}
	CodecContext ctx(avcodec_alloc_context3(codec));
	Packet pkt(av_packet_alloc());
	if (!ctx || !pkt) {
		tarq_log_error("[%s] Out of memory for a %s decoder\n", objid,
			tarq_codec_to_string(args.codec));
		return nullptr;
	}
	/* Slice threads share out one picture's work, so they add no delay; frame threading would
	 * delay each picture by a frame per thread. */
	ctx->thread_count = tarq::video::slice_threads(codec);
	ctx->thread_type = FF_THREAD_SLICE;
	if (args.mv) {
		ctx->flags2 |= AV_CODEC_FLAG2_EXPORT_MVS;
	}
	int err = avcodec_open2(ctx.get(), codec, nullptr);
	if (err < 0) {
		tarq_log_error("[%s] Could not open the %s decoder: %s\n", objid,
			tarq_codec_to_string(args.codec), av_error(err).c_str());
		return nullptr;
	}
	const int threads = ctx->active_thread_type == FF_THREAD_SLICE ? ctx->thread_count : 1;
	tarq_debug(5, "[%s] %s decoder: rate %s, pool size %d, motion vectors %s, %d slice thread%s\n", objid,
		tarq_codec_to_string(args.codec), rate_name(args.rate), args.pool_size,
		args.mv ? "on" : "off", threads, threads == 1 ? "" : "s");
	return new (std::nothrow) LibavDecoder(args, std::move(ctx), std::move(pkt));
}

} // namespace tarq::video
