/*
 * The defaults of zentrop's clock hooks (clock.h): the real-time clock, and
 * the polling pause as one futex wait on the device's stop flag. An idle
 * device wakes once per pause instead of at every step of a sleep loop, and a
 * stop ends the pause at once.
 *
 * Threads: the pause runs on the device's polling thread; sintela_pause_wake
 * on the thread that stops the device.
 */
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "clock.h"

namespace {

static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) && std::atomic<int32_t>::is_always_lock_free,
	"the futex waits on the stop flag's own word");

void wall_clock_realtime(struct timespec *now)
{
	clock_gettime(CLOCK_REALTIME, now);
}

void pause_futex(const std::atomic<int32_t> *stop_flag, unsigned int usec)
{
	/* An absolute deadline on the monotonic clock: a wake-up that is not
	 * the stop (a signal, another waker) waits on for the rest only, and a
	 * step of the wall clock changes nothing. */
	struct timespec deadline;
	clock_gettime(CLOCK_MONOTONIC, &deadline);
	deadline.tv_sec += usec / 1000000;
	deadline.tv_nsec += static_cast<long>(usec % 1000000) * 1000;
	if (deadline.tv_nsec >= 1000000000) {
		deadline.tv_sec += 1;
		deadline.tv_nsec -= 1000000000;
	}
	auto *word = reinterpret_cast<const int32_t *>(stop_flag);
	while (stop_flag->load(std::memory_order_relaxed) == 0) {
		/* Sleeps only while the flag still reads 0, so a stop between the
		 * test and the wait is not missed. */
		const long rc = syscall(SYS_futex, word, FUTEX_WAIT_BITSET_PRIVATE, 0, &deadline, nullptr,
			FUTEX_BITSET_MATCH_ANY);
		if (rc == -1 && errno == ETIMEDOUT) {
			return;
		}
	}
}

} // namespace

void (*sintela_wall_clock)(struct timespec *now) = wall_clock_realtime;
void (*sintela_pause)(const std::atomic<int32_t> *stop_flag, unsigned int usec) = pause_futex;

void sintela_pause_wake(std::atomic<int32_t> *stop_flag)
{
	syscall(SYS_futex, reinterpret_cast<int32_t *>(stop_flag), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
		nullptr, 0);
}
