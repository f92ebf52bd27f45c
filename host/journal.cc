/*
 * The journal of host calls: fans each note out to the live Recorders.
 * Runs on whichever thread makes the call it notes.
 */
#include "host/journal.h"

#include <algorithm>
#include <atomic>

namespace tarq::journal {
namespace {

struct Recorders {
	// Equals list.size() whenever the mutex is free; atomic so that note() can read it without
	// locking.
	std::atomic<int> count{0};
	std::mutex mutex;
	std::vector<Recorder *> list;
};

Recorders &recorders()
{
	static auto *instance = new Recorders(); /* notes may come while the process exits */
	return *instance;
}

} // namespace

void note(std::string_view call, std::string_view detail)
{
	Recorders &r = recorders();
	// With no Recorder alive a note costs one atomic load, with no string built and no lock taken.
	if (r.count.load(std::memory_order_acquire) == 0) {
		return;
	}
	std::string entry(call);
	// "open" with detail "a" is kept as "open:a"; without detail no colon is added.
	if (!detail.empty()) {
		entry += ':';
		entry += detail;
	}
	// Held across the loop so that no Recorder is destroyed during its keep(). The lock order is
	// this mutex, then the Recorder's mutex_.
	std::lock_guard<std::mutex> lock(r.mutex);
	for (Recorder *recorder : r.list) {
		recorder->keep(entry);
	}
}

Recorder::Recorder()
{
	Recorders &r = recorders();
	std::lock_guard<std::mutex> lock(r.mutex);
	r.list.push_back(this);
	r.count.fetch_add(1, std::memory_order_release);
}

Recorder::~Recorder()
{
	Recorders &r = recorders();
	std::lock_guard<std::mutex> lock(r.mutex);
	r.list.erase(std::find(r.list.begin(), r.list.end(), this));
	r.count.fetch_sub(1, std::memory_order_release);
}

void Recorder::keep(std::string entry)
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		calls_.push_back(std::move(entry));
	}
	// Notified after unlocking, so a woken waiter need not block on mutex_.
	changed_.notify_all();
}

std::vector<std::string> Recorder::calls() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return calls_;
}

bool Recorder::wait_for_calls(size_t n, std::chrono::milliseconds timeout) const
{
	std::unique_lock<std::mutex> lock(mutex_);
	// True at once when n calls are already kept, false on timeout. clear() resets the count this
	// compares with.
	return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

void Recorder::clear()
{
	std::lock_guard<std::mutex> lock(mutex_);
	calls_.clear();
}

} // namespace tarq::journal
