/*
 * Test hooks, one pattern: Observers, a registry of live observers that a
 * service hands its events to (log captures, journal recorders, audit-log
 * captures), and ScopedOverride, which restores a setting when it goes (the
 * options' Scoped).
 *
 * An observer registers for its lifetime through Observers::Registration.
 * any() is one atomic load, so a hot path pays nothing while nobody listens;
 * for_each() calls its function on every observer, in registration order,
 * under the registry's lock, so an observer never goes while it is called.
 * Safe on any thread. A registry is meant to live for the whole process.
 */
#ifndef TARQ_HOST_OBSERVERS_H
#define TARQ_HOST_OBSERVERS_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace tarq::detail {

template <typename T>
class Observers {
public:
	Observers() = default;
	Observers(const Observers &) = delete;
	Observers &operator=(const Observers &) = delete;

	/* Registers an observer from its construction to its destruction. */
	class Registration {
	public:
		Registration(Observers &registry, T *observer) : registry_(registry), observer_(observer)
		{
			registry_.add(observer_);
		}
		~Registration() { registry_.remove(observer_); }
		Registration(const Registration &) = delete;
		Registration &operator=(const Registration &) = delete;

	private:
		Observers &registry_;
		T *observer_;
	};

	bool any() const { return count_.load(std::memory_order_acquire) > 0; }

	/* Calls fn(T &) on every observer; false when there was none. */
	template <typename Fn>
	bool for_each(Fn &&fn)
	{
		if (!any()) {
			return false;
		}
		std::lock_guard<std::mutex> lock(mutex_);
		for (T *observer : list_) {
			fn(*observer);
		}
		return !list_.empty();
	}

private:
	void add(T *observer)
	{
		std::lock_guard<std::mutex> lock(mutex_);
		list_.push_back(observer);
		count_.store(list_.size(), std::memory_order_release);
	}

	void remove(T *observer)
	{
		std::lock_guard<std::mutex> lock(mutex_);
		list_.erase(std::remove(list_.begin(), list_.end(), observer), list_.end());
		count_.store(list_.size(), std::memory_order_release);
	}

	std::mutex mutex_;
	std::vector<T *> list_;
	std::atomic<size_t> count_{0};
};

/* Keeps a setting's value from its construction and sets it back when it goes. */
template <typename T>
class ScopedOverride {
public:
	using Set = void (*)(const T &);
	ScopedOverride(T saved, Set set) : saved_(std::move(saved)), set_(set) {}
	~ScopedOverride() { set_(saved_); }
	ScopedOverride(const ScopedOverride &) = delete;
	ScopedOverride &operator=(const ScopedOverride &) = delete;

private:
	T saved_;
	Set set_;
};

} // namespace tarq::detail

#endif /* TARQ_HOST_OBSERVERS_H */
