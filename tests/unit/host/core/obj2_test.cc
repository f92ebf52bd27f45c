/*
 * Reference-counted objects and hash containers: counts across threads,
 * destructors once at zero, the object lock, the container operations and
 * their flags, and the live-object account.
 */
#include "host/core/obj2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// Exercises reference-counted objects and the hash containers that hold them, mostly through Item,
// whose destructor adds to this counter. Creating an object gives the caller one reference,
// linking adds one for the container, and finding adds one for the finder; the tests drop each in
// turn and compare the number destroyed with the number made. The hash and compare callbacks
// accept either a whole Item or a bare key, as the search flags say. Counters shared by the tests
// are reset before each of them.
std::atomic<int> destroyed{0};

struct Item {
	int key;
	int payload;
};

void item_destructor(void *)
{
	destroyed.fetch_add(1);
}

// The caller owns the single reference returned. The payload is not set here, and the lock test
// relies on the allocation being zeroed.
Item *make_item(int key)
{
	auto *item = static_cast<Item *>(ao2_alloc(sizeof(Item), item_destructor));
	item->key = key;
	return item;
}

// With OBJ_SEARCH_KEY the pointer leads to a bare int, otherwise to an Item; both must give the
// same hash for the same key, or a search by key would look in the wrong place. The mask clears
// the sign bit so that the result is not negative.
int item_hash(const void *obj, int flags)
{
	const int key = (flags & OBJ_SEARCH_KEY) ? *static_cast<const int *>(obj)
						 : static_cast<const Item *>(obj)->key;
	return key & 0x7fffffff;
}

// Counts calls of item_cmp, which lets the tests measure how much work a find does.
std::atomic<int> compares{0};

// obj is a member of the container, while arg is what the caller searches for, and only arg
// changes its form with the flags.
int item_cmp(void *obj, void *arg, int flags)
{
	compares.fetch_add(1);
	const int key = (flags & OBJ_SEARCH_KEY) ? *static_cast<const int *>(arg)
						 : static_cast<const Item *>(arg)->key;
	return static_cast<Item *>(obj)->key == key ? CMP_MATCH : 0;
}

int is_even(void *obj, void *, int)
{
	return static_cast<Item *>(obj)->key % 2 == 0 ? CMP_MATCH : 0;
}

// Returns 0, so it matches nothing and does not stop the walk.
int count_visit(void *, void *arg, int)
{
	++*static_cast<int *>(arg);
	return 0;
}

class Obj2 : public testing::Test {
protected:
	void SetUp() override
	{
		destroyed = 0;
		compares = 0;
	}

	/* A container holding items with keys 0..n-1, the caller's references dropped. */
	ao2_container *make_filled(int n, unsigned int buckets = 7)
	{
		ao2_container *c = ao2_container_alloc_hash(AO2_ALLOC_OPT_LOCK_MUTEX, 0, buckets, item_hash,
			nullptr, item_cmp);
		for (int key = 0; key < n; ++key) {
			Item *item = make_item(key);
			EXPECT_EQ(ao2_link(c, item), 1);
			// The container took its own reference when linking, so from here on the item lives
			// only as long as it is a member.
			ao2_ref(item, -1);
		}
		return c;
	}
};

TEST_F(Obj2, DestructorRunsOnceWhenTheLastReferenceGoes)
{
	Item *item = make_item(1);
	EXPECT_EQ(ao2_ref(item, 0), 1) << "a new object holds one reference";
	EXPECT_EQ(ao2_ref(item, 2), 1) << "returns the count before";
	EXPECT_EQ(ao2_ref(item, -1), 3);
	EXPECT_EQ(ao2_ref(item, -1), 2);
	EXPECT_EQ(destroyed, 0);
	// The count went from 1 to 3 and back to 1 in the steps above, so this drops the last
	// reference.
	ao2_cleanup(item);
	EXPECT_EQ(destroyed, 1);
	ao2_cleanup(nullptr);
	EXPECT_EQ(destroyed, 1);
}

TEST_F(Obj2, CountsStayExactAcrossThreads)
{
	Item *item = make_item(1);
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; ++t) {
		threads.emplace_back([item] {
			for (int i = 0; i < 20000; ++i) {
				// Each thread raises the count before lowering it, and the reference held by the
				// test keeps it above zero throughout.
				ao2_ref(item, 1);
				ao2_ref(item, -1);
			}
		});
	}
	for (auto &thread : threads) {
		thread.join();
	}
	EXPECT_EQ(ao2_ref(item, 0), 1);
	EXPECT_EQ(destroyed, 0);

	/* The last of several threads to let go runs the destructor, once. */
	ao2_ref(item, 7);
	threads.clear();
	for (int t = 0; t < 8; ++t) {
		threads.emplace_back([item] { ao2_ref(item, -1); });
	}
	for (auto &thread : threads) {
		thread.join();
	}
	EXPECT_EQ(destroyed, 1);
}

TEST_F(Obj2, LockSerialisesItsHolders)
{
	Item *item = make_item(1);
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; ++t) {
		threads.emplace_back([item] {
			for (int i = 0; i < 10000; ++i) {
				ao2_lock(item);
				++item->payload; /* a plain counter: only the lock keeps it exact */
				ao2_unlock(item);
			}
		});
	}
	for (auto &thread : threads) {
		thread.join();
	}
	EXPECT_EQ(item->payload, 80000);
	ao2_ref(item, -1);

	// An object made without a lock still accepts lock and unlock calls, and both report success.
	void *unlocked = ao2_alloc_options(8, nullptr, AO2_ALLOC_OPT_LOCK_NOLOCK);
	EXPECT_EQ(ao2_lock(unlocked), 0);
	EXPECT_EQ(ao2_unlock(unlocked), 0);
	ao2_ref(unlocked, -1);
}

TEST_F(Obj2, DroppingBelowZeroAborts)
{
	// A death test runs the block in a child process, so the abort does not end the test program.
	EXPECT_DEATH(
		{
			void *obj = ao2_alloc(4, nullptr);
			ao2_ref(obj, -2);
		},
		"went from 1 by -2: a reference bug");
}

TEST_F(Obj2, ALinkedObjectIsFoundByKeyAndUnlinkedWithItsReference)
{
	ao2_container *c =
		ao2_container_alloc_hash(AO2_ALLOC_OPT_LOCK_MUTEX, 0, 7, item_hash, nullptr, item_cmp);
	Item *item = make_item(42);
	ASSERT_EQ(ao2_link(c, item), 1);
	EXPECT_EQ(ao2_ref(item, 0), 2) << "the container holds its own reference";
	EXPECT_EQ(ao2_container_count(c), 1);

	const int key = 42;
	Item *by_key = static_cast<Item *>(ao2_find(c, &key, OBJ_SEARCH_KEY));
	EXPECT_EQ(by_key, item);
	EXPECT_EQ(ao2_ref(item, 0), 3) << "find returns a new reference";
	ao2_cleanup(by_key);

	// The probe lives on the stack and is not a counted object; the hash and compare callbacks
	// read its key and nothing else.
	Item probe{42, 0};
	Item *by_object = static_cast<Item *>(ao2_find(c, &probe, OBJ_SEARCH_OBJECT));
	EXPECT_EQ(by_object, item);
	ao2_cleanup(by_object);

	const int missing = 43;
	EXPECT_EQ(ao2_find(c, &missing, OBJ_SEARCH_KEY), nullptr);
	// The key is present, so NULL here does not mean that nothing was found.
	EXPECT_EQ(ao2_find(c, &key, OBJ_SEARCH_KEY | OBJ_NODATA), nullptr) << "no reference with OBJ_NODATA";
	EXPECT_EQ(ao2_ref(item, 0), 2);

	EXPECT_EQ(ao2_unlink(c, item), item);
	EXPECT_EQ(ao2_ref(item, 0), 1) << "unlink drops the container's reference";
	EXPECT_EQ(ao2_container_count(c), 0);
	EXPECT_EQ(ao2_find(c, &key, OBJ_SEARCH_KEY), nullptr);
	EXPECT_EQ(ao2_unlink(c, item), nullptr) << "not a member any more";

	// The test's own reference kept the item alive after the unlink, which made the calls in
	// between valid.
	ao2_ref(item, -1);
	ao2_ref(c, -1);
	EXPECT_EQ(destroyed, 1);
}

TEST_F(Obj2, FindWithUnlinkHandsOverTheContainersReference)
{
	ao2_container *c = make_filled(5);
	const int key = 3;
	Item *item = static_cast<Item *>(ao2_find(c, &key, OBJ_SEARCH_KEY | OBJ_UNLINK));
	ASSERT_NE(item, nullptr);
	// The count is 1 and not 2: the container's reference passes to the caller, and no new one is
	// added.
	EXPECT_EQ(ao2_ref(item, 0), 1);
	EXPECT_EQ(ao2_container_count(c), 4);
	ao2_ref(item, -1);
	// One item is gone with the reference just dropped; the other four follow with the container,
	// making five.
	EXPECT_EQ(destroyed, 1);
	ao2_ref(c, -1);
	EXPECT_EQ(destroyed, 5);
}

TEST_F(Obj2, EachCallbackFlagFindsUnlinksOrReturnsAsAsked)
{
	static const struct {
		const char *name;
		int flags;
		ao2_callback_fn *cb;
		bool returns_object;
		int count_after;
		int destroyed_after;
	} cases[] = {
		{"first match, a reference", 0, is_even, true, 10, 0},
		{"every match, no data", OBJ_MULTIPLE | OBJ_NODATA, is_even, false, 10, 0},
		{"unlink the first match", OBJ_UNLINK, is_even, true, 9, 0},
		{"unlink the first match, no data", OBJ_UNLINK | OBJ_NODATA, is_even, false, 9, 1},
		{"unlink every match", OBJ_UNLINK | OBJ_MULTIPLE | OBJ_NODATA, is_even, false, 5, 5},
		{"NULL callback matches all", OBJ_UNLINK | OBJ_MULTIPLE | OBJ_NODATA, nullptr, false, 0, 10},
	};
	for (const auto &c : cases) {
		// Set back for each row, because the rows share one run of SetUp.
		destroyed = 0;
		ao2_container *container = make_filled(10);
		// Keys 0 to 9 contain five even ones, which is where the 5 left and 5 destroyed come from
		// in the row that unlinks every match.
		auto *result = static_cast<Item *>(ao2_callback(container, c.flags, c.cb, nullptr));
		EXPECT_EQ(result != nullptr, c.returns_object) << c.name;
		if (result != nullptr) {
			EXPECT_EQ(result->key % 2, 0) << c.name;
		}
		EXPECT_EQ(ao2_container_count(container), c.count_after) << c.name;
		// When a match is unlinked and returned, the result still holds its reference, so nothing
		// is destroyed yet. With OBJ_NODATA there is no one to hold it and it goes at once.
		EXPECT_EQ(destroyed, c.destroyed_after) << c.name;
		ao2_cleanup(result);
		ao2_ref(container, -1);
		EXPECT_EQ(destroyed, 10) << c.name << ": the container releases its members";
	}
}

TEST_F(Obj2, CallbackStopsAndSearchesOneBucket)
{
	ao2_container *c = make_filled(20, 4);
	int visits = 0;
	// OBJ_MULTIPLE keeps the walk going, and the callback's 0 means that nothing is collected.
	ao2_callback(c, OBJ_NODATA | OBJ_MULTIPLE, count_visit, &visits);
	EXPECT_EQ(visits, 20);

	// CMP_STOP without CMP_MATCH ends the walk on the third visit without selecting a member.
	auto stop_at_third = [](void *, void *arg, int) {
		return ++*static_cast<int *>(arg) == 3 ? CMP_STOP : 0;
	};
	visits = 0;
	ao2_callback(c, OBJ_NODATA | OBJ_MULTIPLE, stop_at_third, &visits);
	EXPECT_EQ(visits, 3);

	/* With a key only its bucket is walked: keys 1, 5, 9, 13, 17 share bucket 1 of 4. */
	struct KeyAndCount {
		int key; /* first: item_hash reads the key from here */
		int visits;
	} arg{5, 0};
	auto count_in_bucket = [](void *, void *a, int) {
		++static_cast<KeyAndCount *>(a)->visits;
		return 0;
	};
	// The same argument goes to the hash callback, which reads the key, and to the walk's
	// callback, which counts. Key 5 leaves remainder 1 with 4 buckets.
	ao2_callback(c, OBJ_NODATA | OBJ_MULTIPLE | OBJ_SEARCH_KEY, count_in_bucket, &arg);
	EXPECT_EQ(arg.visits, 5);
	ao2_ref(c, -1);
}

TEST_F(Obj2, FindComparesOnlyMembersOfEqualHash)
{
	/* 2000 members in 2 buckets: a find must not call compare a thousand times. */
	ao2_container *c = make_filled(2000, 2);
	// Filling the container is left out of the measurement.
	compares = 0;
	const int key = 1777;
	Item *item = static_cast<Item *>(ao2_find(c, &key, OBJ_SEARCH_KEY));
	ASSERT_NE(item, nullptr);
	EXPECT_EQ(item->key, key);
	// item_hash gives each of these keys its own hash, so comparing stored hashes first leaves one
	// candidate among the thousand in the bucket.
	EXPECT_EQ(compares, 1);
	ao2_ref(item, -1);
	ao2_ref(c, -1);
}

/* Hashes that collide: four keys share each hash, or all of them share one. */
int grouped_hash(const void *obj, int flags)
{
	// Integer division puts keys 0 to 3 on hash 0, keys 4 to 7 on hash 1, and so on.
	return item_hash(obj, flags) / 4;
}

int constant_hash(const void *, int)
{
	return 7;
}

TEST_F(Obj2, FindComparesEveryMemberOfEqualHashInLinkOrder)
{
	// With one hash for all members the hash rules nothing out, and the order of linking decides
	// which is compared first.
	ao2_container *c =
		ao2_container_alloc_hash(AO2_ALLOC_OPT_LOCK_MUTEX, 0, 3, constant_hash, nullptr, item_cmp);
	for (int key = 0; key < 20; ++key) {
		Item *item = make_item(key);
		ao2_link(c, item);
		ao2_ref(item, -1);
	}
	// Unlike the others, the twin keeps the test's reference, so its address stays valid for the
	// comparisons below.
	Item *twin = make_item(5); /* a second member with key 5, linked last */
	ao2_link(c, twin);

	for (int key : {0, 5, 19}) {
		compares = 0;
		Item *item = static_cast<Item *>(ao2_find(c, &key, OBJ_SEARCH_KEY));
		ASSERT_NE(item, nullptr) << key;
		EXPECT_EQ(item->key, key);
		EXPECT_NE(item, twin) << "the first linked of equal members is found";
		// Keys were linked in ascending order from 0, so finding key 5 takes six comparisons: 0 to
		// 4, then the match.
		EXPECT_EQ(compares, key + 1) << "every member before it is compared, key " << key;
		ao2_ref(item, -1);
	}
	compares = 0;
	const int missing = 99;
	EXPECT_EQ(ao2_find(c, &missing, OBJ_SEARCH_KEY), nullptr);
	// A miss has to look at all twenty items and the twin.
	EXPECT_EQ(compares, 21);

	/* Unlinking the first of the hash leaves the others to be found. */
	const int first = 0;
	// OBJ_NODATA makes the find drop the container's reference, which was the last one, so nothing
	// is left to clean up.
	ao2_find(c, &first, OBJ_SEARCH_KEY | OBJ_UNLINK | OBJ_NODATA);
	const int five = 5;
	ao2_find(c, &five, OBJ_SEARCH_KEY | OBJ_UNLINK | OBJ_NODATA);
	EXPECT_EQ(ao2_find(c, &first, OBJ_SEARCH_KEY), nullptr);
	Item *found = static_cast<Item *>(ao2_find(c, &five, OBJ_SEARCH_KEY));
	EXPECT_EQ(found, twin) << "the twin is what is left of key 5";
	ao2_cleanup(found);
	// Twenty-one members less the two just unlinked.
	EXPECT_EQ(ao2_container_count(c), 19);
	ao2_ref(twin, -1);
	ao2_ref(c, -1);
	EXPECT_EQ(destroyed, 21);
}

/*
 * Links and unlinks in a pseudo-random order, by every way of unlinking,
 * against a model: after each round every key is found exactly when the
 * model holds it, and as the model's item.
 */
TEST_F(Obj2, FindFollowsManyLinksAndUnlinks)
{
	static const struct {
		const char *name;
		ao2_hash_fn *hash;
		unsigned int buckets;
	} cases[] = {
		{"distinct hashes", item_hash, 2},
		{"four keys a hash", grouped_hash, 3},
		{"one hash", constant_hash, 1},
		{"no hash callback", nullptr, 4},
	};
	constexpr int kKeys = 300;
	// The rows range from a hash for each key to one for all, and end with no hash callback, where
	// searching must still give the right member.
	for (const auto &t : cases) {
		destroyed = 0;
		// Counts the items created in this row; at the end as many must have been destroyed.
		int made = 0;
		ao2_container *c = ao2_container_alloc_hash(AO2_ALLOC_OPT_LOCK_NOLOCK, 0, t.buckets, t.hash,
			nullptr, item_cmp);
		std::map<int, Item *> model; /* borrowed: the container holds them */
		// Looks up each possible key, present or absent, in both search forms. The ASSERTs leave
		// only this lambda, so a failure ends the check but not the test.
		auto check = [&](const char *when) {
			ASSERT_EQ(ao2_container_count(c), static_cast<int>(model.size())) << t.name << when;
			for (int key = 0; key < kKeys; ++key) {
				auto *item = static_cast<Item *>(ao2_find(c, &key, OBJ_SEARCH_KEY));
				const auto it = model.find(key);
				ASSERT_EQ(item, it == model.end() ? nullptr : it->second)
					<< t.name << when << ", key " << key;
				Item probe{key, 0};
				auto *by_object = static_cast<Item *>(ao2_find(c, &probe, OBJ_SEARCH_OBJECT));
				ASSERT_EQ(by_object, item) << t.name << when << ", key " << key;
				ao2_cleanup(item);
				ao2_cleanup(by_object);
			}
		};
		uint32_t seed = 12345;
		for (int round = 0; round < 10; ++round) {
			for (int step = 0; step < 400; ++step) {
				// A linear congruential generator with a fixed start, so each run repeats the same
				// order. The unsigned product wraps at 32 bits by definition, and the shift below
				// skips the low bits, whose pattern repeats soonest.
				seed = seed * 1664525u + 1013904223u;
				const int key = static_cast<int>((seed >> 8) % kKeys);
				const auto it = model.find(key);
				if (it == model.end()) {
					Item *item = make_item(key);
					++made;
					ASSERT_EQ(ao2_link(c, item), 1) << t.name;
					// The pointer outlives the reference dropped next because the container still
					// holds its own.
					model[key] = item;
					ao2_ref(item, -1);
				} else if (step % 2) {
					// The item may already be destroyed when this returns, so the result is
					// compared with NULL and not followed. Odd steps unlink by object and even
					// steps by key.
					EXPECT_NE(ao2_unlink(c, it->second), nullptr) << t.name;
					model.erase(it);
				} else {
					EXPECT_EQ(ao2_find(c, &key, OBJ_SEARCH_KEY | OBJ_UNLINK | OBJ_NODATA),
						nullptr);
					model.erase(it);
				}
			}
			check(", after a round");
		}

		/* A walk that unlinks what it matches. */
		ao2_callback(c, OBJ_UNLINK | OBJ_MULTIPLE | OBJ_NODATA, is_even, nullptr);
		// The model forgets the same keys the walk removed, so the two can be compared again.
		std::erase_if(model, [](const auto &entry) { return entry.first % 2 == 0; });
		check(", after a walk unlinked the even keys");

		/* A walk whose callback unlinks members other than the one it is given. */
		struct Walk {
			ao2_container *c;
			std::map<int, Item *> *model;
		} walk{c, &model};
		auto unlink_next = [](void *obj, void *arg, int) {
			auto *w = static_cast<Walk *>(arg);
			// upper_bound finds the smallest key above the visited one. With the even keys gone, a
			// visit to 1 removes 3 if it is still present, a member the walk may not have reached
			// yet.
			const auto next = w->model->upper_bound(static_cast<Item *>(obj)->key);
			if (next != w->model->end() && next->first % 3 == 0) {
				ao2_unlink(w->c, next->second);
				// Erased along with the unlink, because the model's pointer dangles once the
				// container's reference is gone.
				w->model->erase(next);
			}
			return 0;
		};
		ao2_callback(c, OBJ_NODATA | OBJ_MULTIPLE, unlink_next, &walk);
		check(", after a walk's callback unlinked others");

		ao2_ref(c, -1);
		EXPECT_EQ(destroyed, made) << t.name << ": the container releases what it holds";
	}
}

TEST_F(Obj2, CallbackMayChangeTheContainerItWalks)
{
	// A single bucket makes the walk follow the order of linking, so the next key is also the next
	// member.
	ao2_container *c = make_filled(10, 1);
	/* Each visit unlinks the member after it: every other member is visited. */
	struct Walk {
		ao2_container *c;
		std::vector<int> seen;
	} walk{c, {}};
	auto unlink_next = [](void *obj, void *arg, int) {
		auto *w = static_cast<Walk *>(arg);
		const int next = static_cast<Item *>(obj)->key + 1;
		w->seen.push_back(static_cast<Item *>(obj)->key);
		// A visit to 0 removes 1, a visit to 2 removes 3, and so on up to 8, which leaves the five
		// even keys.
		ao2_find(w->c, &next, OBJ_SEARCH_KEY | OBJ_UNLINK | OBJ_NODATA);
		return 0;
	};
	ao2_callback(c, OBJ_NODATA | OBJ_MULTIPLE, unlink_next, &walk);
	EXPECT_EQ(walk.seen, (std::vector<int>{0, 2, 4, 6, 8}));
	EXPECT_EQ(ao2_container_count(c), 5);

	/* A visit that unlinks the member it is given. */
	auto unlink_self = [](void *obj, void *arg, int) -> int {
		// The walk is also asked to unlink what matches, so each member is up for removal twice.
		// Its container reference may be dropped just once, and exactly ten destroyed items show
		// that.
		ao2_unlink(static_cast<ao2_container *>(arg), obj);
		return CMP_MATCH;
	};
	ao2_callback(c, OBJ_NODATA | OBJ_MULTIPLE | OBJ_UNLINK, unlink_self, c);
	EXPECT_EQ(ao2_container_count(c), 0);
	EXPECT_EQ(destroyed, 10);
	ao2_ref(c, -1);
}

TEST_F(Obj2, LinksFindsAndUnlinksFromManyThreadsLoseNoObject)
{
	ao2_container *c =
		ao2_container_alloc_hash(AO2_ALLOC_OPT_LOCK_MUTEX, 0, 31, item_hash, nullptr, item_cmp);
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; ++t) {
		threads.emplace_back([c, t] {
			for (int i = 0; i < 2000; ++i) {
				// Each thread has its own range of keys, so no thread can remove an item another
				// one is about to look for.
				const int key = t * 100000 + i;
				Item *item = make_item(key);
				ao2_link(c, item);
				ao2_ref(item, -1);
				Item *found = static_cast<Item *>(ao2_find(c, &key, OBJ_SEARCH_KEY));
				ASSERT_NE(found, nullptr);
				if (i % 2 == 0) {
					// The reference from the find keeps the item valid through the unlink, until
					// it is dropped below.
					ao2_unlink(c, found);
				}
				ao2_ref(found, -1);
			}
		});
	}
	for (auto &thread : threads) {
		thread.join();
	}
	// Each of the four threads unlinks its 1000 even-numbered items and leaves 1000.
	EXPECT_EQ(ao2_container_count(c), 4000);
	ao2_ref(c, -1);
	EXPECT_EQ(destroyed, 8000);
}

TEST_F(Obj2, LiveObjectsAreCountedBySiteAndTag)
{
	// The account covers the whole process, so the totals below hold only if earlier tests
	// released their objects.
	ASSERT_EQ(tarq::obj2::live(), 0u) << tarq::obj2::report();
	// clang-format off
	void *tagged = __ao2_alloc(8, nullptr, AO2_ALLOC_OPT_LOCK_NOLOCK, "sensor track", __FILE__, __LINE__, __func__); const int line = __LINE__;
	// clang-format on
	ao2_container *c = make_filled(3);
	EXPECT_EQ(tarq::obj2::live(), 5u) << "three items and the container, and the tagged object";

	bool named = false;
	for (const auto &site : tarq::obj2::sites()) {
		if (site.tag == "sensor track") {
			named = true;
			// The creation and the reading of __LINE__ stand on one source line so that the two
			// numbers agree.
			EXPECT_EQ(site.line, line);
			EXPECT_EQ(site.file, __FILE__);
			EXPECT_EQ(site.objects, 1u);
		}
	}
	EXPECT_TRUE(named) << tarq::obj2::report();
	EXPECT_NE(tarq::obj2::report().find("[sensor track]: 1 object"), std::string::npos)
		<< tarq::obj2::report();

	ao2_ref(tagged, -1);
	ao2_ref(c, -1);
	EXPECT_EQ(tarq::obj2::live(), 0u) << tarq::obj2::report();
}

TEST_F(Obj2, RefHolderReleasesItsReference)
{
	{
		// The holder takes over the reference from make_item without adding one; an extra one
		// would leave the item undestroyed at the end.
		tarq::obj2::Ref<Item> item(make_item(1));
		// Moving empties the source, so one holder is left to release the reference when the block
		// ends.
		tarq::obj2::Ref<Item> moved(std::move(item));
		EXPECT_FALSE(item);
		EXPECT_EQ(moved->key, 1);
	}
	EXPECT_EQ(destroyed, 1);
}

} // namespace
