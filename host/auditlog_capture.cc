// Captures of pushed audit entries, for tests: each live Capture gets a copy
// of every entry pushed, in push order, on the pushing thread.
#include "host/auditlog_capture.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "host/auditlog.h"

namespace tarq::auditlog {

// Fans an audit entry out to the registered capture states: it is converted once to an Entry, then
// appended to each state under that state's own mutex, and waiters are woken. Constructing a
// Capture registers its state and destroying it unregisters it. Readers lock just their own state,
// not the registry.
struct Capture::State {
	mutable std::mutex mu;
	mutable std::condition_variable cv;
	std::vector<Entry> entries;
};

namespace {

class Captures {
public:
	void add(Capture::State *s)
	{
		std::lock_guard lock(mu_);
		states_.push_back(s);
		count_.store(states_.size(), std::memory_order_release);
	}

	void remove(Capture::State *s)
	{
		std::lock_guard lock(mu_);
		states_.erase(std::remove(states_.begin(), states_.end(), s), states_.end());
		count_.store(states_.size(), std::memory_order_release);
	}

	bool deliver(const tarq_auditentry *e)
	{
		// Spares a push the copy and the lock while nothing is registered.
		if (count_.load(std::memory_order_acquire) == 0)
			return false;
		Entry copy = copy_of(e);
		// Held for the whole loop, so remove() blocks until delivery ends and no state is freed in
		// use. Lock order is mu_, then a state's mu.
		std::lock_guard lock(mu_);
		for (Capture::State *s : states_) {
			{
				std::lock_guard state_lock(s->mu);
				s->entries.push_back(copy);
			}
			s->cv.notify_all();
		}
		// The last capture may have gone since the count was read, so the list decides.
		return !states_.empty();
	}

private:
	std::mutex mu_;
	std::vector<Capture::State *> states_;
	std::atomic<std::size_t> count_{0};
};

Captures &captures()
{
	// Never destroyed: a push may come after static destructors.
	static Captures *c = new Captures;
	return *c;
}

} // namespace

bool deliver_to_captures(const tarq_auditentry *e) { return captures().deliver(e); }

Entry copy_of(const tarq_auditentry *e)
{
	Entry out;
	out.objid = e->view(e->objid);
	out.source = e->source;
	out.type = e->type;
	out.context = e->view(e->context);
	out.created = e->created;
	for (std::uint32_t i = 0; i < e->n_items; ++i) {
		const Item &item = e->items[i];
		switch (item.kind) {
		case Kind::classifier:
			out.classifiers.push_back({std::string(e->view(item.a)), std::string(e->view(item.b))});
			break;
		case Kind::witness:
			out.witnesses.emplace_back(e->view(item.a));
			break;
		case Kind::snapshot:
			// Only the first string and retry are carried over; the other three members start
			// empty.
			out.snapshots.push_back({std::string(e->view(item.a)), item.retry, {}, {}, {}});
			break;
		}
	}
	return out;
}

Capture::Capture() : state_(std::make_unique<State>()) { captures().add(state_.get()); }

Capture::~Capture() { captures().remove(state_.get()); }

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
	// Counts all entries held, not new arrivals: with 2 held, n = 2 returns true at once and n = 3
	// needs one more. False means the timeout passed first.
	return state_->cv.wait_for(lock, timeout, [&] { return state_->entries.size() >= n; });
}

} // namespace tarq::auditlog
