/*
 * A scripted wall clock for zentrop's white-box tests, beside the response
 * encoder and hand-built device that the benchmarks and fuzz targets share
 * (tests/support/zentrop_responses.h).
 *
 * Threads: the test's own; a ScriptedClock is set up before a polling loop
 * starts and outlives it.
 */
#ifndef ZENTROP_TEST_SCRIPTED_CLOCK_H
#define ZENTROP_TEST_SCRIPTED_CLOCK_H

#include <sys/time.h>
#include <time.h>

#include <deque>
#include <mutex>
#include <vector>

#include "tests/support/zentrop_responses.h"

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
	static void now(timespec *ts)
	{
		std::lock_guard lock(mutex());
		if (queue().empty()) {
			clock_gettime(CLOCK_REALTIME, ts);
			return;
		}
		*ts = {queue().front().tv_sec, queue().front().tv_usec * 1000};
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

	void (*saved_)(timespec *) = nullptr;
};

} // namespace zentrop_test

#endif /* ZENTROP_TEST_SCRIPTED_CLOCK_H */
