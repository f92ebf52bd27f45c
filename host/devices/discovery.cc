/*
 * Discovery items: the record a device probe or discovery hands to the host.
 *
 * An item is an __ao2 object. Its string fields live in the item's pool: each
 * set stores a tracked copy and frees the one it replaces, and the item's
 * destructor frees what is left, with attrs, the stream vectors (their
 * elements are tracked blocks owned by the item) and the picture. A pool
 * holds at most max_pool_bytes of text; a set beyond that is refused.
 *
 * Items are made and filled on the prober's thread; an item is not shared
 * while it is filled, so the pool has no lock.
 */
#include <cstring>
#include <map>
#include <new>

#include "tarq/discovery.h"
#include "tarq/obj2.h"
#include "tarq/utils.h"

struct tarq_string_field_pool {
	std::map<const char **, char *> texts; /* field address -> its tracked text */
	size_t bytes = 0;
};

namespace {

constexpr size_t max_pool_bytes = 64 * 1024;
const char empty_field[] = "";

void free_vector(tarq_vector &v)
{
	for (size_t i = 0; (v.elems != nullptr) && i < v.current; ++i) {
		tarq_free(v.elems[i]);
	}
	tarq_free(v.elems);
	v = {};
}

void item_destructor(void *obj)
{
	auto *item = static_cast<tarq_discovery_item *>(obj);
	if (auto *pool = item->__field_mgr_pool) {
		for (auto &[field, text] : pool->texts) {
			tarq_free(text);
		}
		delete pool;
	}
	tarq_category_destroy(item->attrs);
	free_vector(item->vstreams);
	free_vector(item->astreams);
	tarq_free(item->jpg);
}

} // namespace

tarq_discovery_item *tarq_discovery_item_alloc(void)
{
	auto *item = static_cast<tarq_discovery_item *>(__ao2_alloc(sizeof(tarq_discovery_item),
		item_destructor, AO2_ALLOC_OPT_LOCK_MUTEX, "discovery item", __FILE__, __LINE__, __func__));
	if (item == nullptr) {
		return nullptr;
	}
	memset(item, 0, sizeof *item);
	for (const char **field : {&item->interface, &item->model, &item->manufacturer, &item->firmware,
		     &item->serial, &item->addr, &item->name}) {
		*field = empty_field;
	}
	item->__field_mgr.last_alloc = empty_field;
	item->__field_mgr_pool = new (std::nothrow) tarq_string_field_pool();
	item->attrs = tarq_category_new("", "", -1);
	if (item->__field_mgr_pool == nullptr || item->attrs == nullptr) {
		ao2_t_ref(item, -1, "discovery item incomplete");
		return nullptr;
	}
	return item;
}

int __tarq_string_field_ptr_set(tarq_string_field_pool **pool, tarq_string_field_mgr *mgr, const char **field,
	const char *value)
{
	if (pool == nullptr || *pool == nullptr || mgr == nullptr || field == nullptr) {
		return -1;
	}
	tarq_string_field_pool &p = **pool;
	if (value == nullptr) {
		value = empty_field;
	}
	size_t size = strlen(value);
	auto old = p.texts.find(field);
	size_t old_size = old == p.texts.end() ? 0 : strlen(old->second);
	if (p.bytes - old_size + size > max_pool_bytes) {
		return -1;
	}

	char *copy = nullptr;
	if (size > 0) {
		copy = tarq_strdup(value);
		if (copy == nullptr) {
			return -1;
		}
	}
	if (old != p.texts.end()) {
		tarq_free(old->second);
		p.texts.erase(old);
	}
	p.bytes = p.bytes - old_size + size;
	if (copy != nullptr) {
		p.texts.emplace(field, copy);
	}
	*field = copy != nullptr ? copy : empty_field;
	mgr->last_alloc = *field;
	return 0;
}
