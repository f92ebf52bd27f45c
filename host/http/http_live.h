/*
 * The live stream of stored events, for GET /api/events/live (Server-Sent
 * Events).
 *
 * The audit store is the source: an event is sent once it is stored, read
 * back through the audit reader, so a stream never shows what a crash could
 * still lose. A Feed learns of new rows by polling the store's highest id
 * (one small read per poll interval, whatever the number of streams) and
 * wakes the streams; each stream then reads the rows after its own cursor,
 * in id order, a bounded batch at a time. A stream starts after the
 * Last-Event-ID that a reconnecting browser sends (or the query's after),
 * else at the newest event, and sends a comment line when nothing happened
 * for a while, so idle proxies and the connection's time-out keep it open.
 *
 * Threads: the Feed polls on its own thread ("tarq-http-live"); a Stream's
 * next() runs on its connection's thread and waits at most a second at a
 * time; stop() from any thread ends every stream's wait.
 */
#ifndef TARQ_HOST_HTTP_LIVE_H
#define TARQ_HOST_HTTP_LIVE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace tarq::http {

class Feed {
public:
	Feed(std::string db_path, std::chrono::milliseconds poll);
	~Feed();
	Feed(const Feed &) = delete;
	Feed &operator=(const Feed &) = delete;

	/* The highest id stored, as of the last poll. */
	std::int64_t last_id() const { return last_id_.load(std::memory_order_acquire); }
	/* Waits until last_id() > after, stop(), or timeout; true when there is more. */
	bool wait_beyond(std::int64_t after, std::chrono::milliseconds timeout);
	/* Ends every wait now and for good. */
	void stop();
	bool stopped() const { return stopping_.load(); }
	const std::string &db_path() const { return db_path_; }

private:
	void run();
	std::int64_t newest() const;

	const std::string db_path_;
	const std::chrono::milliseconds poll_;
	std::atomic<std::int64_t> last_id_{0};
	std::atomic<bool> stopping_{false};
	std::mutex mutex_;
	std::condition_variable changed_;
	std::thread thread_;
};

/* One client's stream: the text to send next, in pieces of at most max bytes. */
class Stream {
public:
	Stream(Feed &feed, std::int64_t after, std::chrono::seconds keepalive);

	/* Waits for something to send; the bytes written into buf (at most max), or -1 at the end (stop). */
	long next(char *buf, std::size_t max);

private:
	bool fill();

	Feed &feed_;
	std::int64_t cursor_;
	const std::chrono::seconds keepalive_;
	std::chrono::steady_clock::time_point last_sent_;
	std::string pending_;
	std::size_t offset_ = 0;
};

} // namespace tarq::http

#endif /* TARQ_HOST_HTTP_LIVE_H */
