/*
 * The journal of host calls: order-sensitive calls (interface and console
 * registration, audit witnesses, snapshots and pushes, module load and
 * unload) are noted here, and a test reads them back in order.
 *
 * note() is safe on any thread and costs one atomic load while no Recorder
 * lives. Notes from different threads are kept in the order they took the
 * journal's lock.
 */
#ifndef TARQ_HOST_JOURNAL_H
#define TARQ_HOST_JOURNAL_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/core/observers.h"

namespace tarq::journal {

/* Notes a call, kept as "call" or, with a detail, "call:detail". */
void note(std::string_view call, std::string_view detail = {});

/* True while a Recorder lives: a caller whose detail costs work builds it only then. */
bool listening();

/* While a Recorder lives, it keeps every note made, in order. */
class Recorder {
public:
	Recorder();
	~Recorder();
	Recorder(const Recorder &) = delete;
	Recorder &operator=(const Recorder &) = delete;

	std::vector<std::string> calls() const;
	/* Waits at most timeout until at least n calls have been noted. */
	bool wait_for_calls(size_t n, std::chrono::milliseconds timeout) const;
	void clear();

	/* Called by note(). */
	void keep(std::string entry);

private:
	mutable std::mutex mutex_;
	mutable std::condition_variable changed_;
	std::vector<std::string> calls_;
	detail::Observers<Recorder>::Registration registration_; /* last: goes first */
};

} // namespace tarq::journal

#endif /* TARQ_HOST_JOURNAL_H */
