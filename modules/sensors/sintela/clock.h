/*
 * zentrop's wall clock and its pause sleep. Every time reading of the module
 * goes through sintela_wall_clock, so that white-box tests can script the
 * times an event is stamped with, and the pause sleeps through
 * sintela_pause_sleep, so that they can drive it step by step. Both are set
 * once, at load, to clock_gettime(CLOCK_REALTIME) and usleep.
 *
 * Threads: called on a device's polling thread. A test replaces them before
 * it starts a loop and restores them after the loop has returned.
 */
#ifndef ZENTROP_CLOCK_H
#define ZENTROP_CLOCK_H

#include <sys/time.h>
#include <time.h>

/* The current wall-clock time, to the nanosecond. */
extern void (*sintela_wall_clock)(struct timespec *now);

/* One step of the polling pause, in microseconds. */
extern void (*sintela_pause_sleep)(unsigned int usec);

/* The wall-clock time to the microsecond, as gettimeofday gives it. */
inline struct timeval sintela_wall_clock_usec()
{
	struct timespec now;
	sintela_wall_clock(&now);
	return {now.tv_sec, static_cast<suseconds_t>(now.tv_nsec / 1000)};
}

#endif /* ZENTROP_CLOCK_H */
