/*
 * The snapshot worker: takes the snapshots that stored audit events ask for,
 * from the cameras' own pipelines, and keeps their files within bounds.
 *
 * The audit writer hands each request over once its event is stored (so the
 * event's id names the file). For each, the worker looks the device up among
 * the cameras, takes the latest picture of its main stream (else of its second
 * stream) by reference, and encodes it, still held, into
 * <dir>/<event id>-<position>.jpg (host/media/snapshot_jpeg.h: the file appears
 * whole or not at all). A picture is encoded once: the next events that take
 * the same picture get a hard link to its file. The file's path and the time
 * the picture came out of the pipeline go back to the writer, which stores
 * them in the row; the files of a batch are synced together (the filesystem's
 * sync) before their rows are sent, so a row names only a durable file.
 *
 * A picture older than its event by more than max_age is never taken. No
 * picture yet: tried again once a second, as many more times as the request's
 * retry says. The request fails, with the reason in the row, for a device that
 * is no camera ("no such camera"), a camera that decodes no stream ("camera
 * not decoding", logged once per camera), a camera whose streams are lost or
 * not open ("camera lost"), a picture too old ("picture too old (N.N s)"), no
 * picture at all ("no picture in time"), and while the filesystem's free space
 * is under the reserve ("no room: free space under the reserve"), since the
 * audit database on the same disk comes first. An event too old for its tries
 * to make sense when it reaches the worker (stored from a spill file, say)
 * fails with "no picture in time" at once rather than take a later picture.
 *
 * Retention: the files together stay within max_bytes and keep; the oldest go
 * first. A file's row is marked first ("picture removed by retention", picture
 * NULL) and the file is removed at the next pass, a retention interval later,
 * once the writer has had the time to store the mark.
 *
 * Threads: one worker thread ("tarq-snapshot") encodes, syncs and removes;
 * take and hurry come from the audit writer, and are cheap. hurry() is for
 * good: from then on every request is tried once, at once. The destructor
 * hurries, finishes what is pending and joins.
 */
#ifndef TARQ_HOST_SNAPSHOT_H
#define TARQ_HOST_SNAPSHOT_H

#include <pthread.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/audit/auditlog.h"
#include "host/media/snapshot_jpeg.h"

namespace tarq::snapshot {

struct WorkerOptions {
	std::chrono::milliseconds retry_interval{1000};
	/* What an event may be older than its tries take before it is too late for a picture. */
	std::chrono::milliseconds late_slack{5000};
	/* A picture older than its event by more than this is not taken. */
	std::chrono::milliseconds max_age{2000};
	/*
	 * Free space left on the snapshots' filesystem: min_free_bytes when set,
	 * else min_free_percent of its size. None unless asked: the host passes
	 * [snapshots] min_free (5 % by default), so that a worker made elsewhere
	 * (tests, benchmarks) does not depend on how full the machine's disk is.
	 */
	std::uint64_t min_free_bytes = 0;
	double min_free_percent = 0;
	/* All snapshot files together at most (0: no bound), and for how long a file is kept (0: for ever). */
	std::uint64_t max_bytes = std::uint64_t{1} << 30;
	std::chrono::seconds keep{std::chrono::hours(24 * 30)};
	/* How often retention runs; a marked file goes at the next run. */
	std::chrono::milliseconds retention_interval{1000};
	/* Results at most per batch: their files synced at once, then their rows sent. */
	std::size_t batch = 32;
};

struct WorkerCounts {
	std::uint64_t tries = 0;
	std::uint64_t written = 0; /* results with a picture */
	std::uint64_t encoded = 0; /* JPEGs encoded (written less the shared ones) */
	std::uint64_t failed = 0;
	std::uint64_t removed = 0; /* files removed by retention */
	std::uint64_t syncs = 0;   /* batches synced */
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
	/* Waits until at least n files were removed by retention; false on timeout. */
	bool wait_for_removed(std::uint64_t n, std::chrono::milliseconds timeout) const;
	/* The bytes of the snapshot files that retention counts (each file once, whatever its links). */
	std::uint64_t kept_bytes() const;
	const std::string &dir() const { return dir_; }
	/* The worker thread's CPU time so far (the benchmarks' measure). */
	std::chrono::nanoseconds cpu_time() const;

private:
	struct Pending {
		auditlog::SnapshotRequest request;
		int tries_left;
		std::chrono::steady_clock::time_point next;
	};
	/* A file that retention knows, by (event id, position). */
	struct Kept {
		ino_t inode = 0;
		std::uint64_t bytes = 0;
		std::int64_t mtime = 0; /* seconds since the epoch */
	};
	using Name = std::pair<std::int64_t, int>;
	/* The picture last encoded from a camera's stream, whose file the next events link to. */
	struct Shared {
		const void *picture = nullptr;
		std::int64_t received_us = 0;
		std::string path;
	};

	void run();
	/* True when the request is resolved (result in the batch); false: try again later. */
	bool attempt(const Pending &p, bool last_try);
	/* Syncs the batch's files, then sends its results. */
	void send_batch();
	void resolve(const auditlog::SnapshotRequest &r, std::string picture, std::int64_t picture_us,
		std::string failure);
	/* Encodes or links the picture to path; "" or the failure. */
	std::string store(const std::string &device, int stream, const void *picture,
		std::int64_t received_us, const std::string &path);
	bool under_reserve() const;
	void index_file(const Name &name, const std::string &path);
	void unindex(const Name &name);
	void retention();

	const std::string dir_;
	const WorkerOptions options_;
	mutable std::mutex mutex_;
	std::condition_variable wake_;
	std::deque<Pending> pending_;
	bool hurry_ = false;
	bool stopping_ = false;
	WorkerCounts counts_;
	bool in_hand_ = false;                 /* a batch is being tried */
	mutable std::condition_variable idle_; /* also told of each try */
	std::uint64_t kept_bytes_ = 0;         /* a copy of bytes_ for kept_bytes() */

	/* The worker thread's: */
	std::set<std::string> said_not_decoding_;
	JpegEncoder encoder_;
	std::vector<auditlog::SnapshotResult> batch_;
	bool batch_has_files_ = false;
	std::map<std::string, Shared> shared_; /* by "<device>/<stream>" */
	std::map<Name, Kept> files_;
	std::map<ino_t, int> links_;
	std::uint64_t bytes_ = 0;
	std::vector<Name> doomed_; /* marked at the last retention run */
	std::chrono::steady_clock::time_point next_retention_{};
	bool said_reserve_ = false; /* the log said that the reserve is reached */

	std::thread thread_;
	pthread_t native_{}; /* thread_'s, for cpu_time */
};

} // namespace tarq::snapshot

#endif /* TARQ_HOST_SNAPSHOT_H */
