/*
 * Captures of pushed audit entries, for tests: each live Capture gets a copy
 * of every entry pushed, in push order, on the pushing thread.
 */
#include "host/testing/auditlog_capture.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "host/audit/auditlog.h"
#include "host/core/observers.h"

namespace tarq::auditlog {

using Captures = detail::Observers<Capture::State>;

namespace {

Captures &captures()
{
	/* Never destroyed: a push may come after static destructors. */
	static Captures *c = new Captures;
	return *c;
}

} // namespace

struct Capture::State {
	State() : registration(captures(), this) {}

	mutable std::mutex mu;
	mutable std::condition_variable cv;
	std::vector<Entry> entries;
	Captures::Registration registration; /* last: goes first */
};

bool deliver_to_captures(const tarq_auditentry *e)
{
	if (!captures().any()) {
		return false;
	}
	const Entry copy = copy_of(e);
	return captures().for_each([&](Capture::State &s) {
		{
			std::lock_guard lock(s.mu);
			s.entries.push_back(copy);
		}
		s.cv.notify_all();
	});
}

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
			out.classifiers.push_back(
				{std::string(e->view(item.a)), std::string(e->view(item.b))});
			break;
		case Kind::witness:
			out.witnesses.emplace_back(e->view(item.a));
			break;
		case Kind::snapshot:
			out.snapshots.push_back({std::string(e->view(item.a)), item.retry, {}, {}, {}});
			break;
		}
	}
	return out;
}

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
