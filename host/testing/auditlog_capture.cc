/*
 * Captures of pushed audit entries, for tests: each live Capture gets a copy
 * of every entry pushed, in push order, on the pushing thread.
 */
#include "host/testing/auditlog_capture.h"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace tarq::auditlog {

struct Capture::State final : PushObserver {
	State() : registration(push_observers(), this) {}

	void pushed(const tarq_auditentry *e) override
	{
		Entry copy = copy_of(e);
		{
			std::lock_guard lock(mu);
			entries.push_back(std::move(copy));
		}
		cv.notify_all();
	}

	mutable std::mutex mu;
	mutable std::condition_variable cv;
	std::vector<Entry> entries;
	PushObservers::Registration registration; /* last: goes first */
};

Capture::Capture() : state_(std::make_unique<State>())
{
}

Capture::~Capture() = default;

std::vector<Entry> Capture::entries() const
{
	std::lock_guard lock(state_->mu);
	return state_->entries;
}

std::size_t Capture::size() const
{
	std::lock_guard lock(state_->mu);
	return state_->entries.size();
}

bool Capture::wait_for(std::size_t n, std::chrono::milliseconds timeout) const
{
	std::unique_lock lock(state_->mu);
	return state_->cv.wait_for(lock, timeout, [&] { return state_->entries.size() >= n; });
}

} // namespace tarq::auditlog
