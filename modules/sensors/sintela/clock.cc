/*
 * The defaults of zentrop's clock hooks (clock.h): the real-time clock and
 * usleep.
 *
 * Threads: any.
 */
#include <unistd.h>

#include "clock.h"

namespace {

void wall_clock_realtime(struct timespec *now)
{
	clock_gettime(CLOCK_REALTIME, now);
}

void pause_sleep_usleep(unsigned int usec)
{
	usleep(usec);
}

} // namespace

void (*sintela_wall_clock)(struct timespec *now) = wall_clock_realtime;
void (*sintela_pause_sleep)(unsigned int usec) = pause_sleep_usleep;
