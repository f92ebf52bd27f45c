/*
 * The pipeline's sink (host/camera/frame_sink.h). Runs on whichever thread ends the
 * pipeline: the camera's reader or the worker of its last attachment. Frames
 * released here are released outside the mutex, since a frame's destructor
 * frees its picture.
 */
#include "host/camera/frame_sink.h"

#include <utility>
#include <vector>

#include "tarq/logger.h"
#include "tarq/obj2.h"

namespace tarq::pipeline {

const char *to_string(StreamState state)
{
	switch (state) {
	case StreamState::opening:
		return "opening";
	case StreamState::open:
		return "open";
	case StreamState::lost:
		return "lost";
	case StreamState::ended:
		return "ended";
	case StreamState::no_video:
		return "no video";
	}
	// Reached only by a value that is none of the enumerators; the switch has no default.
	return "?";
}

FrameSink::FrameSink(std::string objid) : objid_(std::move(objid))
{
}

FrameSink::~FrameSink()
{
	clear();
}

// Takes over the caller's reference to the frame: it ends up in kept_ or is released when the
// function returns.
void FrameSink::push(tarq_frame *frame)
{
	obj2::Ref<tarq_frame> owned(frame);
	Observer observer;
	{
		std::lock_guard guard(mutex_);
		// Copied under the mutex and called after it is let go, so an observer may itself call the
		// sink without deadlock.
		observer = observer_;
	}
	if (observer) {
		observer(frame);
	}
	const int stream = tarq_frame_get_streamnum(frame);
	const bool picture = tarq_frame_get_data(frame, TARQ_FRAMEDATA_DECODED, nullptr) != nullptr;
	const auto now = std::chrono::steady_clock::now();
	const int64_t received_us = std::chrono::duration_cast<std::chrono::microseconds>(
		std::chrono::system_clock::now().time_since_epoch())
					    .count();
	// Declared before the guard, so it is destroyed after the mutex is unlocked, and the pictures
	// pushed out of kept_ are freed there.
	std::vector<LatestPicture> released;
	std::lock_guard guard(mutex_);
	auto series = series_.find(stream);
	if (series == series_.end()) {
		series = series_.emplace(stream, camera::measure::stream_series(objid_, stream)).first;
	}
	camera::measure::frame(series->second, picture);
	SinkCounts &c = counts_[stream];
	c.frames++;
	c.codec = tarq_frame_get_codec(frame);
	// A frame that carries no size leaves the last known one in place.
	if (tarq_frame_get_width(frame) > 0) {
		c.width = tarq_frame_get_width(frame);
		c.height = tarq_frame_get_height(frame);
	}
	Window &w = windows_[stream];
	if (w.frames == 0) {
		w.start = now;
	}
	w.last = now;
	w.frames++;
	w.pictures += picture ? 1 : 0;
	// The window's first frame only marks its start, so it is left out of the rate: at 25 frames a
	// second the 26th frame comes 1.0 s after the first, and (26 - 1) / 1.0 gives 25. That frame
	// then opens the next window, already counted as its first.
	if (const std::chrono::duration<double> span = now - w.start; span.count() >= 1.0) {
		c.frame_rate = static_cast<double>(w.frames - 1) / span.count();
		c.picture_rate = static_cast<double>(w.pictures - (picture ? 1 : 0)) / span.count();
		w = Window{now, now, 1, picture ? 1u : 0u};
	}
	counted_.notify_all();
	if (!picture) {
		return; /* owned goes after the mutex: declared first */
	}
	c.pictures++;
	if (auto a = announce_.find(stream); a != announce_.end() && a->second) {
		a->second = false;
		tarq_log_notice("Camera %s: stream %d: pictures arriving\n", objid_.c_str(), stream);
	}
	// Such a picture is counted but not kept, or it would bring back what set_state() cleared at
	// the loss.
	if (auto st = states_.find(stream); st != states_.end() && st->second == StreamState::lost) {
		return; /* from before the loss, still in a processor's queue */
	}
	auto &kept = kept_[stream];
	kept.push_back({std::move(owned), received_us});
	// A loop rather than one pop, because set_hold() may have lowered the limit by more than one
	// since the last picture.
	while (kept.size() > hold_) {
		released.push_back(std::move(kept.front()));
		kept.pop_front();
	}
}

SinkCounts FrameSink::counts(int stream) const
{
	std::lock_guard guard(mutex_);
	auto it = counts_.find(stream);
	if (it == counts_.end()) {
		return SinkCounts{};
	}
	SinkCounts c = it->second;
	// Rates are only worked out when a frame arrives, so a silent stream would show its last ones
	// for ever. They are zeroed in the returned copy; the stored counts stay as they are.
	if (auto w = windows_.find(stream); w != windows_.end() &&
		std::chrono::steady_clock::now() - w->second.last > std::chrono::seconds(2)) {
		c.frame_rate = c.picture_rate = 0;
	}
	return c;
}

std::vector<int> FrameSink::streams() const
{
	std::lock_guard guard(mutex_);
	std::vector<int> out;
	for (const auto &[stream, c] : counts_) {
		out.push_back(stream);
	}
	return out;
}

bool FrameSink::wait_for(int stream, const std::function<bool(const SinkCounts &)> &pred,
	std::chrono::milliseconds timeout) const
{
	std::unique_lock lock(mutex_);
	return counted_.wait_for(lock, timeout, [&] {
		auto it = counts_.find(stream);
		// pred runs with the mutex held, so it must not call the sink. It sees the stored counts,
		// without the zeroed rates that counts() gives a quiet stream.
		return pred(it == counts_.end() ? SinkCounts{} : it->second);
	});
}

std::string FrameSink::describe() const
{
	std::lock_guard guard(mutex_);
	std::string text;
	for (const auto &[stream, c] : counts_) {
		text += (text.empty() ? "" : "; ") + std::string("stream ") + std::to_string(stream) + ": " +
			std::to_string(c.frames) + " frames, " + std::to_string(c.pictures) + " pictures";
	}
	return text.empty() ? "no frames" : text;
}

obj2::Ref<tarq_frame> FrameSink::latest(int stream) const
{
	return latest_picture(stream).frame;
}

LatestPicture FrameSink::latest_picture(int stream) const
{
	std::lock_guard guard(mutex_);
	auto it = kept_.find(stream);
	if (it == kept_.end() || it->second.empty()) {
		return {};
	}
	const LatestPicture &last = it->second.back();
	tarq_frame *frame = last.frame.get();
	// The reference is added while the mutex is held; otherwise a push could drop the picture's
	// last one between the lookup and here.
	ao2_ref(frame, +1);
	return {obj2::Ref<tarq_frame>(frame), last.received_us};
}

void FrameSink::set_state(int stream, StreamState state)
{
	std::deque<LatestPicture> released; /* released after the mutex: declared first */
	std::lock_guard guard(mutex_);
	states_[stream] = state;
	if (state == StreamState::lost) {
		if (auto it = kept_.find(stream); it != kept_.end()) {
			// The swap leaves an empty deque in the map, which is why latest_picture() tests for
			// empty as well as for a missing entry.
			released.swap(it->second);
		}
	}
}

StreamState FrameSink::state(int stream) const
{
	std::lock_guard guard(mutex_);
	auto it = states_.find(stream);
	return it == states_.end() ? StreamState::opening : it->second;
}

void FrameSink::announce_next_pictures(int stream)
{
	std::lock_guard guard(mutex_);
	announce_[stream] = true;
}

void FrameSink::set_hold(size_t pictures)
{
	std::lock_guard guard(mutex_);
	// Zero is raised to 1. A lower limit trims a stream only when its next picture is kept.
	hold_ = pictures == 0 ? 1 : pictures;
}

void FrameSink::clear()
{
	std::map<int, std::deque<LatestPicture>> released;
	std::lock_guard guard(mutex_);
	released.swap(kept_);
}

void FrameSink::set_observer(Observer observer)
{
	std::lock_guard guard(mutex_);
	// A push that has already made its copy may still call the former observer after this returns.
	observer_ = std::move(observer);
}

} // namespace tarq::pipeline
