/*
 * The snapshot worker (host/camera/snapshot.h). run() is the worker thread: it
 * owns the JPEG encoder and tries each request when its time comes; take,
 * hurry and counts only touch the queue under the mutex.
 */
#include "host/camera/snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>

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

// Wall clock, since it is compared with the creation time of events; the queue's own deadlines use
// the steady clock instead.
std::int64_t now_us()
{
	return std::chrono::duration_cast<std::chrono::microseconds>(
		std::chrono::system_clock::now().time_since_epoch())
		.count();
}

/* "<event id>-<position>.jpg" as its name, or false. */
bool parse_name(const std::string &file, std::pair<std::int64_t, int> *name)
{
	long long id = 0;
	int position = 0;
	int used = 0;
	// %n is not counted in the result and is stored only once ".jpg" has matched, so used stays 0
	// for another ending. "12-0.jpg" sets it to 8, the whole length, and passes; "12-0.jpg.bak"
	// also sets it to 8, but has 12 characters and is refused.
	if (std::sscanf(file.c_str(), "%lld-%d.jpg%n", &id, &position, &used) != 2 ||
		static_cast<std::size_t>(used) != file.size() || id <= 0 || position < 0) {
		return false;
	}
	*name = {id, position};
	return true;
}

std::string file_name(std::int64_t event_id, int position)
{
	return std::to_string(event_id) + "-" + std::to_string(position) + ".jpg";
}

std::string tenths(double seconds)
{
	char text[32];
	std::snprintf(text, sizeof text, "%.1f", seconds);
	return text;
}

} // namespace

Worker::Worker(std::string dir, WorkerOptions options) : dir_(std::move(dir)), options_(options)
{
	/* Makes dir (0700) when missing, removes what a killed host left half written, and counts the rest. */
	if (mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
		tarq_log_error("Snapshots: cannot make %s: %s\n", dir_.c_str(), strerror(errno));
	} else if (DIR *d = opendir(dir_.c_str())) {
		while (const dirent *e = readdir(d)) {
			const std::string name = e->d_name;
			Name parsed;
			if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) {
				unlinkat(dirfd(d), name.c_str(), 0);
			} else if (parse_name(name, &parsed)) {
				index_file(parsed, dir_ + "/" + name);
			}
		}
		closedir(d);
	}
	// bytes_ belongs to the worker thread; kept_bytes_ is its copy for other threads, guarded by
	// the mutex. No lock is needed yet, as the thread starts below, once the index is complete.
	kept_bytes_ = bytes_;
	thread_ = std::thread([this] { run(); });
	native_ = thread_.native_handle();
}

Worker::~Worker()
{
	{
		std::lock_guard guard(mutex_);
		// With hurry_ set every queued request is due at once and on its last try, so run()
		// empties the queue with a result for each and the join need not sit out retry intervals.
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
			// The first try is not counted: a retry of 2 gives three tries, one now and two more
			// at least retry_interval apart. A negative retry counts as none.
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
		// The loop never clears this, so requests taken later are also tried at once, and only
		// once.
		hurry_ = true;
	}
	wake_.notify_one();
}

bool Worker::finish(std::chrono::milliseconds timeout)
{
	hurry();
	std::unique_lock lock(mutex_);
	// in_hand_ covers the batch that has left pending_ but is still being worked on with the mutex
	// open; an empty queue alone would not mean done.
	return idle_.wait_for(lock, timeout, [&] { return pending_.empty() && !in_hand_; });
}

bool Worker::wait_for_tries(std::uint64_t n, std::chrono::milliseconds timeout) const
{
	std::unique_lock lock(mutex_);
	// Tries are added a batch at a time, after its results are handed on, so the count can jump
	// past n. Tries that end in a retry count too.
	return idle_.wait_for(lock, timeout, [&] { return counts_.tries >= n; });
}

WorkerCounts Worker::counts() const
{
	std::lock_guard guard(mutex_);
	return counts_;
}

bool Worker::wait_for_removed(std::uint64_t n, std::chrono::milliseconds timeout) const
{
	std::unique_lock lock(mutex_);
	return idle_.wait_for(lock, timeout, [&] { return counts_.removed >= n; });
}

std::uint64_t Worker::kept_bytes() const
{
	std::lock_guard guard(mutex_);
	return kept_bytes_;
}

std::chrono::nanoseconds Worker::cpu_time() const
{
	clockid_t clock{};
	timespec ts{};
	// Gives zero when the thread's clock cannot be read.
	if (pthread_getcpuclockid(native_, &clock) != 0 || clock_gettime(clock, &ts) != 0) {
		return {};
	}
	return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void Worker::run()
{
	pthread_setname_np(pthread_self(), "tarq-snapshot");
	std::vector<Pending> due;
	std::unique_lock lock(mutex_);
	for (;;) {
		auto now = Clock::now();
		if (now >= next_retention_) {
			// retention() works on files and locks the mutex itself at its end, so it must be
			// called without it.
			lock.unlock();
			retention();
			lock.lock();
			next_retention_ = Clock::now() + options_.retention_interval;
			idle_.notify_all();
			now = Clock::now();
		}
		/* The requests whose time has come, hurried or not, a batch at most. */
		auto earliest = next_retention_;
		for (auto it = pending_.begin(); it != pending_.end();) {
			// What exceeds the batch size stays queued and is picked up on the next turn, which
			// follows without a wait.
			if ((hurry_ || it->next <= now) && due.size() < options_.batch) {
				due.push_back(std::move(*it));
				it = pending_.erase(it);
			} else {
				earliest = std::min(earliest, it->next);
				++it;
			}
		}
		if (!due.empty()) {
			// Read under the mutex, so the whole batch is judged alike. If hurry() comes while the
			// batch is in work, requests that go back to the queue are taken up again at once.
			const bool hurried = hurry_;
			in_hand_ = true;
			lock.unlock();
			std::vector<bool> resolved;
			for (const Pending &p : due) {
				resolved.push_back(attempt(p, hurried || p.tries_left == 0));
			}
			send_batch();
			lock.lock();
			in_hand_ = false;
			counts_.tries += due.size();
			kept_bytes_ = bytes_;
			// The mutex is still held, so a waiter in finish() checks its condition only after the
			// unresolved requests below are back in pending_.
			idle_.notify_all();
			for (std::size_t i = 0; i < due.size(); ++i) {
				if (!resolved[i]) {
					due[i].tries_left--;
					due[i].next = Clock::now() + options_.retry_interval;
					pending_.push_back(std::move(due[i]));
				}
			}
			due.clear();
			// Requests may have come, or a stop been asked for, while the mutex was open and
			// nobody waited on wake_; going round again looks at them first.
			continue;
		}
		if (pending_.empty()) {
			idle_.notify_all();
		}
		// A stop takes effect only on an empty queue, so no request taken is left without a
		// result.
		if (stopping_ && pending_.empty()) {
			return;
		}
		// Sleeps until the next retry or the next retention, whichever is first. An early wake
		// does no harm, since the loop works out anew what is due.
		wake_.wait_until(lock, earliest);
	}
}

// True when a result was queued through resolve(); false asks run() to put the request back for
// another try. With last_try set it is never false.
bool Worker::attempt(const Pending &p, bool last_try)
{
	const auditlog::SnapshotRequest &r = p.request;
	const std::optional<camera::View> cam = camera::find(r.device);
	if (!cam) {
		resolve(r, "", 0, "no such camera");
		return true;
	}
	if (camera::decodes_nothing(*cam)) {
		// insert() reports whether the camera is new to the set, so the warning is logged once per
		// camera while each request still gets its failure.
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
	const std::int64_t created_us = to_us(r.created);
	// With a retry of 3, an interval of 2 s and a slack of 1 s, an event may be 3 * 2 + 1 = 7 s
	// old before it is given up.
	const auto allowed = options_.retry_interval * (r.retry > 0 ? r.retry : 0) + options_.late_slack;
	const bool too_late = now_us() - created_us >
		std::chrono::duration_cast<std::chrono::microseconds>(allowed).count();
	const std::int64_t max_age_us =
		std::chrono::duration_cast<std::chrono::microseconds>(options_.max_age).count();
	bool up = false;            /* a stream is open, or not yet tried */
	std::int64_t stale_us = -1; /* the age of the freshest picture too old to take */
	if (!too_late) {
		// The full stream comes first, and the first stream with a fresh enough picture settles
		// the request.
		for (int stream : camera::video_streams(*cam)) {
			/* Lost, ended or without video: its picture, if any, is not of now. */
			const pipeline::StreamState state = cam->sink->state(stream);
			if (state != pipeline::StreamState::open && state != pipeline::StreamState::opening) {
				continue;
			}
			up = true;
			pipeline::LatestPicture latest = cam->sink->latest_picture(stream);
			if (!latest.frame) {
				continue;
			}
			// Positive for a picture from before the event, negative for one that came after it,
			// which always passes when max_age is not negative. Only pictures from too long before
			// are refused.
			if (const std::int64_t age = created_us - latest.received_us; age > max_age_us) {
				stale_us = stale_us < 0 ? age : std::min(stale_us, age);
				continue;
			}
			const auto *picture = static_cast<const AVFrame *>(
				tarq_frame_get_data(latest.frame.get(), TARQ_FRAMEDATA_DECODED, nullptr));
			const std::string path = dir_ + "/" + file_name(r.event_id, r.position);
			std::string failure = store(r.device, stream, picture, latest.received_us, path);
			if (!failure.empty()) {
				// A failure to store is final: it is not tried again, nor is the other stream.
				resolve(r, "", 0, std::move(failure));
				return true;
			}
			index_file({r.event_id, r.position}, path);
			resolve(r, path, latest.received_us, "");
			return true;
		}
	}
	if (!last_try && !too_late) {
		return false;
	}
	// Tested first because the streams were not looked at in this case: up is still false and
	// would wrongly read as a lost camera.
	if (too_late) {
		resolve(r, "", 0, "no picture in time");
	} else if (!up) {
		resolve(r, "", 0, "camera lost");
	} else if (stale_us >= 0) {
		resolve(r, "", 0, "picture too old (" + tenths(static_cast<double>(stale_us) / 1e6) + " s)");
	} else {
		resolve(r, "", 0, "no picture in time");
	}
	return true;
}

// Returns "" on success, else the reason. The file is not yet synced on return; send_batch() does
// that before the result is handed on.
std::string Worker::store(const std::string &device, int stream, const void *picture,
	std::int64_t received_us, const std::string &path)
{
	Shared &shared = shared_[device + "/" + std::to_string(stream)];
	// The address alone would not do, since the memory of a released picture can be used again for
	// a later one; the arrival time tells them apart.
	if (shared.picture == picture && shared.received_us == received_us && !shared.path.empty()) {
		/* The same picture as the last event's: one more name for its file. */
		if (link(shared.path.c_str(), path.c_str()) == 0 ||
			(errno == EEXIST && unlink(path.c_str()) == 0 &&
				link(shared.path.c_str(), path.c_str()) == 0)) {
			// A new name changes the folder, so it needs the batch's sync as much as a new file
			// does.
			batch_has_files_ = true;
			return "";
		}
		/* Its file went (retention) or the filesystem has no links: encoded anew. */
	}
	// Checked after the attempt to link, because another name for an existing file needs no room
	// for a picture.
	if (under_reserve()) {
		if (!said_reserve_) {
			said_reserve_ = true;
			tarq_log_warning(
				"Snapshots: the free space of %s is under the reserve: no snapshot is "
				"written until there is room\n",
				dir_.c_str());
		}
		return "no room: free space under the reserve";
	}
	if (said_reserve_) {
		said_reserve_ = false;
		tarq_log_notice("Snapshots: %s has room again\n", dir_.c_str());
	}
	std::string error;
	if (!encoder_.write(static_cast<const AVFrame *>(picture), path, &error, Sync::later)) {
		tarq_log_error("Snapshot of %s: %s\n", device.c_str(), error.c_str());
		shared = {};
		return "cannot write the picture: " + error;
	}
	batch_has_files_ = true;
	shared = {picture, received_us, path};
	{
		std::lock_guard guard(mutex_);
		counts_.encoded++;
	}
	return "";
}

bool Worker::under_reserve() const
{
	struct statvfs fs {};
	if (statvfs(dir_.c_str(), &fs) != 0) {
		return false; /* the write will say what is wrong */
	}
	const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
	// A fixed number of bytes wins over the percentage. Without it, 1,000,000 blocks of 4096 bytes
	// at 5 percent give a reserve of 204,800,000 bytes.
	const std::uint64_t reserve = options_.min_free_bytes > 0
		? options_.min_free_bytes
		: static_cast<std::uint64_t>(static_cast<double>(fs.f_blocks) *
			  static_cast<double>(fs.f_frsize) * options_.min_free_percent / 100.0);
	/* The next JPEG is about as large as the last. */
	return free < reserve + encoder_.last_size();
}

void Worker::send_batch()
{
	if (batch_has_files_) {
		/* One sync for the batch's files and their folder, before any row names them. */
		const int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		const bool synced = fd >= 0 && syncfs(fd) == 0;
		// Saved at once, since close() may change errno before it is reported.
		const int sync_errno = errno;
		if (fd >= 0) {
			close(fd);
		}
		if (!synced) {
			tarq_log_error("Snapshots: cannot sync %s: %s\n", dir_.c_str(), strerror(sync_errno));
			for (auditlog::SnapshotResult &r : batch_) {
				if (!r.picture.empty()) {
					// After a failed sync the batch's pictures are withdrawn and their results
					// turned into failures, so that no row names a file that may not survive a
					// crash.
					unindex({r.event_id, r.position});
					unlink(r.picture.c_str());
					r.picture.clear();
					r.picture_us = 0;
					r.failure = std::string("cannot store the picture: ") +
						strerror(sync_errno);
				}
			}
			// The paths remembered here may be among those just removed, and a later event must
			// not link to them.
			shared_.clear();
		}
		batch_has_files_ = false;
		std::lock_guard guard(mutex_);
		counts_.syncs++;
	}
	std::uint64_t written = 0;
	for (auditlog::SnapshotResult &r : batch_) {
		// Counted and measured before the result is moved from, which may leave its picture path
		// empty.
		written += r.picture.empty() ? 0 : 1;
		camera::measure::snapshot(!r.picture.empty());
		auditlog::snapshot_taken(std::move(r));
	}
	{
		std::lock_guard guard(mutex_);
		counts_.written += written;
		counts_.failed += batch_.size() - written;
	}
	batch_.clear();
}

void Worker::resolve(const auditlog::SnapshotRequest &r, std::string picture, std::int64_t picture_us,
	std::string failure)
{
	// Only queued here; it goes out with send_batch(), after the sync. An empty picture path marks
	// a failure.
	batch_.push_back({r.event_id, r.position, std::move(picture), picture_us, std::move(failure)});
}

void Worker::index_file(const Name &name, const std::string &path)
{
	struct stat st {};
	if (stat(path.c_str(), &st) != 0) {
		return;
	}
	// A name indexed before is taken out first, or its old file would stay in the total.
	unindex(name);
	files_[name] = {st.st_ino, static_cast<std::uint64_t>(st.st_size),
		static_cast<std::int64_t>(st.st_mtime)};
	// Size is counted per inode, not per name: two events sharing one picture of 300,000 bytes add
	// 300,000, not 600,000.
	if (links_[st.st_ino]++ == 0) {
		bytes_ += static_cast<std::uint64_t>(st.st_size);
	}
}

void Worker::unindex(const Name &name)
{
	auto it = files_.find(name);
	if (it == files_.end()) {
		return;
	}
	if (auto l = links_.find(it->second.inode); l != links_.end() && --l->second == 0) {
		// Limited to what is left, since the unsigned total would otherwise wrap round below zero.
		bytes_ -= std::min(bytes_, it->second.bytes);
		links_.erase(l);
	}
	files_.erase(it);
}

void Worker::retention()
{
	/* The files marked at the last run go now: their rows say so already. */
	std::uint64_t removed = 0;
	for (const Name &name : doomed_) {
		// A file that is already gone counts as removed.
		if (unlink((dir_ + "/" + file_name(name.first, name.second)).c_str()) == 0 ||
			errno == ENOENT) {
			removed++;
		}
		unindex(name);
	}
	doomed_.clear();
	if (!auditlog::running()) {
		/* No writer to store a mark: nothing is marked. */
	} else {
		// Without a keep time the cutoff is the lowest value, so no file is too old. Otherwise, at
		// second 1,000,000 with 86,400 to keep, the cutoff is 913,600 and a file from 913,599
		// goes.
		const std::int64_t cutoff = options_.keep.count() > 0
			? now_us() / 1000000 - static_cast<std::int64_t>(options_.keep.count())
			: std::numeric_limits<std::int64_t>::min();
		// A running copy: the marked files stay on disk and in bytes_ until the next run. With a
		// limit of 1000 and three files of 400, the first is marked, the copy falls from 1200 to
		// 800, and the other two stay.
		std::uint64_t bytes = bytes_;
		std::map<ino_t, int> going;
		/* The oldest names first; a file past keep goes whatever its place (a clock set back, ids anew). */
		for (const auto &[name, kept] : files_) {
			const bool over = options_.max_bytes > 0 && bytes > options_.max_bytes;
			if (!over && kept.mtime >= cutoff) {
				continue;
			}
			doomed_.push_back(name);
			/* Its bytes go with the last of its names. */
			if (++going[kept.inode] == links_[kept.inode]) {
				bytes -= std::min(bytes, kept.bytes);
			}
			auditlog::snapshot_taken(
				{name.first, name.second, "", 0, "picture removed by retention", true});
		}
		for (const Name &name : doomed_) {
			for (auto &[key, shared] : shared_) {
				// Forgotten, so that the next event with this picture has it encoded anew instead
				// of linking to a name about to be removed.
				if (shared.path == dir_ + "/" + file_name(name.first, name.second)) {
					shared = {};
				}
			}
		}
	}
	std::lock_guard guard(mutex_);
	counts_.removed += removed;
	kept_bytes_ = bytes_;
}

} // namespace tarq::snapshot
