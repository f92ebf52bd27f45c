/*
 * A camera's source: one URL read with libavformat, a file, a live
 * `rtsp://` stream or another network URL, turned into packets ready to
 * become frames.
 *
 * - Video (the best video stream) and audio (the best audio stream, when asked
 *   for) come out in the order the demuxer gives them. H.264 and HEVC leave in
 *   Annex B with their parameter sets in front of every key frame, MPEG-4 with
 *   its configuration in front of every key frame (bitstream filters
 *   *_mp4toannexb and dump_extra), so a decoder created at any key frame can
 *   decode from there.
 * - A file plays at its own rate: each packet is handed out at its decode
 *   time, measured from the first packet, against absolute deadlines on the
 *   monotonic clock, so lateness never accumulates. With loop set the file is
 *   reopened at its end and every later pass is shifted by the length of the
 *   passes before it, so timestamps keep increasing.
 * - Every video packet is one picture: H.264 or HEVC parameter sets that
 *   come in packets of their own go out in front of the next picture, and a
 *   live stream's slices that come in packets of their own are joined into
 *   their picture (which delays live H.264 and HEVC by one frame).
 * - A packet's size is the stream's current one: what the parameter sets in
 *   the stream say (libavcodec's parser reads them), so a size change
 *   mid-stream shows on the first frame of the new size; the container's
 *   size when the parser says nothing.
 * - A live source is not paced, and the packets that come without a
 *   timestamp (the first ones of an RTSP session) are given one from their
 *   arrival.
 * - Every network URL (anything with a scheme but file:) has a watchdog: an
 *   opening, or a read, that gets no answer within io_timeout is cut short
 *   and said as such ("no answer within 5 s", "nothing received within 5 s").
 * - Damage never fails a source: a packet that cannot be read is skipped,
 *   and a file whose end is truncated ends its pass where the damage
 *   begins, so it loops like a whole one (take_damage() says what it met).
 * - Timestamps leave in microseconds; pts and dts are both always set.
 *
 * Threads: a Source is used by one thread (the one that reads it); stop() and
 * Stopper may be used from any thread, and cut short both a pacing wait and a
 * blocking read (through libavformat's interrupt callback).
 */
#ifndef TARQ_HOST_CAMERA_SOURCE_H
#define TARQ_HOST_CAMERA_SOURCE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavcodec/packet.h>
}

namespace tarq::camera {

/* A stop that any thread may ask for once, and that waits can watch. Sticky. */
class Stopper {
public:
	void stop();
	bool stopped() const { return stopped_.load(std::memory_order_acquire); }
	/* Waits until deadline or a stop; true when stopped. */
	bool wait_until(std::chrono::steady_clock::time_point deadline);

private:
	std::atomic<bool> stopped_{false};
	std::mutex mutex_;
	std::condition_variable changed_;
};

struct PacketDeleter {
	void operator()(AVPacket *packet) const;
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

/* One packet, its payload in packet->data. */
struct Packet {
	PacketPtr packet;
	bool audio = false;
	AVCodecID codec = AV_CODEC_ID_NONE;
	bool key = false;
	int width = 0; /* as the container reports it; 0 when it does not */
	int height = 0;
	int64_t pts_us = 0;
	int64_t dts_us = 0;
};

struct SourceOptions {
	std::string url;
	bool audio = true; /* hand out the best audio stream too */
	bool loop = false; /* files: start again at the end */
	std::chrono::microseconds io_timeout{std::chrono::seconds(5)}; /* live sources */
	std::string rtsp_transport = "tcp";
};

/* True for a URL read as a live source (rtsp://): not paced, and never looped. */
bool is_live(const std::string &url);
/* True for a URL read over the network: it has a scheme, and that is not file. */
bool is_network(const std::string &url);

class Source {
public:
	Source(SourceOptions options, Stopper &stopper);
	~Source();
	Source(const Source &) = delete;
	Source &operator=(const Source &) = delete;

	/* Opens the URL. False, with the reason in *error, on failure or a stop. */
	bool open(std::string *error);

	enum class Read {
		packet,  /* *out holds the next packet */
		end,     /* a file ended and does not loop */
		stopped, /* the Stopper was stopped */
		failed,  /* read error, time-out, or a live stream that ended: *error says which */
	};
	/* The next packet, at its time for a file. */
	Read next(Packet *out, std::string *error);

	/* Passes made so far (1 during the first). */
	int pass() const { return pass_; }
	const SourceOptions &options() const { return options_; }
	/* The last open found no video stream (it fails then, unless it has audio to hand out). */
	bool no_video() const { return no_video_; }
	/* The damage met since the last call ("" for none): a packet skipped, or a pass cut short. */
	std::string take_damage() { return std::exchange(damage_, std::string()); }

	struct Input;

	/* What libavformat's interrupt callback watches: the stop, and the network deadline. */
	struct Watchdog {
		Stopper *stopper = nullptr;
		std::chrono::steady_clock::time_point deadline{}; /* none while it is the epoch */
		bool fired = false;                               /* the deadline cut the last call short */
	};

private:
	/* Arms the watchdog for one blocking call of at most `limit`; network URLs only. */
	void arm(std::chrono::microseconds limit);
	bool reopen(std::string *error);
	void stamp(Packet &p, const AVPacket &raw, int index);
	void push_video(PacketPtr packet);
	void track_size(const AVPacket &packet);
	std::chrono::steady_clock::time_point deadline_of(const Packet &p);

	SourceOptions options_;
	Stopper &stopper_;
	bool live_;
	bool network_;
	Watchdog watchdog_;
	bool no_video_ = false;
	std::string damage_;
	std::unique_ptr<Input> input_;
	std::deque<Packet> ready_;        /* out of the bitstream filters, not yet handed out */
	std::vector<uint8_t> parameters_; /* parameter sets that came alone, for the next picture */
	PacketPtr held_;                  /* live H.264/HEVC: the last picture, until the next one starts */
	bool flushed_ = false;            /* the filters have been flushed at the end of this pass */
	int pass_ = 0;

	/* Timestamps of the current pass (µs, before the offset) for the next offset. */
	int64_t pass_first_us_ = INT64_MIN;
	int64_t pass_end_us_ = INT64_MIN;
	int64_t offset_us_ = 0; /* added to every timestamp of this pass */
	int64_t last_dts_us_ = INT64_MIN;

	/* Pacing: the deadline of a dts is origin_ + (dts - origin_dts_us_). */
	bool paced_ = false;
	std::chrono::steady_clock::time_point origin_;
	int64_t origin_dts_us_ = 0;

	/* Live: arrival time, in µs from the first packet; each stream's clock is mapped onto it. */
	std::chrono::steady_clock::time_point arrival_origin_;
	bool arrived_ = false;
	int64_t last_live_us_ = INT64_MIN;
};

} // namespace tarq::camera

#endif /* TARQ_HOST_CAMERA_SOURCE_H */
