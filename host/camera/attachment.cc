/*
 * Attachments (host/camera/attachment.h): the queue in front of a frame processor
 * and the worker thread that feeds it.
 *
 * Two mutexes, always taken in this order when both are needed:
 * callback_mutex_ is held for the length of every callback of the processor
 * (process and can_skip on the worker; on a pushing thread only when the
 * processor is so far behind that both lists are full), so no two run at
 * once; queue_mutex_ guards the queue, the undecided frames and the counts and
 * is never held during a callback. detached_ and the re-attachment's state
 * are written with both held, so either lets a reader see them. Frames go on
 * to the next stage with no mutex held, because the next stage may itself
 * wait for its processor.
 *
 * A re-attachment is decided by push(), which sees the key frame and the
 * clock, and done by the worker when that frame comes to the queue's head, so
 * the frames before it still go on in order, unprocessed.
 */
#include "host/camera/attachment.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "host/camera/camera_metrics.h"
#include "host/media/decoder_census.h"
#include "tarq/logger.h"
#include "tarq/obj2.h"

namespace tarq::pipeline {

const char *describe(tarq_detach_reason reason)
{
	switch (reason) {
	case TARQ_DETACH_REQUESTED:
		return "requested";
	case TARQ_DETACH_OVERFLOWED:
		return "overflowed";
	case TARQ_DETACH_PROCESS_FAILED:
		return "process failed";
	case TARQ_DETACH_USER:
		return "user";
	}
	return "unknown";
}

namespace {

bool reattaches(tarq_detach_reason reason)
{
	return reason == TARQ_DETACH_OVERFLOWED || reason == TARQ_DETACH_PROCESS_FAILED;
}

double seconds(std::chrono::steady_clock::duration d)
{
	return std::chrono::duration<double>(d).count();
}

/* The weight of the newest sample in a stream's moving averages: about the last 16 frames. */
constexpr double kNewest = 1.0 / 16;

void average(double *mean, double sample, bool first)
{
	*mean = first ? sample : *mean + (sample - *mean) * kNewest;
}

std::mutex timings_mutex;
ReattachTimings current_timings;

} // namespace

ReattachTimings reattach_timings()
{
	std::lock_guard guard(timings_mutex);
	return current_timings;
}

ScopedReattachTimings::ScopedReattachTimings(ReattachTimings timings)
{
	std::lock_guard guard(timings_mutex);
	before_ = std::move(current_timings);
	current_timings = std::move(timings);
}

ScopedReattachTimings::~ScopedReattachTimings()
{
	std::lock_guard guard(timings_mutex);
	current_timings = std::move(before_);
}

Attachment::Attachment(const tarq_frameprocessor_interface *iface, tarq_category *cfg, const char *objid,
	Stage &next, size_t bound)
	: iface_(iface), cfg_(cfg), name_(iface->name != nullptr ? iface->name : ""),
	  objid_(objid != nullptr ? objid : ""), next_(next), bound_(bound == 0 ? 1 : bound),
	  timings_(reattach_timings()), pause_(timings_.first_pause)
{
}

std::unique_ptr<Attachment> Attachment::attach(const tarq_frameprocessor_interface *iface, tarq_category *cfg,
	const char *objid, Stage &next, size_t bound, std::string *error)
{
	/* The caller decides what a refused processor means for the camera, and says so. */
	auto fail = [&](const std::string &why) {
		if (error != nullptr) {
			*error = why;
		}
		return nullptr;
	};
	if (iface == nullptr || iface->init == nullptr || iface->process == nullptr) {
		return fail("frame processor without init or process: not attached");
	}
	std::unique_ptr<Attachment> a(new Attachment(iface, cfg, objid, next, bound));
	{
		std::lock_guard guard(a->callback_mutex_);
		std::string why;
		if (!a->start_locked(&why)) {
			return fail(why);
		}
	}
	tarq_log_notice("Camera %s: frame processor '%s' attached (queue of %zu frames)\n", objid,
		a->name_.c_str(), a->bound_);
	a->worker_ = std::thread(&Attachment::run, a.get());
	return a;
}

Attachment::~Attachment()
{
	if (!worker_.joinable()) {
		return; /* init failed: the processor has nothing to end */
	}
	{
		std::lock_guard guard(queue_mutex_);
		closing_ = true;
		queue_changed_.notify_all();
	}
	worker_.join();
	std::deque<tarq_frame *> left;
	{
		std::lock_guard guard(queue_mutex_);
		left.swap(queue_);
		left.insert(left.end(), undecided_.begin(), undecided_.end());
		undecided_.clear();
		counts_.dropped += left.size();
	}
	for (tarq_frame *frame : left) {
		ao2_cleanup(frame);
	}
	std::lock_guard guard(callback_mutex_);
	if (!initialised_) {
		return; /* a re-attachment's init failed: the old processor was destroyed already */
	}
	if (!detached_) {
		detach_locked(TARQ_DETACH_REQUESTED);
	}
	if (iface_->destroy != nullptr) {
		iface_->destroy(impl_);
	}
	impl_ = nullptr;
}

bool Attachment::start_locked(std::string *error)
{
	impl_ = nullptr;
	if (iface_->init(&handle_, cfg_, objid_.c_str(), nullptr, &impl_) != 0) {
		*error = "frame processor '" + name_ + "': init failed; not attached";
		return false;
	}
	initialised_ = true;
	if (iface_->attached != nullptr) {
		iface_->attached(impl_);
	}
	camera::measure::attached(objid_, name_);
	std::lock_guard guard(queue_mutex_);
	detached_ = false;
	reason_.reset();
	attached_at_ = timings_.now();
	since_ = std::chrono::system_clock::now();
	publish_locked();
	return true;
}

void Attachment::publish_locked()
{
	AttachmentState state;
	state.processor = name_;
	state.attached = !detached_;
	state.reason = reason_.value_or(TARQ_DETACH_REQUESTED);
	state.since = since_;
	state.attached_anew = counts_.reattached;
	for (const auto &[stream, rate] : rates_) {
		if (rate.interval_s > 0 && rate.process_s > 0) {
			state.loads.push_back({stream, rate.process_s / rate.interval_s});
		}
	}
	board_->set(state);
}

void Attachment::note_arrival_locked(int stream)
{
	Rate &rate = rates_[stream];
	const auto now = timings_.now();
	if (rate.seen) {
		/* A first interval of its own: the average does not start from 0. */
		average(&rate.interval_s, seconds(now - rate.last_arrival), rate.interval_s == 0);
	}
	rate.last_arrival = now;
	rate.seen = true;
}

void Attachment::note_process_locked(int stream, std::chrono::steady_clock::duration took)
{
	Rate &rate = rates_[stream];
	average(&rate.process_s, seconds(took), rate.process_s == 0);
	publish_locked();
}

bool Attachment::reattaches_at_locked(tarq_frame *frame)
{
	return detached_ && reattach_ && reattach_at_ == nullptr &&
		tarq_frame_get_type(frame) == TARQ_FRAME_VIDEO && tarq_frame_is_key(frame) &&
		timings_.now() >= retry_at_;
}

void Attachment::reattach_locked()
{
	if (initialised_ && iface_->destroy != nullptr) {
		iface_->destroy(impl_);
	}
	initialised_ = false;
	impl_ = nullptr;
	std::string why;
	const bool started = start_locked(&why);
	std::lock_guard guard(queue_mutex_);
	reattach_at_ = nullptr;
	if (!started) {
		retry_at_ = timings_.now() + pause_;
		tarq_log_warning("Camera %s: %s; trying again in %.1f s\n", objid_.c_str(), why.c_str(),
			seconds(pause_));
		pause_ = std::min(pause_ * 2, timings_.max_pause);
		return;
	}
	counts_.reattached++;
	publish_locked();
	tarq_log_notice("Camera %s: frame processor '%s' attached anew (%llu times so far)\n", objid_.c_str(),
		name_.c_str(), static_cast<unsigned long long>(counts_.reattached));
}

bool Attachment::takes(tarq_frame *frame) const
{
	return iface_->frame_type == TARQ_FRAME_ANY || iface_->frame_type == tarq_frame_get_type(frame);
}

void Attachment::detach_locked(tarq_detach_reason reason)
{
	std::chrono::milliseconds pause{0};
	{
		std::lock_guard guard(queue_mutex_);
		detached_ = true;
		reason_ = reason;
		since_ = std::chrono::system_clock::now();
		reattach_ = reattaches(reason);
		if (reattach_) {
			const auto now = timings_.now();
			/* A minute of health forgets the failures before it. */
			if (now - attached_at_ >= timings_.healthy_after) {
				pause_ = timings_.first_pause;
			}
			pause = pause_;
			retry_at_ = now + pause_;
			pause_ = std::min(pause_ * 2, timings_.max_pause);
		}
		publish_locked();
	}
	camera::measure::detached(objid_, name_, reason);
	if (reason == TARQ_DETACH_REQUESTED) {
		tarq_log_notice("Camera %s: frame processor '%s' detached (%s)\n", objid_.c_str(),
			name_.c_str(), describe(reason));
	} else if (reattach_) {
		tarq_log_warning("Camera %s: frame processor '%s' detached (%s); the camera goes on "
				 "without it, and attaches it anew at a key frame after %.1f s\n",
			objid_.c_str(), name_.c_str(), describe(reason), seconds(pause));
	} else {
		tarq_log_warning("Camera %s: frame processor '%s' detached (%s); the camera goes on "
				 "without it\n",
			objid_.c_str(), name_.c_str(), describe(reason));
	}
	if (iface_->detached != nullptr) {
		iface_->detached(impl_, &handle_, reason);
	}
}

void Attachment::pass(tarq_frame *frame)
{
	{
		std::lock_guard guard(queue_mutex_);
		counts_.passed++;
	}
	next_.push(frame);
}

void Attachment::push(tarq_frame *frame)
{
	{
		std::unique_lock lock(queue_mutex_);
		if (reattaches_at_locked(frame)) {
			reattach_at_ = frame; /* it and the frames after it queue for the processor again */
		}
		const bool bypass = !takes(frame) || (detached_ && reattach_at_ == nullptr);
		if (bypass) {
			counts_.passed++;
			lock.unlock();
			next_.push(frame);
			return;
		}
		note_arrival_locked(tarq_frame_get_streamnum(frame));
		if (queue_.size() < bound_) {
			queue_.push_back(frame);
			queue_changed_.notify_all();
			return;
		}
		counts_.full++;
		/* The worker asks can_skip about it as soon as the processor's current call returns. */
		if (undecided_.size() < bound_) {
			undecided_.push_back(frame);
			queue_changed_.notify_all();
			return;
		}
	}
	/* The processor is far behind: wait for its current call, then ask here. */
	std::deque<tarq_frame *> frames;
	std::lock_guard callbacks(callback_mutex_);
	{
		std::lock_guard guard(queue_mutex_);
		frames.swap(undecided_);
	}
	frames.push_back(frame);
	decide_locked(frames);
}

void Attachment::decide_locked(std::deque<tarq_frame *> &frames)
{
	std::deque<tarq_frame *> kept;
	uint64_t skipped = 0;
	for (tarq_frame *frame : frames) {
		if (!detached_ && iface_->can_skip != nullptr && iface_->can_skip(impl_, frame)) {
			skipped++;
			ao2_cleanup(frame);
			continue;
		}
		if (!detached_) {
			detach_locked(TARQ_DETACH_OVERFLOWED);
		}
		kept.push_back(frame);
	}
	frames.clear();
	std::lock_guard guard(queue_mutex_);
	counts_.skipped += skipped;
	/* Behind the frames queued before them; the worker passes them all on, unprocessed. */
	for (tarq_frame *frame : kept) {
		queue_.push_back(frame);
	}
	if (!kept.empty()) {
		queue_changed_.notify_all();
	}
}

void Attachment::run()
{
	for (;;) {
		tarq_frame *frame = nullptr;
		std::deque<tarq_frame *> undecided;
		{
			std::unique_lock lock(queue_mutex_);
			queue_changed_.wait(lock,
				[this] { return closing_ || !queue_.empty() || !undecided_.empty(); });
			if (closing_) {
				return;
			}
			if (!undecided_.empty()) {
				undecided.swap(undecided_);
			} else {
				frame = queue_.front();
				queue_.pop_front();
			}
		}
		if (!undecided.empty()) {
			std::lock_guard callbacks(callback_mutex_);
			decide_locked(undecided);
			continue;
		}
		tarq_frame *out = nullptr;
		bool failed = false;
		{
			std::lock_guard callbacks(callback_mutex_);
			if (detached_ && frame == reattach_at_) {
				reattach_locked();
			}
			if (detached_) {
				out = frame;
			} else {
				errno = 0;
				const int sn = tarq_frame_get_streamnum(frame);
				const tarq::video::census::StreamInScope stream(sn);
				const auto began = timings_.now();
				out = iface_->process(impl_, frame);
				const int error = out == nullptr ? errno : 0;
				const auto took = timings_.now() - began;
				failed = error != 0;
				{
					std::lock_guard guard(queue_mutex_);
					counts_.processed++;
					note_process_locked(sn, took);
				}
				if (failed) {
					tarq_log_warning(
						"Camera %s: frame processor '%s': process failed: %s\n",
						objid_.c_str(), name_.c_str(), strerror(error));
					detach_locked(TARQ_DETACH_PROCESS_FAILED);
				}
			}
		}
		if (failed) {
			pass(frame);
			continue;
		}
		if (out != frame) {
			ao2_cleanup(frame);
		}
		if (out != nullptr) {
			pass(out);
		}
	}
}

std::optional<tarq_detach_reason> Attachment::detach_reason() const
{
	std::lock_guard guard(queue_mutex_);
	return reason_;
}

AttachmentCounts Attachment::counts() const
{
	std::lock_guard guard(queue_mutex_);
	return counts_;
}

} // namespace tarq::pipeline
