/*
 * The audit log's writer (see host/audit/auditlog_writer.h).
 *
 * A push appends the entry to a queue, so it never waits on disk; the writer
 * thread ("tarq-audit") swaps the queue out, stores what it took in
 * transactions of at most kMaxTransaction events and drops the references.
 * A second's updates of every device arrive at once, and a mutex taken by
 * each push then costs the device threads more in futex waits and wake-ups
 * than the rest of the push: so while the log runs and does not spill, a push
 * that fits under half the limit goes through a gate (a count of the pushes
 * inside it) onto a lock-free inbox; the writer, a flush and every push that
 * takes the mutex move the inbox into the queue first, so push order holds.
 * Whatever changes where pushes go closes the gate and waits for the pushes
 * inside it first.
 *
 * The queue is bounded by bytes: once it holds half of its limit
 * (the database refusing writes, say), the log spills: the queue and every
 * push after it go to a spill thread ("tarq-audit-spil") that appends them to
 * the spill file, and the writer stores the file's records, oldest first,
 * until it has caught up; then the file goes and pushes are queued again. So
 * entries are stored in push order, and a push waits on the disk neither way.
 * What is held in memory (the queue, the batch in hand, what waits for the
 * spill thread) stays under the limit; a push past it is counted as lost, and
 * the log gives the count.
 *
 * A stop ends by its deadline (its timeout, or one its caller shares with the
 * rest of a shutdown): the writer stores until then, and what is left goes to
 * the spill file, which the next start stores first.
 *
 * Snapshots: once a batch is stored, its events' snapshot requests, with
 * their ids, go to the options' SnapshotTaker; the results it sends back are
 * stored by the writer too, so a row names a picture only once the file is
 * whole. A stop hurries the taker and waits (within the deadline) for every
 * request to come back before the writer ends.
 * start, stop and flush may be called from any thread.
 */
#include "host/audit/auditlog_writer.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "host/audit/auditlog.h"
#include "host/audit/auditlog_metrics.h"
#include "host/audit/auditlog_spill.h"
#include "host/audit/auditlog_store.h"
#include "host/core/metrics.h"
#include "tarq/logger.h"
#include "tarq/obj2.h"

namespace tarq::auditlog {
namespace {

using Clock = std::chrono::steady_clock;
using Batch = std::vector<tarq_auditentry *>;

std::size_t bytes_of(std::span<tarq_auditentry *const> entries)
{
	std::size_t n = 0;
	for (const tarq_auditentry *e : entries) {
		n += e->footprint();
	}
	return n;
}

void release(std::span<tarq_auditentry *const> entries, const char *tag)
{
	for (tarq_auditentry *e : entries) {
		__ao2_ref(e, -1, tag, TARQ_LOG_POS);
	}
}

unsigned long long ull(std::uint64_t n)
{
	return static_cast<unsigned long long>(n);
}

class Log {
public:
	bool start(const std::string &path, const Options &options, std::string *error);
	void stop();
	void stop(Clock::time_point deadline);
	bool flush(std::chrono::milliseconds timeout);
	bool wait_held_at_most(std::size_t bytes, std::chrono::milliseconds timeout);
	bool running();
	using Queued = writer::Queued;
	Queued enqueue(tarq_auditentry *e);
	void note_not_running(const tarq_auditentry *e);
	std::string last_path();

private:
	void run();
	void run_spill();
	void store_queued(Batch &batch);
	bool drain_spill();
	bool store_with_retry(std::span<tarq_auditentry *const> batch);
	bool give_up_locked() const;
	void dispatch_snapshots(std::span<tarq_auditentry *const> stored);
	void apply_snapshot_results(std::unique_lock<std::mutex> &lock);

public:
	void snapshot_taken(SnapshotResult result);

private:
	std::uint64_t waiting_locked() const;
	/* A push through the gate; false when it is closed or the push does not fit under half the limit. */
	bool push_lock_free(tarq_auditentry *e, std::size_t size);
	/* Moves the inbox into the queue, in push order. */
	void take_inbox_locked();
	void open_gate_locked();
	/* Closes the gate, waits for the pushes inside it, and takes the inbox. */
	void close_gate_locked();
	/* Turns spilling on; what it says is logged by the caller, unlocked. */
	void begin_spill_locked();
	void end_spill(std::unique_lock<std::mutex> &lock);
	/* After the disk refused the spill file: how many were lost meanwhile, said unlocked. */
	std::uint64_t end_refusal_locked();
	void say_refusal_ended(std::uint64_t lost);

	/* Since the disk refused the spill file: spills begin and end quietly meanwhile. */
	bool refusing_locked() const { return refused_ > 0; }

	/*
	 * Where pushes go, and who holds what meanwhile:
	 *   off           pushes are queued; the writer stores the queue
	 *   handing_over  pushes go to pending_; the writer holds a batch older
	 *                 than pending_ and is to give it up to the spill
	 *   on            pushes go to pending_, which the spill thread may
	 *                 append; the writer stores the file's records
	 *   writing       on, with the spill thread appending a group it took
	 */
	enum class Spill : std::uint8_t {
		off,
		handing_over,
		on,
		writing,
	};
	/* The lifecycle of a run. */
	enum class Run : std::uint8_t {
		stopped,  /* pushes are refused */
		running,  /* pushes are taken */
		stopping, /* pushes are refused; the writer stores until deadline_ */
	};
	/* What the writer thread does. */
	enum class Writer : std::uint8_t {
		busy,
		idle,   /* waits on wake_ for work: a push wakes it */
		exited, /* its loop ended; the spill thread ends once pending_ is written */
	};

	/* State below is the writer thread's alone. */
	/* The database refused the last write, since then a warning is due at next_warning_. */
	bool db_failing_ = false;
	Clock::time_point next_warning_{};

	/* State below is protected by control_mu_, which serialises start and stop. */
	std::mutex control_mu_;
	std::thread writer_;
	std::thread spiller_;
	std::unique_ptr<Store> store_; /* used by the writer thread while it runs */
	/* Appended by the spill thread, read and marked by the writer, each under the file's own mutex. */
	std::unique_ptr<SpillFile> spill_;

	/* State below is protected by mu_. */
	mutable std::mutex mu_;
	std::condition_variable wake_;       /* the writer waits here */
	std::condition_variable spill_wake_; /* the spill thread waits here */
	std::condition_variable stored_;     /* flush waits here */
	Options options_;
	Run run_ = Run::stopped;
	Clock::time_point deadline_{}; /* of the stop, once stopping */
	Writer writer_state_ = Writer::exited;
	Spill spill_state_ = Spill::off;
	Batch queue_;
	Batch pending_; /* for the spill thread, in push order */
	/* Queue, inbox, batches in hand and pending; pushes through the gate add to it unlocked. */
	std::atomic<std::size_t> held_bytes_{0};
	std::size_t in_hand_ = 0;        /* queued entries the writer holds */
	std::uint64_t file_records_ = 0; /* in the spill file, not yet stored */
	std::uint64_t old_records_ = 0;  /* of those, left by an earlier run */
	std::uint64_t pushed_ = 0;
	std::uint64_t done_ = 0;       /* stored, or lost */
	std::uint64_t spilled_ = 0;    /* since spilling began */
	std::uint64_t spill_lost_ = 0; /* since spilling began, past the limit */
	/*
	 * Lost since the disk refused the spill file, until an entry is stored
	 * or spilled again: said once at the end.
	 */
	std::uint64_t refused_ = 0;
	std::uint64_t lost_ = 0;              /* since start */
	std::vector<SnapshotResult> results_; /* for the writer to store */
	std::uint64_t snapshots_out_ = 0;     /* handed to the taker, not yet stored back */
	bool hurried_ = false;                /* the taker was told to hurry for the stop */
	std::string last_path_;

	/*
	 * State below is atomic: the gate and inbox of pushes that take no lock.
	 * gate_ holds kGateClosed while pushes must take mu_ (the log stopped,
	 * stopping or spilling), and the count of pushes inside it; inbox_ is
	 * the newest entry pushed through it, linked to older ones by inbox_next.
	 * gate_limit_ is written under mu_ while the gate is closed.
	 */
	static constexpr std::uint64_t kGateClosed = std::uint64_t{1} << 63;
	std::atomic<std::uint64_t> gate_{kGateClosed};
	std::atomic<tarq_auditentry *> inbox_{nullptr};
	std::atomic<std::size_t> gate_limit_{0};
	/* The writer waits for work: the first push through the gate to see it wakes it. */
	std::atomic<bool> writer_asleep_{false};

	/* State below is atomic: pushes while the log is not running. */
	std::atomic<bool> warned_not_running_{false};
	std::atomic<std::uint64_t> lost_while_stopped_{0};
};

Log &the_log()
{
	/* Never destroyed: a push or an exit handler may come after static destructors. */
	static Log *log = new Log;
	return *log;
}

bool Log::start(const std::string &path, const Options &options, std::string *error)
{
	std::string ignored;
	if (!error) {
		error = &ignored;
	}
	std::lock_guard control(control_mu_);
	if (writer_.joinable()) {
		*error = "the audit log is running already, on '" + store_->path() + "'";
		return false;
	}
	Store::Limits limits;
	limits.pause_or_give_up = [this](std::chrono::milliseconds step) {
		std::unique_lock lock(mu_);
		return wake_.wait_for(lock, step, [&] { return give_up_locked(); });
	};
	limits.busy_timeout = options.busy_timeout;
	limits.max_pages = options.max_pages;
	auto store = Store::open(path, std::move(limits), error);
	if (!store) {
		return false;
	}
	auto spill = std::make_unique<SpillFile>(spill_path(path));
	if (!spill->open_existing(error)) {
		return false;
	}
	const std::uint64_t kept = spill->unstored();
	if (kept == 0) {
		spill->remove_if_stored();
	}
	store_ = std::move(store);
	spill_ = std::move(spill);
	{
		std::lock_guard lock(mu_);
		options_ = options;
		db_failing_ = false;
		run_ = Run::running;
		writer_state_ = Writer::busy;
		file_records_ = old_records_ = kept;
		/* The kept entries are stored before anything new. */
		spill_state_ = kept > 0 ? Spill::on : Spill::off;
		spilled_ = spill_lost_ = lost_ = refused_ = 0;
		results_.clear();
		snapshots_out_ = 0;
		hurried_ = false;
		last_path_ = path;
		if (spill_state_ == Spill::off) {
			open_gate_locked();
		}
	}
	/* The writer's state, read under its mutex at each rendering; the log is never destroyed. */
	measure::announce();
	metrics::gauge_callback("tarq_audit_queue_bytes",
		"Bytes of audit entries held in memory (queued, in hand, on their way to the spill file)", {},
		[this](double *v) {
			std::lock_guard lock(mu_);
			*v = static_cast<double>(held_bytes_);
			return true;
		});
	metrics::gauge_callback("tarq_audit_spilling", "1 while new audit entries go to the spill file", {},
		[this](double *v) {
			std::lock_guard lock(mu_);
			*v = spill_state_ == Spill::off ? 0 : 1;
			return true;
		});
	metrics::gauge_callback("tarq_audit_spill_entries", "Audit entries in the spill file, not yet stored",
		{}, [this](double *v) {
			std::lock_guard lock(mu_);
			*v = static_cast<double>(file_records_);
			return true;
		});
	try {
		spiller_ = std::thread([this] { run_spill(); });
		writer_ = std::thread([this] { run(); });
		/* Named here, so that they have their names from the start. */
		pthread_setname_np(spiller_.native_handle(), "tarq-audit-spil");
		pthread_setname_np(writer_.native_handle(), "tarq-audit");
	} catch (const std::system_error &e) {
		{
			std::lock_guard lock(mu_);
			close_gate_locked();
			run_ = Run::stopped;
			writer_state_ = Writer::exited;
		}
		spill_wake_.notify_all();
		if (spiller_.joinable()) {
			spiller_.join();
		}
		store_.reset();
		spill_.reset();
		*error = std::string("cannot start the audit log writer: ") + e.what();
		return false;
	}
	if (kept > 0) {
		tarq_log_notice("%llu audit entries that an earlier run kept in '%s' are stored before new "
				"ones\n",
			ull(kept), spill_->path().c_str());
	}
	warned_not_running_.store(false, std::memory_order_relaxed);
	if (const std::uint64_t lost = lost_while_stopped_.exchange(0); lost > 0) {
		tarq_log_warning("%llu audit entries were pushed while the audit log was not running and "
				 "are not stored\n",
			ull(lost));
	}
	static std::once_flag at_exit_once;
	std::call_once(at_exit_once, [] { std::atexit([] { the_log().stop(); }); });
	return true;
}

void Log::stop()
{
	std::chrono::milliseconds timeout;
	{
		std::lock_guard lock(mu_);
		timeout = options_.stop_timeout;
	}
	stop(Clock::now() + timeout);
}

void Log::stop(Clock::time_point deadline)
{
	std::lock_guard control(control_mu_);
	if (!writer_.joinable()) {
		return;
	}
	{
		std::lock_guard lock(mu_);
		close_gate_locked();
		run_ = Run::stopping;
		deadline_ = deadline;
	}
	wake_.notify_all();
	spill_wake_.notify_all();
	writer_.join();
	spiller_.join();
	store_.reset();
	std::uint64_t kept = 0, lost = 0;
	{
		std::lock_guard lock(mu_);
		kept = file_records_;
		lost = lost_;
		/* Kept for the next start: nothing is left for a flush to wait on. */
		run_ = Run::stopped;
		done_ = pushed_;
		old_records_ = 0;
	}
	stored_.notify_all();
	if (kept > 0) {
		tarq_log_warning(
			"%llu audit entries were not stored before the stop; '%s' keeps them for the "
			"next start\n",
			ull(kept), spill_->path().c_str());
	} else {
		spill_->remove_if_stored();
	}
	if (lost > 0) {
		tarq_log_error("Lost %llu audit entries in this run: see the messages about '%s'\n",
			ull(lost), spill_->path().c_str());
	}
	spill_.reset();
}

bool Log::running()
{
	std::lock_guard lock(mu_);
	return run_ == Run::running;
}

std::string Log::last_path()
{
	std::lock_guard lock(mu_);
	return last_path_;
}

bool Log::push_lock_free(tarq_auditentry *e, std::size_t size)
{
	if (gate_.fetch_add(1) & kGateClosed) {
		gate_.fetch_sub(1);
		return false;
	}
	const bool fits = held_bytes_.fetch_add(size) + size <= gate_limit_.load(std::memory_order_relaxed);
	if (fits) {
		__ao2_ref(e, +1, kQueueTag, TARQ_LOG_POS);
		e->inbox_next = inbox_.load(std::memory_order_relaxed);
		while (!inbox_.compare_exchange_weak(e->inbox_next, e)) {
		}
	} else {
		held_bytes_.fetch_sub(size);
	}
	gate_.fetch_sub(1);
	/* After the entry is in: a writer that went to sleep before it sees the flag's change. */
	if (fits && writer_asleep_.load() && writer_asleep_.exchange(false)) {
		{
			std::lock_guard lock(mu_);
			writer_state_ = Writer::busy;
		}
		wake_.notify_one();
	}
	return fits;
}

void Log::take_inbox_locked()
{
	tarq_auditentry *newest = inbox_.exchange(nullptr);
	if (!newest) {
		return;
	}
	tarq_auditentry *oldest = nullptr;
	std::size_t n = 0;
	while (newest) {
		tarq_auditentry *older = newest->inbox_next;
		newest->inbox_next = oldest;
		oldest = newest;
		newest = older;
		++n;
	}
	pushed_ += n;
	try {
		queue_.reserve(queue_.size() + n);
	} catch (const std::bad_alloc &) {
		/* Counted as lost: the stop's count of the run's losses takes them in. */
		std::size_t bytes = 0;
		for (tarq_auditentry *e = oldest; e;) {
			tarq_auditentry *next = e->inbox_next;
			bytes += e->footprint();
			__ao2_ref(e, -1, kQueueTag, TARQ_LOG_POS);
			e = next;
		}
		held_bytes_ -= bytes;
		done_ += n;
		lost_ += n;
		measure::lost(measure::Lost::queue_full, n);
		return;
	}
	for (tarq_auditentry *e = oldest; e;) {
		tarq_auditentry *next = e->inbox_next;
		e->inbox_next = nullptr;
		queue_.push_back(e);
		e = next;
	}
}

void Log::open_gate_locked()
{
	gate_limit_.store(options_.queue_limit / 2, std::memory_order_relaxed);
	gate_.fetch_and(~kGateClosed);
}

void Log::close_gate_locked()
{
	gate_.fetch_or(kGateClosed);
	/* A push inside takes no lock and is a few instructions from its end. */
	while (gate_.load() != kGateClosed) {
		std::this_thread::yield();
	}
	take_inbox_locked();
}

Log::Queued Log::enqueue(tarq_auditentry *e)
{
	const std::size_t size = e->footprint();
	if (push_lock_free(e, size)) {
		return Queued::yes;
	}
	std::unique_lock lock(mu_);
	if (run_ != Run::running) {
		return Queued::not_running;
	}
	try {
		/* Pushes through the gate before this one go first. */
		take_inbox_locked();
		if (spill_state_ == Spill::off && held_bytes_ + size <= options_.queue_limit / 2) {
			queue_.push_back(e);
			__ao2_ref(e, +1, kQueueTag, TARQ_LOG_POS);
			held_bytes_ += size;
			++pushed_;
			/* Only the first push after the writer fell asleep pays for a wake-up. */
			const bool wake = writer_state_ == Writer::idle;
			if (wake) {
				writer_state_ = Writer::busy;
			}
			lock.unlock();
			if (wake) {
				wake_.notify_one();
			}
			return Queued::yes;
		}
		const bool began = spill_state_ == Spill::off;
		if (began) {
			pending_.reserve(queue_.size() + 1);
			begin_spill_locked();
		}
		const std::size_t queued = pending_.size() + in_hand_, held = held_bytes_;
		const bool lost = held_bytes_ + size > options_.queue_limit;
		const bool first_lost = lost && spill_lost_ == 0;
		++pushed_;
		if (lost) {
			++done_;
			++lost_;
			measure::lost(measure::Lost::queue_full);
			++spill_lost_;
		} else {
			pending_.push_back(e);
			__ao2_ref(e, +1, kQueueTag, TARQ_LOG_POS);
			held_bytes_ += size;
			++spilled_;
		}
		const bool wake = spill_state_ == Spill::on;
		const std::string path = began || first_lost ? spill_->path() : std::string();
		const bool quiet = refusing_locked();
		lock.unlock();
		if (began && !quiet) {
			tarq_log_warning(
				"The audit log holds %zu entries (%zu bytes, half its queue's limit) "
				"that wait for the database: they and the entries after them go to '%s' "
				"until the database takes them\n",
				queued, held, path.c_str());
		}
		if (first_lost) {
			tarq_log_error("The audit log holds %zu bytes of entries that wait for '%s', its "
				       "limit: the entry about '%s' and any more until the file catches up "
				       "are lost (counted)\n",
				held, path.c_str(), e->c_str(e->objid));
		}
		if (wake) {
			spill_wake_.notify_one();
		}
		if (began) {
			wake_.notify_one();
		}
		return lost ? Queued::lost : Queued::yes;
	} catch (const std::bad_alloc &) {
		if (lock.owns_lock()) {
			lock.unlock();
		}
		tarq_log_error("tarq_auditlog_push: no memory to queue the entry about '%s'\n",
			e->c_str(e->objid));
		return Queued::no_memory;
	}
}

void Log::begin_spill_locked()
{
	close_gate_locked();
	spilled_ = queue_.size();
	spill_lost_ = 0;
	pending_.insert(pending_.end(), queue_.begin(), queue_.end());
	queue_.clear();
	/* A batch the writer holds is older than the queue: it goes first. */
	spill_state_ = in_hand_ == 0 ? Spill::on : Spill::handing_over;
}

void Log::note_not_running(const tarq_auditentry *e)
{
	lost_while_stopped_.fetch_add(1, std::memory_order_relaxed);
	measure::lost(measure::Lost::not_running);
	if (!warned_not_running_.exchange(true, std::memory_order_relaxed)) {
		tarq_log_error("The audit log is not running: the entry about '%s' (context '%s') and "
			       "those pushed after it until the log starts are not stored\n",
			e->c_str(e->objid), e->c_str(e->context));
	}
}

bool Log::flush(std::chrono::milliseconds timeout)
{
	std::unique_lock lock(mu_);
	take_inbox_locked();
	const std::uint64_t target = pushed_;
	/* What an earlier run kept in the spill file was pushed before this call too. */
	return stored_.wait_for(lock, timeout, [&] { return done_ >= target && old_records_ == 0; });
}

bool Log::wait_held_at_most(std::size_t bytes, std::chrono::milliseconds timeout)
{
	std::unique_lock lock(mu_);
	return stored_.wait_for(lock, timeout, [&] { return held_bytes_ <= bytes; });
}

bool Log::give_up_locked() const
{
	return spill_state_ == Spill::handing_over || (run_ == Run::stopping && Clock::now() >= deadline_);
}

std::uint64_t Log::waiting_locked() const
{
	return queue_.size() + in_hand_ + pending_.size() + file_records_;
}

void Log::run()
{
	Batch batch;
	std::unique_lock lock(mu_);
	for (;;) {
		if (!results_.empty()) {
			apply_snapshot_results(lock);
			continue;
		}
		take_inbox_locked();
		if (!queue_.empty()) {
			batch.swap(queue_);
			in_hand_ = batch.size();
			lock.unlock();
			store_queued(batch);
			batch.clear();
			lock.lock();
			continue;
		}
		const bool spilling = spill_state_ == Spill::on || spill_state_ == Spill::writing;
		const bool stopping = run_ == Run::stopping;
		if (spilling && file_records_ > 0) {
			lock.unlock();
			const bool drained = drain_spill();
			lock.lock();
			if (!drained && stopping) {
				break; /* the deadline passed: the file keeps the rest */
			}
			if (!drained && !stopping) {
				wake_.wait_for(lock,
					std::chrono::seconds(5)); /* a damaged record: try later */
			}
			continue;
		}
		if (spill_state_ == Spill::on && pending_.empty()) {
			end_spill(lock);
			continue;
		}
		if (stopping && snapshots_out_ > 0 && options_.snapshots && Clock::now() < deadline_) {
			if (!hurried_) {
				hurried_ = true;
				lock.unlock();
				options_.snapshots->hurry();
				lock.lock();
			} else {
				wake_.wait_until(lock, deadline_);
			}
			continue;
		}
		if (stopping) {
			if (spill_state_ == Spill::off || Clock::now() >= deadline_) {
				break;
			}
			wake_.wait_until(lock, deadline_); /* the spill thread is writing */
			continue;
		}
		writer_state_ = Writer::idle;
		writer_asleep_.store(true);
		/* A push through the gate after the last take either shows here or sees the flag. */
		if (!inbox_.load()) {
			wake_.wait(lock);
		}
		writer_asleep_.store(false, std::memory_order_relaxed);
		writer_state_ = Writer::busy;
	}
	writer_state_ = Writer::exited;
	lock.unlock();
	spill_wake_.notify_all();
}

/*
 * Stores a batch taken from the queue in parts; hands what is left over to
 * the spill when spilling began meanwhile or the stop's deadline passed.
 */
void Log::store_queued(Batch &batch)
{
	for (std::size_t first = 0; first < batch.size();) {
		const std::span<tarq_auditentry *const> part(batch.data() + first,
			std::min(kMaxTransaction, batch.size() - first));
		const bool stored = store_with_retry(part);
		if (stored) {
			dispatch_snapshots(part);
			const std::size_t bytes = bytes_of(part);
			release(part, kQueueTag);
			first += part.size();
			std::uint64_t refused = 0;
			{
				std::lock_guard lock(mu_);
				held_bytes_ -= bytes;
				in_hand_ -= part.size();
				done_ += part.size();
				refused = end_refusal_locked();
			}
			say_refusal_ended(refused);
		}
		stored_.notify_all();
		std::unique_lock lock(mu_);
		if (first < batch.size() && (!stored || spill_state_ != Spill::off)) {
			const bool began = spill_state_ == Spill::off;
			if (began) {
				begin_spill_locked();
			}
			pending_.insert(pending_.begin(), batch.begin() + static_cast<std::ptrdiff_t>(first),
				batch.end());
			spilled_ += batch.size() - first;
			in_hand_ = 0;
			if (spill_state_ == Spill::handing_over) {
				spill_state_ = Spill::on;
			}
			lock.unlock();
			if (began) {
				tarq_log_warning("The audit log could not store %zu entries before its stop "
						 "timeout: they go to '%s'\n",
					batch.size() - first, spill_->path().c_str());
			}
			spill_wake_.notify_one();
			return;
		}
	}
	/* Stored whole: what spilled meanwhile may go to the file now. */
	std::unique_lock lock(mu_);
	const bool wake = spill_state_ == Spill::handing_over;
	in_hand_ = 0;
	if (wake) {
		spill_state_ = Spill::on;
	}
	lock.unlock();
	if (wake) {
		spill_wake_.notify_one();
	}
}

/*
 * Stores the spill file's oldest records; false when it could not (the
 * stop's deadline passed, or a record cannot be read back).
 */
bool Log::drain_spill()
{
	Batch entries;
	std::uint64_t end = 0;
	std::string error;
	std::size_t max_bytes;
	{
		std::lock_guard lock(mu_);
		max_bytes = std::max<std::size_t>(options_.queue_limit / 8, 1);
	}
	const bool whole = spill_->read(kMaxTransaction, max_bytes, &entries, &end, &error);
	if (!whole) {
		tarq_log_error("Cannot store the rest of '%s': %s\n", spill_->path().c_str(), error.c_str());
	}
	if (entries.empty()) {
		return false;
	}
	const std::size_t bytes = bytes_of(entries);
	{
		std::lock_guard lock(mu_);
		held_bytes_ += bytes;
	}
	const bool stored = store_with_retry(entries);
	if (stored && !spill_->mark_stored(end, entries.size(), &error)) {
		tarq_log_error("%s: the next start may store %zu audit entries twice\n", error.c_str(),
			entries.size());
	}
	if (stored) {
		dispatch_snapshots(entries);
	}
	release(entries, kEntryTag);
	std::uint64_t refused = 0;
	{
		std::lock_guard lock(mu_);
		held_bytes_ -= bytes;
		if (stored) {
			const std::uint64_t old = std::min<std::uint64_t>(old_records_, entries.size());
			old_records_ -= old;
			file_records_ -= entries.size();
			done_ += entries.size() - old;
			refused = end_refusal_locked();
		}
	}
	say_refusal_ended(refused);
	stored_.notify_all();
	return stored && whole;
}

std::uint64_t Log::end_refusal_locked()
{
	return std::exchange(refused_, 0);
}

void Log::say_refusal_ended(std::uint64_t lost)
{
	if (lost > 0) {
		tarq_log_error("Lost %llu audit entries while the disk refused '%s'; entries are kept "
			       "again\n",
			ull(lost), spill_->path().c_str());
	}
}

void Log::end_spill(std::unique_lock<std::mutex> &lock)
{
	spill_state_ = Spill::off;
	if (run_ == Run::running) {
		open_gate_locked();
	}
	const std::uint64_t spilled = spilled_, lost = spill_lost_;
	const bool quiet = refusing_locked();
	lock.unlock();
	/* A spill that began again meanwhile may have appended: then the file stays. */
	spill_->remove_if_stored();
	if (lost > 0) {
		tarq_log_error("Lost %llu audit entries that came while the queue was full and the spill "
			       "file could not keep up\n",
			ull(lost));
	}
	if (!quiet) {
		tarq_log_notice("The audit log stored the %llu entries of this run that waited in '%s'; "
				"entries are queued in memory again\n",
			ull(spilled), spill_->path().c_str());
	}
	lock.lock();
}

/*
 * Retries a failing batch with a growing pause, and says every warn_interval
 * how many entries wait; false once the writer is to give the batch up.
 */
bool Log::store_with_retry(std::span<tarq_auditentry *const> batch)
{
	std::chrono::milliseconds pause(100);
	bool failing = db_failing_; /* a batch given up on may have failed before */
	Clock::time_point &next_warning = next_warning_;
	for (;;) {
		std::string error;
		if (store_->write(batch, &error)) {
			measure::stored(batch.size());
			if (failing) {
				tarq_log_notice("The audit log stores to '%s' again\n",
					store_->path().c_str());
			}
			db_failing_ = false;
			return true;
		}
		const auto now = Clock::now();
		std::unique_lock lock(mu_);
		take_inbox_locked();
		const std::uint64_t waiting = waiting_locked();
		const auto interval = options_.warn_interval;
		if (!failing || now >= next_warning) {
			lock.unlock();
			if (!failing) {
				tarq_log_error("Cannot store %zu audit entries in '%s': %s; trying again\n",
					batch.size(), store_->path().c_str(), error.c_str());
			} else {
				tarq_log_warning("%llu audit entries wait to be stored in '%s': %s\n",
					ull(waiting), store_->path().c_str(), error.c_str());
			}
			next_warning = now + interval;
			lock.lock();
		}
		failing = db_failing_ = true;
		auto until = now + pause;
		if (run_ == Run::stopping) {
			until = std::min(until, deadline_);
		}
		wake_.wait_until(lock, until, [&] { return give_up_locked(); });
		if (give_up_locked()) {
			return false;
		}
		pause = std::min(pause * 2, std::chrono::milliseconds(5000));
	}
}

/* On the writer, after the commit: the batch's events have their ids now. */
void Log::dispatch_snapshots(std::span<tarq_auditentry *const> stored)
{
	SnapshotTaker *taker = options_.snapshots;
	if (!taker) {
		return;
	}
	std::vector<SnapshotRequest> requests;
	std::int64_t id = store_->first_id();
	for (const tarq_auditentry *e : stored) {
		int position = 0;
		for (std::uint32_t i = 0; i < e->n_items; ++i) {
			const Item &item = e->items[i];
			if (item.kind != Kind::snapshot) {
				continue;
			}
			requests.push_back(
				{id, position++, std::string(e->view(item.a)), item.retry, e->created});
		}
		++id;
	}
	if (requests.empty()) {
		return;
	}
	{
		std::lock_guard lock(mu_);
		snapshots_out_ += requests.size();
	}
	taker->take(std::move(requests));
}

void Log::apply_snapshot_results(std::unique_lock<std::mutex> &lock)
{
	std::vector<SnapshotResult> results;
	results.swap(results_);
	lock.unlock();
	std::string error;
	if (!store_->apply(results, &error)) {
		tarq_log_error("Cannot store %zu snapshot results in '%s': %s\n", results.size(),
			store_->path().c_str(), error.c_str());
	}
	/* A later change to a row (retention's mark) answers no request. */
	const auto answers = static_cast<std::uint64_t>(std::count_if(results.begin(), results.end(),
		[](const SnapshotResult &r) { return !r.later; }));
	lock.lock();
	snapshots_out_ -= std::min<std::uint64_t>(snapshots_out_, answers);
}

void Log::snapshot_taken(SnapshotResult result)
{
	{
		std::lock_guard lock(mu_);
		if (writer_state_ == Writer::exited || run_ == Run::stopped) {
			return; /* no writer: the row keeps its request */
		}
		results_.push_back(std::move(result));
		if (writer_state_ == Writer::idle) {
			writer_state_ = Writer::busy;
		}
	}
	wake_.notify_one();
}

void Log::run_spill()
{
	Batch group;
	std::unique_lock lock(mu_);
	for (;;) {
		if (!pending_.empty() && spill_state_ == Spill::on) {
			group.swap(pending_);
			spill_state_ = Spill::writing;
			lock.unlock();
			std::string error;
			const bool written = spill_->append(group, &error);
			const std::size_t bytes = bytes_of(group);
			release(group, kQueueTag);
			lock.lock();
			spill_state_ = Spill::on;
			held_bytes_ -= bytes;
			if (written) {
				file_records_ += group.size();
				if (const std::uint64_t refused = end_refusal_locked(); refused > 0) {
					lock.unlock();
					say_refusal_ended(refused);
					lock.lock();
				}
			} else {
				const bool first = !refusing_locked();
				lost_ += group.size();
				measure::lost(measure::Lost::spill_refused, group.size());
				refused_ += group.size();
				spilled_ -= std::min<std::uint64_t>(spilled_, group.size());
				done_ += group.size();
				if (first) {
					lock.unlock();
					tarq_log_error(
						"Lost %zu audit entries, and any more that go to the spill file "
						"until an entry is stored again (counted): %s\n",
						group.size(), error.c_str());
					lock.lock();
				}
			}
			group.clear();
			wake_.notify_one();
			stored_.notify_all();
			continue;
		}
		if (writer_state_ == Writer::exited && pending_.empty()) {
			return;
		}
		spill_wake_.wait(lock);
	}
}

} // namespace

namespace writer {

bool start(const std::string &db_path, const Options &options, std::string *error)
{
	return the_log().start(db_path, options, error);
}

void stop()
{
	the_log().stop();
}

void stop(std::chrono::steady_clock::time_point deadline)
{
	the_log().stop(deadline);
}

void snapshot_taken(SnapshotResult result)
{
	the_log().snapshot_taken(std::move(result));
}

bool running()
{
	return the_log().running();
}

bool flush(std::chrono::milliseconds timeout)
{
	return the_log().flush(timeout);
}

bool wait_held_at_most(std::size_t bytes, std::chrono::milliseconds timeout)
{
	return the_log().wait_held_at_most(bytes, timeout);
}

Queued enqueue(tarq_auditentry *e)
{
	return the_log().enqueue(e);
}

void note_not_running(const tarq_auditentry *e)
{
	the_log().note_not_running(e);
}

std::string last_path()
{
	return the_log().last_path();
}

} // namespace writer
} // namespace tarq::auditlog
