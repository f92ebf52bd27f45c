// The slot where test doubles stand in for a service: the newest one
// installed is asked, removals in any order bring the right one back up, and
// what was handed out outlives its removal.
#include "host/core/slot.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using tarq::detail::Slot;

struct Item {
	int id;
};

std::vector<int> ids(const std::vector<std::shared_ptr<Item>> &items)
{
	std::vector<int> out;
	for (const auto &item : items) {
		out.push_back(item->id);
	}
	return out;
}

TEST(Slot, TheNewestItemIsAskedAndRemovalsInAnyOrderBringTheRightOneUp)
{
	static const struct {
		const char *name;
		std::vector<int> removed; /* ids, in order, of three installed as 1, 2, 3 */
		std::vector<int> current; /* the one asked after each removal; 0 for none */
	} cases[] = {
		{"newest first", {3, 2, 1}, {2, 1, 0}},
		{"oldest first", {1, 2, 3}, {3, 3, 0}},
		{"the middle one first", {2, 3, 1}, {3, 1, 0}},
	};
	for (const auto &c : cases) {
		Slot<Item> slot;
		EXPECT_EQ(slot.current(), nullptr) << c.name;
		std::vector<std::shared_ptr<Item>> items;
		for (int id : {1, 2, 3}) {
			items.push_back(std::make_shared<Item>(Item{id}));
			slot.install(items.back());
			EXPECT_EQ(slot.current()->id, id) << c.name;
		}
		EXPECT_EQ(ids(slot.all()), (std::vector<int>{3, 2, 1})) << c.name << ": newest first";
		for (size_t i = 0; i < c.removed.size(); ++i) {
			slot.remove(items[c.removed[i] - 1].get());
			const auto now = slot.current();
			EXPECT_EQ(now ? now->id : 0, c.current[i])
				<< c.name << ", after removing " << c.removed[i];
		}
		EXPECT_TRUE(slot.all().empty()) << c.name;
	}
}

TEST(Slot, WhatWasHandedOutOutlivesItsRemoval)
{
	Slot<Item> slot;
	std::weak_ptr<Item> seen;
	std::shared_ptr<Item> held;
	{
		auto item = std::make_shared<Item>(Item{7});
		seen = item;
		slot.install(std::move(item));
		held = slot.current();
		slot.remove(held.get());
	}
	EXPECT_EQ(slot.current(), nullptr);
	ASSERT_FALSE(seen.expired()) << "the holder keeps it";
	EXPECT_EQ(held->id, 7);
	held.reset();
	EXPECT_TRUE(seen.expired()) << "the slot kept no reference after the removal";
}

} // namespace
