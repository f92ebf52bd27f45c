/*
 * Captures of pushed audit entries, for tests: while a Capture lives, every
 * entry pushed is also copied into it, in push order, whether or not the log
 * is running (a push that only a Capture receives returns 0). Captures may
 * nest; each sees every push. A Capture is a push observer of
 * host/audit/auditlog.h. Safe on any thread.
 */
#ifndef TARQ_HOST_AUDITLOG_CAPTURE_H
#define TARQ_HOST_AUDITLOG_CAPTURE_H

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "host/audit/auditlog.h"

namespace tarq::auditlog {

class Capture {
public:
	Capture();
	~Capture();
	Capture(const Capture &) = delete;
	Capture &operator=(const Capture &) = delete;

	std::vector<Entry> entries() const;
	std::size_t size() const;
	/* Waits until at least n entries were captured; false on timeout. */
	bool wait_for(std::size_t n, std::chrono::milliseconds timeout) const;

	struct State;

private:
	std::unique_ptr<State> state_;
};

} // namespace tarq::auditlog

#endif /* TARQ_HOST_AUDITLOG_CAPTURE_H */
