/*
 * The end of a camera's pipeline: keeps each stream's latest decoded picture
 * and counts what arrives.
 *
 * The sink takes the frames that come out of the last stage. For each stream
 * number it counts frames and pictures (frames that carry a DECODED picture)
 * and keeps, by reference, the frames of the latest `hold` pictures (one
 * unless set otherwise), so a snapshot reads the newest picture while the
 * pipeline goes on; a picture is never copied. Frames without a picture are
 * counted and released at once. After announce_next_pictures(stream), the
 * stream's next picture is logged, which shows that a connection decodes.
 * The camera also tells the sink where each stream's source stands (open,
 * lost, ...), so that whoever reads a picture knows whether it is still fresh.
 *
 * Threads: every function may be called from any thread (one mutex); an
 * observer runs on the pushing thread, with no mutex held.
 */
#ifndef TARQ_HOST_FRAME_SINK_H
#define TARQ_HOST_FRAME_SINK_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/camera/attachment.h"
#include "host/camera/camera_metrics.h"
#include "host/core/obj2.h"
#include "tarq/frame.h"

namespace tarq::pipeline {

struct SinkCounts {
	uint64_t frames = 0;
	uint64_t pictures = 0;
	/* Of the stream's latest frame. */
	tarq_codec codec = TARQ_CODEC_UNKNOWN;
	int width = 0;
	int height = 0;
	/* Per second over the last whole second or more; 0 once the stream is quiet for 2 s. */
	double frame_rate = 0;
	double picture_rate = 0;
};

/* Where a stream's source stands, as its camera last said. */
enum class StreamState {
	opening,  /* not open yet: before its first connection */
	open,     /* connected and reading */
	lost,     /* failed or could not be opened since it was asked for; trying again */
	ended,    /* a file that does not loop came to its end */
	no_video, /* the URL holds no video stream */
};

/* "opening", "open", "lost", "ended", "no video": as `camera list` shows them. */
const char *to_string(StreamState state);

/* A stream's latest picture, by reference, and when it reached the sink (µs since the epoch). */
struct LatestPicture {
	obj2::Ref<tarq_frame> frame;
	int64_t received_us = 0;
};

class FrameSink : public Stage {
public:
	/* objid names the camera in the log. */
	explicit FrameSink(std::string objid = "");
	~FrameSink() override;
	FrameSink(const FrameSink &) = delete;
	FrameSink &operator=(const FrameSink &) = delete;

	void push(tarq_frame *frame) override;

	/* Counts of one stream number (TARQ_STREAM_AUDIO included); zeros before its first frame. */
	SinkCounts counts(int stream) const;
	/* Waits until pred holds for the stream's counts, or timeout; true when it held. */
	bool wait_for(int stream, const std::function<bool(const SinkCounts &)> &pred,
		std::chrono::milliseconds timeout) const;
	/* "stream 1: 25 frames, 25 pictures; stream 10: ..." for every stream seen, or "no frames". */
	std::string describe() const;
	/* A new reference to the frame of the stream's latest picture; empty before the first. */
	obj2::Ref<tarq_frame> latest(int stream) const;
	/* The same, with the time it arrived. */
	LatestPicture latest_picture(int stream) const;
	/*
	 * Set by the camera as its source opens, fails and ends; opening before
	 * the first call. A lost stream forgets its pictures at once and keeps
	 * none that come until it is open again (they are from before the loss).
	 */
	void set_state(int stream, StreamState state);
	StreamState state(int stream) const;
	/* True while the stream's source is open: only then is its latest picture current. */
	bool live(int stream) const { return state(stream) == StreamState::open; }

	/* The stream numbers seen so far, in order. */
	std::vector<int> streams() const;

	/* The stream's next picture is logged ("pictures arriving"), once; a camera calls it per connection. */
	void announce_next_pictures(int stream);

	/* How many of each stream's latest pictures to keep (at least 1). */
	void set_hold(size_t pictures);
	/* Releases every kept picture. */
	void clear();

	/* Called with every frame before it is counted (tests watch the pipeline's output). */
	using Observer = std::function<void(tarq_frame *frame)>;
	void set_observer(Observer observer);

private:
	const std::string objid_;
	mutable std::mutex mutex_;
	mutable std::condition_variable counted_;
	size_t hold_ = 1;
	std::map<int, bool> announce_; /* true: the stream's next picture is logged */
	struct Window {
		std::chrono::steady_clock::time_point start{}, last{};
		uint64_t frames = 0, pictures = 0;
	};
	std::map<int, SinkCounts> counts_;
	std::map<int, Window> windows_;
	std::map<int, std::deque<LatestPicture>> kept_;
	std::map<int, camera::measure::StreamSeries> series_; /* looked up at a stream's first frame */
	std::map<int, StreamState> states_;
	Observer observer_;
};

} // namespace tarq::pipeline

#endif /* TARQ_HOST_FRAME_SINK_H */
