/*
 * The live stream's feed and streams (host/http/http_live.h).
 */
#include "host/http/http_live.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "host/audit/auditlog.h"
#include "host/http/http_api.h"

namespace tarq::http {
namespace {

/* Rows read per batch: a stream that is far behind catches up without holding a large read. */
constexpr std::size_t kBatch = 64;
constexpr auto kWaitSlice = std::chrono::milliseconds(1000);

} // namespace

Feed::Feed(std::string db_path, std::chrono::milliseconds poll)
	: db_path_(std::move(db_path)), poll_(std::max(poll, std::chrono::milliseconds(1)))
{
	/* Known before the first stream starts, so that "from now" means now. */
	last_id_.store(newest());
	thread_ = std::thread([this] { run(); });
}

Feed::~Feed()
{
	stop();
	thread_.join();
}

void Feed::stop()
{
	{
		std::lock_guard lock(mutex_);
		stopping_ = true;
	}
	changed_.notify_all();
}

bool Feed::wait_beyond(std::int64_t after, std::chrono::milliseconds timeout)
{
	std::unique_lock lock(mutex_);
	changed_.wait_for(lock, timeout, [&] { return stopping_ || last_id() > after; });
	return last_id() > after;
}

std::int64_t Feed::newest() const
{
	auditlog::Query q;
	q.limit = 1;
	q.newest = true;
	q.db_path = db_path_;
	std::string error;
	const auto newest = auditlog::read(q, &error);
	/* A store not readable yet (not started) has nothing to send: the next poll tries again. */
	return newest.empty() ? 0 : newest.back().id;
}

void Feed::run()
{
	pthread_setname_np(pthread_self(), "tarq-http-live");
	std::unique_lock lock(mutex_);
	while (!stopping_) {
		lock.unlock();
		const std::int64_t id = newest();
		lock.lock();
		if (id > last_id()) {
			last_id_.store(id, std::memory_order_release);
			changed_.notify_all();
		}
		changed_.wait_for(lock, poll_, [this] { return stopping_.load(); });
	}
}

Stream::Stream(Feed &feed, std::int64_t after, std::chrono::seconds keepalive)
	: feed_(feed), cursor_(after), keepalive_(keepalive), last_sent_(std::chrono::steady_clock::now())
{
	/* The browser waits this long before it reconnects, with Last-Event-ID. */
	pending_ = "retry: 2000\n\n";
}

bool Stream::fill()
{
	if (feed_.last_id() > cursor_ || feed_.wait_beyond(cursor_, kWaitSlice)) {
		auditlog::Query q;
		q.after_id = cursor_;
		q.limit = kBatch;
		q.db_path = feed_.db_path();
		std::string error;
		const auto events = auditlog::read(q, &error);
		for (const auditlog::Entry &e : events) {
			pending_ += "id: " + std::to_string(e.id) + "\ndata: " + event_json(e) + "\n\n";
			cursor_ = e.id;
		}
		if (events.empty()) {
			/* Unreadable for now: wait for the next change rather than read again at once. */
			feed_.wait_beyond(feed_.last_id(), kWaitSlice);
		}
	}
	if (pending_.empty() && std::chrono::steady_clock::now() - last_sent_ >= keepalive_) {
		pending_ = ": keep-alive\n\n";
	}
	return !pending_.empty();
}

long Stream::next(char *buf, std::size_t max)
{
	if (feed_.stopped()) {
		return -1;
	}
	if (offset_ == pending_.size()) {
		pending_.clear();
		offset_ = 0;
		/* Each wait is bounded; the keep-alive comment ends the loop at the latest. */
		while (!fill()) {
			if (feed_.stopped()) {
				return -1;
			}
		}
	}
	const std::size_t n = std::min(max, pending_.size() - offset_);
	std::memcpy(buf, pending_.data() + offset_, n);
	offset_ += n;
	last_sent_ = std::chrono::steady_clock::now();
	return static_cast<long>(n);
}

} // namespace tarq::http
