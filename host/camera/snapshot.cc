/*
 * The snapshot worker (host/camera/snapshot.h). run() is the worker thread: it
 * owns the JPEG encoder and tries each request when its time comes; take,
 * hurry and counts only touch the queue under the mutex.
 */
#include "host/camera/snapshot.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <pthread.h>

#include "host/camera/camera.h"
#include "host/camera/camera_metrics.h"
#include "host/media/snapshot_jpeg.h"
#include "tarq/frame.h"
#include "tarq/logger.h"

namespace tarq::snapshot {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t to_us(const timeval &tv)
{
	return static_cast<std::int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

std::int64_t now_us()
{
	return std::chrono::duration_cast<std::chrono::microseconds>(
		std::chrono::system_clock::now().time_since_epoch())
		.count();
}

/* Makes dir (0700) when missing and removes the temporary files that a killed host left. */
void prepare_dir(const std::string &dir)
{
	if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
		tarq_log_error("Snapshots: cannot make %s: %s\n", dir.c_str(), strerror(errno));
		return;
	}
	DIR *d = opendir(dir.c_str());
	if (!d) {
		return;
	}
	while (const dirent *e = readdir(d)) {
		const std::string name = e->d_name;
		if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) {
			unlinkat(dirfd(d), name.c_str(), 0);
		}
	}
	closedir(d);
}

} // namespace

Worker::Worker(std::string dir, WorkerOptions options) : dir_(std::move(dir)), options_(options)
{
	prepare_dir(dir_);
	thread_ = std::thread([this] { run(); });
}

Worker::~Worker()
{
	{
		std::lock_guard guard(mutex_);
		hurry_ = true;
		stopping_ = true;
	}
	wake_.notify_one();
	thread_.join();
}

void Worker::take(std::vector<auditlog::SnapshotRequest> requests)
{
	{
		std::lock_guard guard(mutex_);
		const auto now = Clock::now();
		for (auto &r : requests) {
			const int tries_left = r.retry > 0 ? r.retry : 0;
			pending_.push_back({std::move(r), tries_left, now});
		}
	}
	wake_.notify_one();
}

void Worker::hurry()
{
	{
		std::lock_guard guard(mutex_);
		hurry_ = true;
	}
	wake_.notify_one();
}

bool Worker::finish(std::chrono::milliseconds timeout)
{
	hurry();
	std::unique_lock lock(mutex_);
	return idle_.wait_for(lock, timeout, [&] { return pending_.empty() && !in_hand_; });
}

bool Worker::wait_for_tries(std::uint64_t n, std::chrono::milliseconds timeout) const
{
	std::unique_lock lock(mutex_);
	return idle_.wait_for(lock, timeout, [&] { return counts_.tries >= n; });
}

WorkerCounts Worker::counts() const
{
	std::lock_guard guard(mutex_);
	return counts_;
}

void Worker::run()
{
	pthread_setname_np(pthread_self(), "tarq-snapshot");
	std::unique_lock lock(mutex_);
	for (;;) {
		const auto now = Clock::now();
		/* The first request whose time has come, hurried or not. */
		auto due = pending_.end();
		auto earliest = Clock::time_point::max();
		for (auto it = pending_.begin(); it != pending_.end(); ++it) {
			if (hurry_ || it->next <= now) {
				due = it;
				break;
			}
			earliest = std::min(earliest, it->next);
		}
		if (due != pending_.end()) {
			Pending p = std::move(*due);
			pending_.erase(due);
			const bool last_try = hurry_ || p.tries_left == 0;
			in_hand_ = true;
			lock.unlock();
			const bool resolved = attempt(p, last_try);
			lock.lock();
			in_hand_ = false;
			counts_.tries++;
			idle_.notify_all();
			if (!resolved) {
				p.tries_left--;
				p.next = Clock::now() + options_.retry_interval;
				pending_.push_back(std::move(p));
			}
			continue;
		}
		if (pending_.empty()) {
			idle_.notify_all();
		}
		if (stopping_ && pending_.empty()) {
			return;
		}
		if (earliest == Clock::time_point::max()) {
			wake_.wait(lock);
		} else {
			wake_.wait_until(lock, earliest);
		}
	}
}

bool Worker::attempt(const Pending &p, bool last_try)
{
	const auditlog::SnapshotRequest &r = p.request;
	const std::optional<camera::View> cam = camera::find(r.device);
	if (!cam) {
		resolve(r, "", 0, "no such camera");
		return true;
	}
	if (camera::decodes_nothing(*cam)) {
		if (said_not_decoding_.insert(r.device).second) {
			tarq_log_warning(
				"Camera %s decodes none of its streams (policy NONE): it cannot give "
				"snapshots\n",
				r.device.c_str());
		}
		resolve(r, "", 0, "camera not decoding");
		return true;
	}
	/* An event older than all its tries could take gets no picture of a later moment. */
	const auto allowed = options_.retry_interval * (r.retry > 0 ? r.retry : 0) + options_.late_slack;
	const bool too_late = now_us() - to_us(r.created) >
		std::chrono::duration_cast<std::chrono::microseconds>(allowed).count();
	if (!too_late) {
		for (int stream : camera::video_streams(*cam)) {
			pipeline::LatestPicture latest = cam->sink->latest_picture(stream);
			if (!latest.frame) {
				continue;
			}
			const auto *picture = static_cast<const AVFrame *>(
				tarq_frame_get_data(latest.frame.get(), TARQ_FRAMEDATA_DECODED, nullptr));
			const std::string path = dir_ + "/" + std::to_string(r.event_id) + "-" +
				std::to_string(r.position) + ".jpg";
			std::string error;
			if (!encoder_.write(picture, path, &error)) {
				tarq_log_error("Snapshot of %s for event %lld: %s\n", r.device.c_str(),
					static_cast<long long>(r.event_id), error.c_str());
				resolve(r, "", 0, "cannot write the picture: " + error);
				return true;
			}
			resolve(r, path, latest.received_us, "");
			return true;
		}
	}
	if (!last_try && !too_late) {
		return false;
	}
	resolve(r, "", 0, "no picture in time");
	return true;
}

void Worker::resolve(const auditlog::SnapshotRequest &r, std::string picture, std::int64_t picture_us,
	std::string failure)
{
	{
		std::lock_guard guard(mutex_);
		(failure.empty() ? counts_.written : counts_.failed)++;
		camera::measure::snapshot(failure.empty());
	}
	auditlog::snapshot_taken(
		{r.event_id, r.position, std::move(picture), picture_us, std::move(failure)});
}

} // namespace tarq::snapshot
