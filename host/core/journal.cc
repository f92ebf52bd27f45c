/*
 * The journal of host calls: fans each note out to the live Recorders.
 * Runs on whichever thread makes the call it notes.
 */
#include "host/core/journal.h"

namespace tarq::journal {
namespace {

detail::Observers<Recorder> &recorders()
{
	static auto *instance =
		new detail::Observers<Recorder>(); /* notes may come while the process exits */
	return *instance;
}

} // namespace

bool listening()
{
	return recorders().any();
}

void note(std::string_view call, std::string_view detail)
{
	if (!listening()) {
		return;
	}
	std::string entry(call);
	if (!detail.empty()) {
		entry += ':';
		entry += detail;
	}
	recorders().for_each([&](Recorder &recorder) { recorder.keep(entry); });
}

Recorder::Recorder() : registration_(recorders(), this)
{
}

Recorder::~Recorder() = default;

void Recorder::keep(std::string entry)
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		calls_.push_back(std::move(entry));
	}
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
	return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

void Recorder::clear()
{
	std::lock_guard<std::mutex> lock(mutex_);
	calls_.clear();
}

} // namespace tarq::journal
