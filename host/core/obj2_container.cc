/*
 * The hash containers of reference-counted objects (__ao2_container_*,
 * __ao2_find, __ao2_link, __ao2_unlink, __ao2_callback), on any thread.
 *
 * A container is an object whose payload holds its buckets. A bucket keeps
 * its members' hashes in one dense array beside the array of members, and an
 * index from each hash to its first member, so a lookup goes straight to the
 * members of an equal hash and calls the compare callback only on those;
 * 12 bytes per member, and 18 to 37 for each distinct hash in the index.
 */
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "host/core/obj2.h"
#include "host/core/obj2_object.h"
#include "tarq/logger.h"

namespace tarq::obj2 {
namespace {

/*
 * The members of one bucket, in link order, with their hashes, and an index
 * from each hash present to the first place that holds it: a search finds
 * its first candidate in constant time however full the bucket is, and only
 * members of an equal hash (rare with a good hash) are scanned for after it.
 *
 * The index is open addressing with linear probing over 16-byte slots, a
 * hash with its first place and member: a probe reads only the slots, one
 * cache line after the other, and a hit names its member without a look at
 * the member array, so the index may hold up to seven slots in eight. It
 * deletes by shifting back, so many links and unlinks leave no tombstones
 * behind. An erase is linear in the bucket's size, as the erase from the
 * arrays is anyway.
 */
class Bucket {
public:
	size_t size() const { return objs_.size(); }
	void *obj(size_t i) const { return objs_[i]; }

	void push_back(void *obj, uint32_t hash)
	{
		const uint32_t place = static_cast<uint32_t>(objs_.size());
		size_t slot = find_slot(hash);
		const bool new_hash = slots_.empty() || slots_[slot].place == kEmpty;
		if (new_hash && (distinct_ + 1) * 8 > slots_.size() * 7) {
			grow(); /* before anything changes: a failure leaves the bucket as it was */
			slot = find_slot(hash);
		}
		hashes_.push_back(hash);
		try {
			objs_.push_back(obj);
		} catch (...) {
			hashes_.pop_back();
			throw;
		}
		if (new_hash) {
			slots_[slot] = Slot{hash, place, obj};
			++distinct_;
		}
	}
	void erase(size_t i)
	{
		const uint32_t hash = hashes_[i];
		const size_t slot = find_slot(hash);
		if (slots_[slot].place == i) {
			const size_t next = next_with_hash(i + 1, hash);
			if (next < size()) {
				slots_[slot].place = static_cast<uint32_t>(next);
				slots_[slot].obj = objs_[next];
			} else {
				remove_slot(slot);
			}
		}
		hashes_.erase(hashes_.begin() + static_cast<std::ptrdiff_t>(i));
		objs_.erase(objs_.begin() + static_cast<std::ptrdiff_t>(i));
		if (objs_.empty()) {
			std::vector<Slot>().swap(slots_);
			distinct_ = 0;
			return;
		}
		for (Slot &s : slots_) {
			if (s.place != kEmpty && s.place > i) {
				--s.place;
			}
		}
	}
	/*
	 * The first place that holds a member of this hash, or size(); *obj is
	 * that member, read from the index slot so that a lookup does not wait on
	 * the member array as well.
	 */
	size_t first_with_hash(uint32_t hash, void **obj) const
	{
		if (slots_.empty()) {
			return size();
		}
		const Slot &slot = slots_[find_slot(hash)];
		if (slot.place == kEmpty) {
			return size();
		}
		*obj = slot.obj;
		return slot.place;
	}
	/* The first place at or after i whose member has this hash, or size(). */
	size_t next_with_hash(size_t i, uint32_t hash) const
	{
		const size_t n = hashes_.size();
		const uint32_t *hashes = hashes_.data();
		while (i < n && hashes[i] != hash) {
			++i;
		}
		return i;
	}
	/* The place of obj, or size(). */
	size_t index_of(const void *obj) const
	{
		return static_cast<size_t>(std::find(objs_.begin(), objs_.end(), obj) - objs_.begin());
	}

private:
	static constexpr uint32_t kEmpty = UINT32_MAX;
	struct Slot {
		uint32_t hash;
		uint32_t place; /* kEmpty in a free slot */
		void *obj;      /* the member at place */
	};

	/* A bucket's members share their hash modulo the bucket count: mix every bit. */
	size_t home(uint32_t hash) const
	{
		hash ^= hash >> 16;
		hash *= 0x85ebca6bu;
		hash ^= hash >> 13;
		hash *= 0xc2b2ae35u;
		hash ^= hash >> 16;
		return hash & (slots_.size() - 1);
	}
	/* The slot that holds this hash, or the empty slot where it would go. */
	size_t find_slot(uint32_t hash) const
	{
		if (slots_.empty()) {
			return 0;
		}
		const size_t mask = slots_.size() - 1;
		size_t slot = home(hash);
		while (slots_[slot].place != kEmpty && slots_[slot].hash != hash) {
			slot = (slot + 1) & mask;
		}
		return slot;
	}
	void grow()
	{
		std::vector<Slot> old(std::max<size_t>(8, slots_.size() * 2), Slot{0, kEmpty, nullptr});
		old.swap(slots_);
		for (const Slot &s : old) {
			if (s.place != kEmpty) {
				slots_[find_slot(s.hash)] = s;
			}
		}
	}
	/* Empties a slot and moves up the slots after it that it would hide. */
	void remove_slot(size_t hole)
	{
		const size_t mask = slots_.size() - 1;
		for (size_t slot = (hole + 1) & mask; slots_[slot].place != kEmpty;
			slot = (slot + 1) & mask) {
			const size_t want = home(slots_[slot].hash);
			/* It may fill the hole unless its home lies after the hole, up to it. */
			if (((slot - want) & mask) >= ((slot - hole) & mask)) {
				slots_[hole] = slots_[slot];
				hole = slot;
			}
		}
		slots_[hole].place = kEmpty;
		--distinct_;
	}

	std::vector<uint32_t> hashes_;
	std::vector<void *> objs_;
	std::vector<Slot> slots_; /* a power of two in size, or empty */
	size_t distinct_ = 0;     /* the slots in use */
};

struct Container {
	Container(unsigned int n, ao2_hash_fn *hash, ao2_callback_fn *cmp, bool locking)
		: hash_fn(hash), cmp_fn(cmp), locking(locking), buckets(n)
	{
	}

	ao2_hash_fn *hash_fn;
	ao2_callback_fn *cmp_fn;
	bool locking;
	std::recursive_mutex mutex;
	std::atomic<int> count{0};
	uint64_t version = 0; /* changes with every link and unlink: walks notice it */
	std::vector<Bucket> buckets;

	uint32_t hash_of(const void *arg, int flags) const
	{
		return hash_fn != nullptr ? static_cast<uint32_t>(hash_fn(arg, flags)) : 0;
	}
	Bucket &bucket_of(uint32_t hash) { return buckets[hash % buckets.size()]; }
};

Container *container_of(ao2_container *c)
{
	return reinterpret_cast<Container *>(c);
}

/* Holds a container's lock unless it has none or the caller holds it (OBJ_NOLOCK). */
class ContainerLock {
public:
	ContainerLock(Container *c, int flags) : c_(c->locking && !(flags & OBJ_NOLOCK) ? c : nullptr)
	{
		if (c_ != nullptr) {
			c_->mutex.lock();
		}
	}
	~ContainerLock()
	{
		if (c_ != nullptr) {
			c_->mutex.unlock();
		}
	}
	ContainerLock(const ContainerLock &) = delete;
	ContainerLock &operator=(const ContainerLock &) = delete;

private:
	Container *c_;
};

/* References to drop once the container is unlocked. */
class Releases {
public:
	~Releases()
	{
		for (void *obj : objs_) {
			adjust(obj, -1, TARQ_LOG_POS);
		}
	}
	void add(void *obj) { objs_.push_back(obj); }

private:
	std::vector<void *> objs_;
};

void erase_at(Container *c, Bucket &bucket, size_t index)
{
	bucket.erase(index);
	c->count.fetch_sub(1, std::memory_order_relaxed);
	++c->version;
}

/*
 * The walk under find and callback. by_hash: only members whose stored hash
 * equals arg's are offered to cb (find); holding: cb may change the container,
 * so the member offered holds a reference and its place is found again after.
 */
void *walk(Container *c, int flags, ao2_callback_fn *cb, void *arg, bool by_hash, bool holding,
	const char *file, int line, const char *func)
{
	Releases releases; /* declared before the lock: runs after it is released */
	ContainerLock lock(c, flags);

	const int search = flags & OBJ_SEARCH_MASK;
	size_t first = 0;
	size_t last = c->buckets.size() - 1;
	uint32_t hash = 0;
	if (search != 0 && c->hash_fn != nullptr) {
		hash = c->hash_of(arg, search);
		first = last = hash % c->buckets.size();
	} else {
		by_hash = false;
	}

	const bool wants_result = (flags & (OBJ_NODATA | OBJ_MULTIPLE)) == 0;
	void *result = nullptr;
	bool stop = false;
	for (size_t b = first; b <= last && !stop; ++b) {
		Bucket &bucket = c->buckets[b];
		for (size_t i = 0; !stop;) {
			void *indexed = nullptr;
			if (by_hash) {
				/* The index answers unless the first of the hash lies behind i. */
				const size_t at = bucket.first_with_hash(hash, &indexed);
				if (at >= i) {
					i = at;
				} else {
					i = bucket.next_with_hash(i, hash);
					indexed = nullptr;
				}
			}
			if (i >= bucket.size()) {
				break;
			}
			void *const obj = indexed != nullptr ? indexed : bucket.obj(i);
			int verdict = CMP_MATCH;
			bool present = true;
			if (cb != nullptr) {
				if (holding) {
					adjust(obj, 1, file, line, func);
					releases.add(obj);
					const uint64_t version = c->version;
					verdict = cb(obj, arg, flags);
					if (c->version != version) {
						const size_t at = bucket.index_of(obj);
						present = at < bucket.size();
						i = present ? at : std::min(i, bucket.size());
					}
				} else {
					verdict = cb(obj, arg, flags);
				}
			}
			if (verdict & CMP_MATCH) {
				if ((flags & OBJ_UNLINK) && present) {
					erase_at(c, bucket, i);
					present = false;
					if (wants_result && result == nullptr) {
						result = obj; /* the container's reference passes on */
					} else {
						releases.add(obj);
					}
				} else if (wants_result && result == nullptr) {
					adjust(obj, 1, file, line, func);
					result = obj;
				}
				if (!(flags & OBJ_MULTIPLE)) {
					stop = true;
				}
			}
			if (verdict & CMP_STOP) {
				stop = true;
			}
			if (present) {
				++i;
			}
		}
	}
	return result;
}

} // namespace

void container_destroy(void *obj)
{
	auto *c = static_cast<Container *>(obj);
	for (const Bucket &bucket : c->buckets) {
		for (size_t i = 0; i < bucket.size(); ++i) {
			adjust(bucket.obj(i), -1, TARQ_LOG_POS);
		}
	}
	c->~Container();
}

void container_lock(void *obj, bool lock)
{
	auto *c = static_cast<Container *>(obj);
	if (!c->locking) {
		return;
	}
	if (lock) {
		c->mutex.lock();
	} else {
		c->mutex.unlock();
	}
}

} // namespace tarq::obj2

using tarq::obj2::adjust;
using tarq::obj2::Container;
using tarq::obj2::container_of;

extern "C" {

struct ao2_container *__ao2_container_alloc_hash(unsigned int ao2_options, unsigned int,
	unsigned int n_buckets, ao2_hash_fn *hash_fn, ao2_sort_fn *, ao2_callback_fn *cmp_fn, const char *tag,
	const char *file, int line, const char *func)
{
	using namespace tarq::obj2;
	void *obj = __ao2_alloc(sizeof(Container), container_destroy, ao2_options, tag, file, line, func);
	if (obj == nullptr) {
		return nullptr;
	}
	const bool locking = (ao2_options & AO2_ALLOC_OPT_LOCK_MASK) != AO2_ALLOC_OPT_LOCK_NOLOCK;
	try {
		new (obj) Container(n_buckets ? n_buckets : 1, hash_fn, cmp_fn, locking);
	} catch (const std::bad_alloc &) {
		/* Nothing was built: free the object without running the container's destructor. */
		free_unbuilt(obj);
		return nullptr;
	}
	return reinterpret_cast<ao2_container *>(obj);
}

void *__ao2_find(struct ao2_container *c, const void *arg, unsigned int flags, const char *, const char *file,
	int line, const char *func)
{
	if (c == nullptr) {
		return nullptr;
	}
	Container *container = container_of(c);
	return tarq::obj2::walk(container, static_cast<int>(flags), container->cmp_fn,
		const_cast<void *>(arg), true, false, file, line, func);
}

int __ao2_link(struct ao2_container *c, void *obj, int flags, const char *, const char *file, int line,
	const char *func)
{
	if (c == nullptr || obj == nullptr) {
		tarq_log(TARQ_LOG_ERROR, file, line, func, "Link of %s",
			c != nullptr ? "a NULL object" : "into a NULL container");
		return 0;
	}
	Container *container = container_of(c);
	const uint32_t hash = container->hash_of(obj, OBJ_SEARCH_OBJECT);
	adjust(obj, 1, file, line, func);
	try {
		tarq::obj2::ContainerLock lock(container, flags);
		container->bucket_of(hash).push_back(obj, hash);
		container->count.fetch_add(1, std::memory_order_relaxed);
		++container->version;
	} catch (const std::bad_alloc &) {
		adjust(obj, -1, file, line, func);
		return 0;
	}
	return 1;
}

void *__ao2_unlink(struct ao2_container *c, void *obj, int flags, const char *, const char *file, int line,
	const char *func)
{
	using namespace tarq::obj2;
	if (c == nullptr || obj == nullptr) {
		return nullptr;
	}
	Container *container = container_of(c);
	const uint32_t hash = container->hash_of(obj, OBJ_SEARCH_OBJECT);
	bool found = false;
	{
		ContainerLock lock(container, flags);
		auto unlink_from = [&](Bucket &bucket) {
			const size_t at = bucket.index_of(obj);
			if (at == bucket.size()) {
				return false;
			}
			erase_at(container, bucket, at);
			return true;
		};
		found = unlink_from(container->bucket_of(hash));
		if (!found) {
			/* Its hash may have changed since it was linked. */
			for (auto &bucket : container->buckets) {
				if ((found = unlink_from(bucket))) {
					break;
				}
			}
		}
	}
	if (!found) {
		return nullptr;
	}
	adjust(obj, -1, file, line, func);
	return (flags & OBJ_NODATA) ? nullptr : obj;
}

void *__ao2_callback(struct ao2_container *c, int flags, ao2_callback_fn *cb_fn, void *arg, const char *,
	const char *file, int line, const char *func)
{
	if (c == nullptr) {
		return nullptr;
	}
	return tarq::obj2::walk(container_of(c), flags, cb_fn, arg, false, true, file, line, func);
}

int ao2_container_count(struct ao2_container *c)
{
	return c != nullptr ? container_of(c)->count.load(std::memory_order_relaxed) : 0;
}

} /* extern "C" */
