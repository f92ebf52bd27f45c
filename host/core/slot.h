/*
 * Slot: where a service asks for a stand-in before it does the real work
 * (the gRPC client for a transport, the decoder's create for a factory). A
 * test double installs itself for its lifetime; the newest one installed is
 * the one asked and hides the older ones until it goes, whatever the order in
 * which they go. The service never names a double, so the shipped library
 * carries none.
 *
 * current() is one atomic load while nothing is installed. Safe on any
 * thread; what current() or all() hand out stays alive while it is held,
 * even past its removal. A slot is meant to live for the whole process.
 */
#ifndef TARQ_HOST_SLOT_H
#define TARQ_HOST_SLOT_H

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace tarq::detail {

template <typename T>
class Slot {
public:
	Slot() = default;
	Slot(const Slot &) = delete;
	Slot &operator=(const Slot &) = delete;

	/* Puts item on top: the one asked from now on. */
	void install(std::shared_ptr<T> item)
	{
		std::lock_guard<std::mutex> lock(mutex_);
		stack_.push_back(std::move(item));
		count_.store(stack_.size(), std::memory_order_release);
	}

	/* Takes item out wherever it stands; the one below the top comes up when it was on top. */
	void remove(const T *item)
	{
		std::lock_guard<std::mutex> lock(mutex_);
		std::erase_if(stack_, [item](const std::shared_ptr<T> &p) { return p.get() == item; });
		count_.store(stack_.size(), std::memory_order_release);
	}

	/* The newest item installed, or nullptr. */
	std::shared_ptr<T> current() const
	{
		if (count_.load(std::memory_order_acquire) == 0) {
			return nullptr;
		}
		std::lock_guard<std::mutex> lock(mutex_);
		return stack_.empty() ? nullptr : stack_.back();
	}

	/* Every item installed, the hidden ones too, newest first. */
	std::vector<std::shared_ptr<T>> all() const
	{
		if (count_.load(std::memory_order_acquire) == 0) {
			return {};
		}
		std::lock_guard<std::mutex> lock(mutex_);
		return {stack_.rbegin(), stack_.rend()};
	}

private:
	mutable std::mutex mutex_;
	std::vector<std::shared_ptr<T>> stack_; /* oldest first */
	std::atomic<std::size_t> count_{0};
};

} // namespace tarq::detail

#endif /* TARQ_HOST_SLOT_H */
