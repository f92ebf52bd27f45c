/*
 * zentrop's wall clock and its pause sleep. Both are function pointers so
 * that white-box tests can script the time an event is stamped with and
 * drive the polling pause step by step; the module sets them once, at load,
 * to gettimeofday and usleep, and never changes them.
 *
 * Threads: called on a device's polling thread. A test replaces them before
 * it starts a loop and restores them after the loop has returned.
 */
#ifndef ZENTROP_CLOCK_H
#define ZENTROP_CLOCK_H

#include <sys/time.h>

/* The current wall-clock time (tracking.cc). */
extern void (*sintela_wall_clock)(struct timeval *now);

/* One step of the polling pause, in microseconds (polling.cc). */
extern void (*sintela_pause_sleep)(unsigned int usec);

#endif /* ZENTROP_CLOCK_H */
