/*
 * The registry of frame-processor interfaces. Processor modules register
 * their tables when they load and unregister them when they unload; the
 * camera pipeline finds them by name. Every function is safe on any thread:
 * one mutex guards the chain, which runs through each table's entry.next.
 */
#include "host/media/frameprocessor.h"

#include <mutex>

#include "host/core/journal.h"
#include "tarq/logger.h"

namespace {

struct Registry {
	std::mutex mutex;
	tarq_frameprocessor_interface *first = nullptr;
};

Registry &registry()
{
	static Registry instance;
	return instance;
}

/* The link that points at the interface called name, or at the chain's end. */
tarq_frameprocessor_interface **link_of(Registry &r, std::string_view name)
{
	tarq_frameprocessor_interface **link = &r.first;
	while (*link != nullptr && name != (*link)->name) {
		link = &(*link)->entry.next;
	}
	return link;
}

} // namespace

int tarq_frameprocessor_interface_register(tarq_frameprocessor_interface *iface)
{
	tarq::journal::note("tarq_frameprocessor_interface_register",
		(iface != nullptr) && iface->name != nullptr ? iface->name : "");
	if (iface == nullptr || iface->name == nullptr || !*iface->name) {
		tarq_log_error("Frame processor without a name: not registered\n");
		return -1;
	}
	if (iface->init == nullptr || iface->process == nullptr) {
		tarq_log_error("Frame processor '%s' has no %s callback: not registered\n", iface->name,
			iface->init ? "process" : "init");
		return -1;
	}
	auto &r = registry();
	std::lock_guard lock(r.mutex);
	tarq_frameprocessor_interface **link = link_of(r, iface->name);
	if (*link != nullptr) {
		tarq_log_error("Frame processor '%s' is registered already\n", iface->name);
		return -1;
	}
	iface->entry.next = nullptr;
	*link = iface;
	return 0;
}

int tarq_frameprocessor_interface_unregister(tarq_frameprocessor_interface *iface)
{
	tarq::journal::note("tarq_frameprocessor_interface_unregister",
		(iface != nullptr) && iface->name != nullptr ? iface->name : "");
	if (iface == nullptr) {
		return -1;
	}
	auto &r = registry();
	std::lock_guard lock(r.mutex);
	for (tarq_frameprocessor_interface **link = &r.first; *link != nullptr; link = &(*link)->entry.next) {
		if (*link == iface) {
			*link = iface->entry.next;
			iface->entry.next = nullptr;
			return 0;
		}
	}
	tarq_log_error("Frame processor '%s' is not registered\n", iface->name ? iface->name : "");
	return -1;
}

namespace tarq::frameprocessors {

const tarq_frameprocessor_interface *find(std::string_view name)
{
	auto &r = registry();
	std::lock_guard lock(r.mutex);
	return *link_of(r, name);
}

std::vector<std::string> names()
{
	auto &r = registry();
	std::lock_guard lock(r.mutex);
	std::vector<std::string> result;
	for (auto *i = r.first; i != nullptr; i = i->entry.next) {
		result.emplace_back(i->name);
	}
	return result;
}

} // namespace tarq::frameprocessors
