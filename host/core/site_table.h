/*
 * SiteTable: an insert-only, lock-free table of account records keyed by the
 * caller's source position (and whatever else a service adds to the key).
 *
 * Tracked memory and objects look up their record on every allocation, from
 * any thread, so the lookup is a hash of pointers and a few atomic loads; a
 * record is created once per distinct site and lives as long as the process
 * (the table stays reachable, so leak checkers see no loss). The texts of a
 * site are copied at creation: the module that passed them may be unloaded
 * while its records are still reported.
 */
#ifndef TARQ_HOST_SITE_TABLE_H
#define TARQ_HOST_SITE_TABLE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>

namespace tarq::detail {

/* Record must offer: Record(const Key &), bool matches(const Key &) const. */
template <typename Key, typename Record, size_t Capacity = 8192>
class SiteTable {
	static_assert((Capacity & (Capacity - 1)) == 0, "capacity is a power of two");

public:
	SiteTable() = default;
	SiteTable(const SiteTable &) = delete;
	SiteTable &operator=(const SiteTable &) = delete;

	/* The record of key; overflow (which exists for ever) when the table is full. */
	Record *find_or_add(const Key &key, uint64_t hash, Record *overflow)
	{
		size_t index = static_cast<size_t>(hash) & (Capacity - 1);
		for (size_t probe = 0; probe < Capacity; ++probe) {
			std::atomic<Record *> &slot = slots_[(index + probe) & (Capacity - 1)];
			Record *record = slot.load(std::memory_order_acquire);
			if (record == nullptr) {
				Record *fresh = new Record(key);
				if (slot.compare_exchange_strong(record, fresh, std::memory_order_acq_rel,
					    std::memory_order_acquire)) {
					return fresh;
				}
				delete fresh; /* another thread filled the slot: look at its record */
			}
			if (record->matches(key)) {
				return record;
			}
		}
		return overflow;
	}

	/* Calls fn(record) for every record made so far. */
	void for_each(const std::function<void(const Record &)> &fn) const
	{
		for (const auto &slot : slots_) {
			if (const Record *record = slot.load(std::memory_order_acquire)) {
				fn(*record);
			}
		}
	}

private:
	std::atomic<Record *> slots_[Capacity] = {};
};

/* A hash of a few words, good enough to spread pointers over the table. */
inline uint64_t mix_hash(std::initializer_list<uint64_t> words)
{
	uint64_t h = 0x9e3779b97f4a7c15ull;
	for (uint64_t w : words) {
		h ^= w + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
		h *= 0xff51afd7ed558ccdull;
		h ^= h >> 33;
	}
	return h;
}

} // namespace tarq::detail

#endif /* TARQ_HOST_SITE_TABLE_H */
