// The audit log's writer (see host/auditlog_writer.h): a push appends the
// entry to a queue under a mutex, so it never waits on disk; the writer thread
// swaps the queue out, stores what it took in transactions of at most
// kMaxTransaction events and drops the references. start, stop and flush may
// be called from any thread.
#include "host/auditlog_writer.h"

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
#include <vector>

#include "host/auditlog.h"
#include "host/auditlog_store.h"
#include "tarq/logger.h"
#include "tarq/obj2.h"

namespace tarq::auditlog {
namespace {

// ---- The log: queue, writer thread, start and stop -------------------------

class Log {
public:
	bool start(const std::string &path, std::string *error);
	void stop();
	bool flush(std::chrono::milliseconds timeout);
	bool running();
	using Queued = writer::Queued;
	Queued enqueue(tarq_auditentry *e);
	void note_not_running(const tarq_auditentry *e);
	std::string last_path();

private:
	void run();
	void store(std::span<tarq_auditentry *const> batch);

	std::mutex control_mu_;  // serialises start and stop
	std::thread thread_;
	std::unique_ptr<Store> store_;  // the writer thread's while it runs

	std::mutex mu_;  // guards what follows
	std::condition_variable wake_;    // the writer waits here
	std::condition_variable stored_;  // flush waits here
	std::vector<tarq_auditentry *> queue_;
	bool accepting_ = false;
	bool stopping_ = false;
	bool writer_idle_ = false;
	std::uint64_t pushed_ = 0;
	std::uint64_t done_ = 0;  // stored, or given up on
	std::string last_path_;

	std::atomic<bool> warned_not_running_{false};
	std::atomic<std::uint64_t> lost_while_stopped_{0};
};

Log &the_log()
{
	// Never destroyed: a push or an exit handler may come after static destructors.
	static Log *log = new Log;
	return *log;
}

bool Log::start(const std::string &path, std::string *error)
{
	std::string ignored;
	if (!error)
		error = &ignored;
	std::lock_guard control(control_mu_);
	if (thread_.joinable()) {
		*error = "the audit log is running already, on '" + store_->path() + "'";
		return false;
	}
	auto store = Store::open(path, error);
	if (!store)
		return false;
	store_ = std::move(store);
	{
		std::lock_guard lock(mu_);
		accepting_ = true;
		stopping_ = false;
		last_path_ = path;
	}
	try {
		thread_ = std::thread([this] { run(); });
	} catch (const std::system_error &e) {
		std::lock_guard lock(mu_);
		accepting_ = false;
		store_.reset();
		*error = std::string("cannot start the audit log writer: ") + e.what();
		return false;
	}
	warned_not_running_.store(false, std::memory_order_relaxed);
	if (const std::uint64_t lost = lost_while_stopped_.exchange(0); lost > 0)
		tarq_log_warning("%llu audit entries were pushed while the audit log was not running and "
				 "are not stored\n",
			static_cast<unsigned long long>(lost));
	static std::once_flag at_exit_once;
	std::call_once(at_exit_once, [] { std::atexit([] { the_log().stop(); }); });
	return true;
}

void Log::stop()
{
	std::lock_guard control(control_mu_);
	if (!thread_.joinable())
		return;
	{
		std::lock_guard lock(mu_);
		accepting_ = false;
		stopping_ = true;
	}
	wake_.notify_all();
	thread_.join();
	store_.reset();
}

bool Log::running()
{
	std::lock_guard lock(mu_);
	return accepting_;
}

std::string Log::last_path()
{
	std::lock_guard lock(mu_);
	return last_path_;
}

Log::Queued Log::enqueue(tarq_auditentry *e)
{
	std::unique_lock lock(mu_);
	if (!accepting_)
		return Queued::not_running;
	try {
		queue_.push_back(e);
	} catch (const std::bad_alloc &) {
		lock.unlock();
		tarq_log_error("tarq_auditlog_push: no memory to queue the entry about '%s'\n",
			e->c_str(e->objid));
		return Queued::no_memory;
	}
	__ao2_ref(e, +1, kQueueTag, TARQ_LOG_POS);
	++pushed_;
	// Only the first push after the writer fell asleep pays for a wake-up.
	const bool wake = writer_idle_;
	writer_idle_ = false;
	lock.unlock();
	if (wake)
		wake_.notify_one();
	return Queued::yes;
}

void Log::note_not_running(const tarq_auditentry *e)
{
	lost_while_stopped_.fetch_add(1, std::memory_order_relaxed);
	if (!warned_not_running_.exchange(true, std::memory_order_relaxed))
		tarq_log_error("The audit log is not running: the entry about '%s' (context '%s') and "
			       "those pushed after it until the log starts are not stored\n",
			e->c_str(e->objid), e->c_str(e->context));
}

bool Log::flush(std::chrono::milliseconds timeout)
{
	std::unique_lock lock(mu_);
	const std::uint64_t target = pushed_;
	return stored_.wait_for(lock, timeout, [&] { return done_ >= target; });
}

void Log::run()
{
	pthread_setname_np(pthread_self(), "tarq-audit");
	std::vector<tarq_auditentry *> batch;
	for (;;) {
		{
			std::unique_lock lock(mu_);
			while (queue_.empty() && !stopping_) {
				writer_idle_ = true;
				wake_.wait(lock);
			}
			writer_idle_ = false;
			if (queue_.empty())
				return;  // stopping, and everything is stored
			batch.swap(queue_);
		}
		// A bounded transaction keeps the WAL small and gives memory back
		// early when a long queue built up.
		for (std::size_t first = 0; first < batch.size(); first += kMaxTransaction) {
			const std::span<tarq_auditentry *const> part(batch.data() + first,
				std::min(kMaxTransaction, batch.size() - first));
			store(part);
			for (tarq_auditentry *e : part)
				__ao2_ref(e, -1, kQueueTag, TARQ_LOG_POS);
			{
				std::lock_guard lock(mu_);
				done_ += part.size();
			}
			stored_.notify_all();
		}
		batch.clear();
	}
}

// Retries a failing batch with a growing pause; the entries stay queued in
// order meanwhile. Once stopping, gives up after a few more tries.
void Log::store(std::span<tarq_auditentry *const> batch)
{
	std::chrono::milliseconds pause(100);
	bool failing = false;
	for (int tries_while_stopping = 0;;) {
		std::string error;
		if (store_->write(batch, &error)) {
			if (failing)
				tarq_log_notice("The audit log stores to '%s' again\n", store_->path().c_str());
			return;
		}
		if (!failing)
			tarq_log_error("Cannot store %zu audit entries in '%s': %s; trying again\n",
				batch.size(), store_->path().c_str(), error.c_str());
		failing = true;
		std::unique_lock lock(mu_);
		if (stopping_ && ++tries_while_stopping > 3) {
			tarq_log_error("Lost %zu audit entries: '%s' would not store them: %s\n", batch.size(),
				store_->path().c_str(), error.c_str());
			return;
		}
		if (!stopping_) {
			wake_.wait_for(lock, pause, [&] { return stopping_; });
			pause = std::min(pause * 2, std::chrono::milliseconds(5000));
		}
	}
}

} // namespace

bool start(const std::string &db_path, std::string *error)
{
	return the_log().start(db_path, error);
}

void stop() { the_log().stop(); }

bool running() { return the_log().running(); }

bool flush(std::chrono::milliseconds timeout) { return the_log().flush(timeout); }

namespace writer {

Queued enqueue(tarq_auditentry *e) { return the_log().enqueue(e); }

void note_not_running(const tarq_auditentry *e) { the_log().note_not_running(e); }

std::string last_path() { return the_log().last_path(); }

} // namespace writer
} // namespace tarq::auditlog
