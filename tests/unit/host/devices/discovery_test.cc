/*
 * Discovery items: empty fields and attributes at first, string fields that
 * replace their texts and refuse what does not fit, and a destructor that
 * frees all the item owns (the test main counts it).
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/core/obj2.h"
#include "tarq/discovery.h"
#include "tarq/utils.h"

namespace {

using Item = tarq::obj2::Ref<tarq_discovery_item>;

TEST(DiscoveryItem, StartsEmpty)
{
	Item item(tarq_discovery_item_alloc());
	ASSERT_TRUE(item);
	// An unset string field points at an empty string and is not null, so it can be read without a
	// null check.
	for (const char *field : {item->interface, item->model, item->manufacturer, item->firmware,
		     item->serial, item->addr, item->name}) {
		ASSERT_NE(field, nullptr);
		EXPECT_STREQ(field, "");
	}
	ASSERT_NE(item->attrs, nullptr);
	EXPECT_EQ(tarq_category_first(item->attrs), nullptr);
	EXPECT_EQ(item->jpg, nullptr);
	EXPECT_EQ(item->entry, nullptr);
}

TEST(DiscoveryItem, StringFieldsKeepCopies)
{
	Item item(tarq_discovery_item_alloc());
	std::string value = "Sintela";
	ASSERT_EQ(tarq_string_field_set(item.get(), interface, value.c_str()), 0);
	// Both texts are seven characters, so the string overwrites its buffer in place; a field that
	// had kept the caller's pointer would now read "changed".
	value = "changed";
	EXPECT_STREQ(item->interface, "Sintela");
	EXPECT_EQ(item->__field_mgr.last_alloc, item->interface);

	static const struct {
		const char *name;
		const char *value;
		const char *reads;
	} cases[] = {
		{"replaced", "Onyx 2", "Onyx 2"},
		{"emptied", "", ""},
		{"NULL reads as empty", nullptr, ""},
		{"set again", "v1.2", "v1.2"},
	};
	// The rows run in order on one item, so each starts from the value the row before left: "v1.2"
	// is set on a field that NULL has just emptied.
	for (const auto &c : cases) {
		ASSERT_EQ(tarq_string_field_set(item.get(), firmware, c.value), 0) << c.name;
		EXPECT_STREQ(item->firmware, c.reads) << c.name;
	}
	EXPECT_STREQ(item->interface, "Sintela") << "other fields keep theirs";
}

TEST(DiscoveryItem, FieldThatDoesNotFitKeepsItsValue)
{
	Item item(tarq_discovery_item_alloc());
	ASSERT_EQ(tarq_string_field_set(item.get(), model, "small"), 0);
	// 1 << 20 is 1,048,576 characters; the set must return -1 and leave "small" readable.
	std::string huge(1 << 20, 'x');
	EXPECT_EQ(tarq_string_field_set(item.get(), model, huge.c_str()), -1);
	EXPECT_STREQ(item->model, "small");
	EXPECT_EQ(__tarq_string_field_ptr_set(nullptr, &item->__field_mgr, &item->model, "x"), -1);
}

TEST(DiscoveryItem, DestructorFreesWhatTheItemOwns)
{
	tarq_discovery_item *item = tarq_discovery_item_alloc();
	ASSERT_NE(item, nullptr);
	tarq_string_field_set(item, serial, "SN-1");
	tarq_string_field_set(item, addr, "10.0.0.5");
	tarq_variable_append(item->attrs, tarq_variable_new("channels", "4", ""));
	// Nothing in the test frees this buffer or the stream list below; both are left to the
	// destructor.
	item->jpg = static_cast<unsigned char *>(tarq_calloc(1, 16));
	item->jpg_size = 16;
	item->vstreams.elems = static_cast<void **>(tarq_calloc(2, sizeof(void *)));
	item->vstreams.max = 2;
	item->vstreams.elems[0] = tarq_strdup("stream 1");
	// One of the two slots is filled; the other stays null from the calloc.
	item->vstreams.current = 1;
	// Drops the test's only reference, which runs the destructor, so item must not be used
	// afterwards.
	ao2_ref(item, -1);
}

} // namespace
