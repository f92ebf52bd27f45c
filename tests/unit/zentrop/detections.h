/*
 * Test helpers for zentrop's detection handling: the encoder, decoder and
 * hand-built device shared with the benchmarks and fuzz targets
 * (tests/support/zentrop_detections.h), and a scripted wall clock.
 *
 * Threads: the test's own; a ScriptedClock is set up before a polling loop
 * starts and outlives it.
 */
#ifndef ZENTROP_TEST_DETECTIONS_H
#define ZENTROP_TEST_DETECTIONS_H

#include <sys/time.h>

#include <deque>
#include <mutex>
#include <vector>

#include "tests/support/zentrop_detections.h"

#include "clock.h"

namespace zentrop_test {

/*
 * While it lives, the module's wall clock gives the scripted times in order,
 * then the real time once they are used up.
 */
class ScriptedClock {
public:
	explicit ScriptedClock(std::vector<timeval> times = {})
	{
		std::lock_guard lock(mutex());
		queue() = std::deque<timeval>(times.begin(), times.end());
		saved_ = sintela_wall_clock;
		sintela_wall_clock = &now;
	}
	~ScriptedClock()
	{
		sintela_wall_clock = saved_;
		std::lock_guard lock(mutex());
		queue().clear();
	}
	ScriptedClock(const ScriptedClock &) = delete;
	ScriptedClock &operator=(const ScriptedClock &) = delete;

	static void push(timeval tv)
	{
		std::lock_guard lock(mutex());
		queue().push_back(tv);
	}

private:
	static void now(timeval *tv)
	{
		std::lock_guard lock(mutex());
		if (queue().empty()) {
			gettimeofday(tv, nullptr);
			return;
		}
		*tv = queue().front();
		queue().pop_front();
	}
	static std::mutex &mutex()
	{
		static std::mutex m;
		return m;
	}
	static std::deque<timeval> &queue()
	{
		static std::deque<timeval> q;
		return q;
	}

	void (*saved_)(timeval *) = nullptr;
};

} // namespace zentrop_test

#endif /* ZENTROP_TEST_DETECTIONS_H */
