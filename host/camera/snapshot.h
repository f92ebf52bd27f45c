/*
 * The snapshot worker: takes the snapshots that stored audit events ask for,
 * from the cameras' own pipelines.
 *
 * The audit writer hands each request over once its event is stored (so the
 * event's id names the file). For each, the worker looks the device up among
 * the cameras, takes the latest picture of its main stream (else of its second
 * stream) by reference, and encodes it, still held, into
 * <dir>/<event id>-<position>.jpg (host/media/snapshot_jpeg.h: the file appears
 * whole or not at all). The file's path and the time the picture came out of
 * the pipeline go back to the writer, which stores them in the row.
 *
 * No picture yet: tried again once a second, as many more times as the
 * request's retry says. The request fails, with the reason in the row, for a
 * device that is no camera ("no such camera"), a camera that decodes no
 * stream ("camera not decoding", logged once per camera), and when no picture
 * came ("no picture in time"); an event too old for its tries to make sense
 * when it reaches the worker (stored from a spill file, say) fails that way at
 * once rather than take a picture of a later moment.
 *
 * Threads: one worker thread ("tarq-snapshot") encodes; take and hurry come
 * from the audit writer, and are cheap. hurry() is for good: from then on
 * every request is tried once, at once. The destructor hurries, finishes
 * what is pending and joins.
 */
#ifndef TARQ_HOST_SNAPSHOT_H
#define TARQ_HOST_SNAPSHOT_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/audit/auditlog.h"
#include "host/media/snapshot_jpeg.h"

namespace tarq::snapshot {

struct WorkerOptions {
	std::chrono::milliseconds retry_interval{1000};
	/* What an event may be older than its tries take before it is too late for a picture. */
	std::chrono::milliseconds late_slack{5000};
};

struct WorkerCounts {
	std::uint64_t tries = 0;
	std::uint64_t written = 0;
	std::uint64_t failed = 0;
};

class Worker : public auditlog::SnapshotTaker {
public:
	/* dir: where the JPEG files go, made (mode 0700) when missing; leftover temporary files there are removed. */
	explicit Worker(std::string dir, WorkerOptions options = {});
	~Worker() override;
	Worker(const Worker &) = delete;
	Worker &operator=(const Worker &) = delete;

	void take(std::vector<auditlog::SnapshotRequest> requests) override;
	void hurry() override;

	/* Hurries, then waits until nothing is pending; false on timeout. */
	bool finish(std::chrono::milliseconds timeout);

	WorkerCounts counts() const;
	/* Waits until at least n tries were made; false on timeout. */
	bool wait_for_tries(std::uint64_t n, std::chrono::milliseconds timeout) const;
	const std::string &dir() const { return dir_; }

private:
	struct Pending {
		auditlog::SnapshotRequest request;
		int tries_left;
		std::chrono::steady_clock::time_point next;
	};
	void run();
	/* True when the request is resolved (result sent); false: try again later. */
	bool attempt(const Pending &p, bool last_try);
	void resolve(const auditlog::SnapshotRequest &r, std::string picture, std::int64_t picture_us,
		std::string failure);

	const std::string dir_;
	const WorkerOptions options_;
	mutable std::mutex mutex_;
	std::condition_variable wake_;
	std::deque<Pending> pending_;
	bool hurry_ = false;
	bool stopping_ = false;
	WorkerCounts counts_;
	bool in_hand_ = false;                    /* a request is being tried */
	mutable std::condition_variable idle_;    /* also told of each try */
	std::set<std::string> said_not_decoding_; /* worker thread only */
	JpegEncoder encoder_;                     /* worker thread only */
	std::thread thread_;
};

} // namespace tarq::snapshot

#endif /* TARQ_HOST_SNAPSHOT_H */
