/*
 * Promises: waits that time out and may be repeated, waiters woken by a
 * resolve on another thread, and values freed exactly once, whoever lets go
 * of the promise last.
 */
#include "host/grpc/promise.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <thread>
#include <vector>

#include "host/core/obj2.h"

namespace {

using Promise = tarq::obj2::Ref<tarq_promise>;

std::atomic<int> values_freed{0};

void count_free(void *value)
{
	values_freed.fetch_add(1);
	delete static_cast<int *>(value);
}

class PromiseTest : public testing::Test {
protected:
	void SetUp() override { values_freed = 0; }
};

TEST_F(PromiseTest, UnresolvedWaitTimesOutAndLeavesTheValue)
{
	Promise p(tarq::promise::make(count_free));
	ASSERT_TRUE(p);
	static const struct {
		const char *name;
		timeval timeout;
	} cases[] = {
		{"zero", {0, 0}},
		{"ten milliseconds", {0, 10000}},
		{"negative", {-5, 0}},
		{"negative microseconds", {0, -1}},
	};
	int marker = 0;
	for (const auto &c : cases) {
		void *value = &marker;
		errno = 0;
		EXPECT_EQ(tarq_promise_get(p.get(), &value, &c.timeout), -1) << c.name;
		EXPECT_EQ(errno, ETIMEDOUT) << c.name;
		EXPECT_EQ(value, &marker) << c.name;
	}
	EXPECT_FALSE(tarq::promise::resolved(p.get()));
}

TEST_F(PromiseTest, BadArgumentsGiveEinval)
{
	Promise p(tarq::promise::make(nullptr));
	void *value = nullptr;
	timeval now{0, 0};
	errno = 0;
	EXPECT_EQ(tarq_promise_get(nullptr, &value, &now), -1);
	EXPECT_EQ(errno, EINVAL);
	errno = 0;
	EXPECT_EQ(tarq_promise_get(p.get(), nullptr, &now), -1);
	EXPECT_EQ(errno, EINVAL);
}

TEST_F(PromiseTest, WaitAfterTimeoutGetsTheValueEveryTime)
{
	Promise p(tarq::promise::make(count_free));
	void *value = nullptr;
	timeval now{0, 0};
	ASSERT_EQ(tarq_promise_get(p.get(), &value, &now), -1);

	auto *v = new int(42);
	ASSERT_TRUE(tarq::promise::resolve(p.get(), v));
	/* A time-out so long that adding it to the clock would overflow. */
	timeval forever{LONG_MAX, 999999};
	for (const timeval *timeout : std::initializer_list<const timeval *>{&now, &forever, nullptr}) {
		value = nullptr;
		ASSERT_EQ(tarq_promise_get(p.get(), &value, timeout), 0);
		EXPECT_EQ(value, v);
	}
	EXPECT_EQ(values_freed, 0) << "the value lives as long as the promise";
	p.reset();
	EXPECT_EQ(values_freed, 1);
}

TEST_F(PromiseTest, NullValueIsAResult)
{
	Promise p(tarq::promise::make(count_free));
	ASSERT_TRUE(tarq::promise::resolve(p.get(), nullptr));
	int marker = 0;
	void *value = &marker;
	timeval now{0, 0};
	EXPECT_EQ(tarq_promise_get(p.get(), &value, &now), 0);
	EXPECT_EQ(value, nullptr);
}

TEST_F(PromiseTest, ResolveWakesEveryWaiter)
{
	for (int waiters : {1, 4}) {
		Promise p(tarq::promise::make(count_free));
		auto *v = new int(7);
		std::atomic<int> got{0};
		std::vector<std::thread> threads;
		for (int i = 0; i < waiters; ++i) {
			threads.emplace_back([&] {
				/* Far longer than any test run: only the resolve can end this wait with 0. */
				timeval timeout{600, 0};
				void *value = nullptr;
				if (tarq_promise_get(p.get(), &value, &timeout) == 0 && value == v) {
					got.fetch_add(1);
				}
			});
		}
		EXPECT_TRUE(tarq::promise::resolve(p.get(), v));
		for (auto &t : threads) {
			t.join();
		}
		EXPECT_EQ(got, waiters) << waiters << " waiters";
	}
}

TEST_F(PromiseTest, SecondResolveFreesItsValueAndKeepsTheFirst)
{
	Promise p(tarq::promise::make(count_free));
	auto *first = new int(1);
	ASSERT_TRUE(tarq::promise::resolve(p.get(), first));
	EXPECT_FALSE(tarq::promise::resolve(p.get(), new int(2)));
	EXPECT_EQ(values_freed, 1);
	void *value = nullptr;
	ASSERT_EQ(tarq_promise_get(p.get(), &value, nullptr), 0);
	EXPECT_EQ(value, first);
}

TEST_F(PromiseTest, ReleasedBeforeResolveFreesTheValueOnceWhenItComes)
{
	/* The resolver's reference, as a call in flight holds one. */
	tarq_promise *p = tarq::promise::make(count_free);
	ao2_ref(p, +1);
	std::thread resolver([p] {
		tarq::promise::resolve(p, new int(3));
		ao2_ref(p, -1);
	});
	ao2_ref(p, -1); /* the caller lets go first, or not: either order is safe */
	resolver.join();
	EXPECT_EQ(values_freed, 1);
}

} // namespace
