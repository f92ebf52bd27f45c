/*
 * Attachments (host/camera/attachment.h): the queue in front of a frame processor
 * and the worker thread that feeds it.
 *
 * Two mutexes, always taken in this order when both are needed:
 * callback_mutex_ is held for the length of every callback of the processor
 * (process and can_skip on the worker; on a pushing thread only when the
 * processor is so far behind that both lists are full), so no two run at
 * once; queue_mutex_ guards the queue, the undecided frames and the counts and
 * is never held during a callback. detached_ is written with both held, so either lets a
 * reader see it. Frames go on to the next stage with no mutex held, because
 * the next stage may itself wait for its processor.
 */
#include "host/camera/attachment.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "host/camera/camera_metrics.h"
#include "host/media/decoder_census.h"
#include "tarq/logger.h"
#include "tarq/obj2.h"

namespace tarq::pipeline {

namespace {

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

} // namespace

Attachment::Attachment(const tarq_frameprocessor_interface *iface, const char *objid, Stage &next,
	size_t bound)
	: iface_(iface), name_(iface->name != nullptr ? iface->name : ""),
	  objid_(objid != nullptr ? objid : ""), next_(next), bound_(bound == 0 ? 1 : bound)
{
}

std::unique_ptr<Attachment> Attachment::attach(const tarq_frameprocessor_interface *iface, tarq_category *cfg,
	const char *objid, Stage &next, size_t bound, std::string *error)
{
	auto fail = [&](const std::string &why) {
		tarq_log_error("Camera %s: %s\n", objid ? objid : "", why.c_str());
		if (error != nullptr) {
			*error = why;
		}
		return nullptr;
	};
	if (iface == nullptr || iface->init == nullptr || iface->process == nullptr) {
		return fail("frame processor without init or process: not attached");
	}
	std::unique_ptr<Attachment> a(new Attachment(iface, objid, next, bound));
	if (iface->init(&a->handle_, cfg, objid, nullptr, &a->impl_) != 0) {
		return fail("frame processor '" + a->name_ + "': init failed; not attached");
	}
	a->initialised_ = true;
	{
		std::lock_guard guard(a->callback_mutex_);
		if (iface->attached != nullptr) {
			iface->attached(a->impl_);
		}
		camera::measure::attached(a->objid_, a->name_);
	}
	tarq_log_notice("Camera %s: frame processor '%s' attached (queue of %zu frames)\n", objid,
		a->name_.c_str(), a->bound_);
	a->worker_ = std::thread(&Attachment::run, a.get());
	return a;
}

Attachment::~Attachment()
{
	if (!initialised_) {
		return; /* init failed: the processor has nothing to end */
	}
	{
		std::lock_guard guard(queue_mutex_);
		closing_ = true;
		queue_changed_.notify_all();
	}
	if (worker_.joinable()) {
		worker_.join();
	}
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
	if (!detached_) {
		detach_locked(TARQ_DETACH_REQUESTED);
	}
	if (iface_->destroy != nullptr) {
		iface_->destroy(impl_);
	}
	impl_ = nullptr;
}

bool Attachment::takes(tarq_frame *frame) const
{
	return iface_->frame_type == TARQ_FRAME_ANY || iface_->frame_type == tarq_frame_get_type(frame);
}

void Attachment::detach_locked(tarq_detach_reason reason)
{
	{
		std::lock_guard guard(queue_mutex_);
		detached_ = true;
		reason_ = reason;
	}
	camera::measure::detached(objid_, name_, reason);
	if (reason == TARQ_DETACH_REQUESTED) {
		tarq_log_notice("Camera %s: frame processor '%s' detached (%s)\n", objid_.c_str(),
			name_.c_str(), describe(reason));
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
		const bool bypass = detached_ || !takes(frame);
		if (bypass) {
			counts_.passed++;
			lock.unlock();
			next_.push(frame);
			return;
		}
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
			if (detached_) {
				out = frame;
			} else {
				errno = 0;
				const tarq::video::census::StreamInScope stream(
					tarq_frame_get_streamnum(frame));
				out = iface_->process(impl_, frame);
				const int error = out == nullptr ? errno : 0;
				failed = error != 0;
				{
					std::lock_guard guard(queue_mutex_);
					counts_.processed++;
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
