/*
 * zentrop's wall clock and its pause. Every time reading of the module goes
 * through sintela_wall_clock, so that white-box tests can script the times an
 * event is stamped with, and the polling pause through sintela_pause, so that
 * they can drive it pass by pass. Both are set once, at load: to
 * clock_gettime(CLOCK_REALTIME), and to one timed wait on the device's stop
 * flag (a futex) with its deadline on the monotonic clock, which
 * sintela_pause_wake ends early.
 *
 * Threads: both are called on a device's polling thread, sintela_pause_wake
 * on the thread that stops the device. A test replaces the hooks before it
 * starts a loop and restores them after the loop has returned.
 */
#ifndef ZENTROP_CLOCK_H
#define ZENTROP_CLOCK_H

#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cstdint>

/* The current wall-clock time, to the nanosecond. */
extern void (*sintela_wall_clock)(struct timespec *now);

/* The polling pause: returns once usec microseconds have passed, or at once
 * when *stop_flag is (or becomes) non-zero and sintela_pause_wake is called. */
extern void (*sintela_pause)(const std::atomic<int32_t> *stop_flag, unsigned int usec);

/* Wakes a pause waiting on stop_flag; call it after setting the flag. */
void sintela_pause_wake(std::atomic<int32_t> *stop_flag);

/* The wall-clock time to the microsecond, as gettimeofday gives it. */
inline struct timeval sintela_wall_clock_usec()
{
	struct timespec now;
	sintela_wall_clock(&now);
	return {now.tv_sec, static_cast<suseconds_t>(now.tv_nsec / 1000)};
}

#endif /* ZENTROP_CLOCK_H */
