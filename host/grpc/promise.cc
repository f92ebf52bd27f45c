/*
 * Promises: a value that one thread delivers and others wait for.
 *
 * resolve runs on whatever thread delivers the value (for gRPC calls, one of
 * grpc's threads); tarq_promise_get on the waiter's thread. Each promise has
 * its own mutex and condition variable, so a waiter sleeps until the value
 * comes or its time-out ends, and resolve wakes every waiter at once.
 */
#include "host/grpc/promise.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "tarq/obj2.h"

struct tarq_promise {
	std::mutex mutex;
	std::condition_variable resolved_cv;
	bool resolved = false;
	void *value = nullptr;
	tarq::promise::ValueDestructor destroy_value = nullptr;
	std::function<void()> on_release;
};

namespace {

void promise_destructor(void *obj)
{
	auto *p = static_cast<tarq_promise *>(obj);
	if (p->on_release) {
		p->on_release();
	}
	if (p->resolved && p->value != nullptr && p->destroy_value != nullptr) {
		p->destroy_value(p->value);
	}
	p->~tarq_promise();
}

/* Longer waits than this are as good as waiting without end, and cannot overflow the clock. */
constexpr std::chrono::seconds max_wait{std::chrono::hours(24 * 365 * 10)};

std::chrono::microseconds relative_wait(const timeval &timeout)
{
	if (timeout.tv_sec >= max_wait.count()) {
		return max_wait;
	}
	auto wait = std::chrono::seconds(timeout.tv_sec) + std::chrono::microseconds(timeout.tv_usec);
	return wait.count() < 0 ? std::chrono::microseconds(0) : wait;
}

} // namespace

namespace tarq::promise {

tarq_promise *make(ValueDestructor value_destructor, const char *tag, const char *file, int line,
	const char *function)
{
	/* The promise has a lock of its own; the object's would only be overhead. */
	void *obj = __ao2_alloc(sizeof(tarq_promise), promise_destructor, AO2_ALLOC_OPT_LOCK_NOLOCK, tag,
		file, line, function);
	if (obj == nullptr) {
		return nullptr;
	}
	auto *p = new (obj) tarq_promise();
	p->destroy_value = value_destructor;
	return p;
}

bool resolve(tarq_promise *p, void *value)
{
	if (p == nullptr) {
		return false;
	}
	{
		std::lock_guard lock(p->mutex);
		if (!p->resolved) {
			p->value = value;
			p->resolved = true;
			p->resolved_cv.notify_all();
			return true;
		}
	}
	if (value != nullptr && p->destroy_value != nullptr) {
		p->destroy_value(value);
	}
	return false;
}

void on_release(tarq_promise *p, std::function<void()> hook)
{
	if (p != nullptr) {
		p->on_release = std::move(hook);
	}
}

bool resolved(tarq_promise *p)
{
	if (p == nullptr) {
		return false;
	}
	std::lock_guard lock(p->mutex);
	return p->resolved;
}

} // namespace tarq::promise

int tarq_promise_get(tarq_promise *promise, void **value, const struct timeval *timeout)
{
	if (promise == nullptr || value == nullptr) {
		errno = EINVAL;
		return -1;
	}
	std::unique_lock lock(promise->mutex);
	auto is_resolved = [promise] { return promise->resolved; };
	if (timeout == nullptr) {
		promise->resolved_cv.wait(lock, is_resolved);
	} else if (!promise->resolved_cv.wait_for(lock, relative_wait(*timeout), is_resolved)) {
		errno = ETIMEDOUT;
		return -1;
	}
	*value = promise->value;
	return 0;
}
