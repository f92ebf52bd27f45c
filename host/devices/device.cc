/*
 * The registry of device interfaces. Driver modules register their tables
 * when they load and unregister them when they unload; the device runner
 * finds them by name. Every function is safe on any thread: one mutex guards
 * the chain, which runs through each table's entry pointer.
 */
#include "host/devices/device.h"

#include <mutex>

#include "host/core/journal.h"
#include "tarq/logger.h"

namespace {

struct Registry {
	std::mutex mutex;
	tarq_device_interface *first = nullptr;
};

Registry &registry()
{
	static Registry instance;
	return instance;
}

/* The link that points at the interface called name, or at the chain's end. */
tarq_device_interface **link_of(Registry &r, std::string_view name)
{
	tarq_device_interface **link = &r.first;
	while (*link != nullptr && name != (*link)->name) {
		link = &(*link)->entry;
	}
	return link;
}

} // namespace

int tarq_device_interface_register(tarq_device_interface *iface)
{
	tarq::journal::note("tarq_device_interface_register",
		iface != nullptr && iface->name != nullptr ? iface->name : "");
	if (iface == nullptr || iface->name == nullptr || !*iface->name) {
		tarq_log_error("Device interface without a name: not registered\n");
		return -1;
	}
	auto &r = registry();
	std::lock_guard lock(r.mutex);
	tarq_device_interface **link = link_of(r, iface->name);
	if (*link != nullptr) {
		tarq_log_error("Device interface '%s' is registered already\n", iface->name);
		return -1;
	}
	iface->entry = nullptr;
	*link = iface;
	return 0;
}

int tarq_device_interface_unregister(tarq_device_interface *iface)
{
	tarq::journal::note("tarq_device_interface_unregister",
		iface != nullptr && iface->name != nullptr ? iface->name : "");
	if (iface == nullptr) {
		return -1;
	}
	auto &r = registry();
	std::lock_guard lock(r.mutex);
	for (tarq_device_interface **link = &r.first; *link != nullptr; link = &(*link)->entry) {
		if (*link == iface) {
			*link = iface->entry;
			iface->entry = nullptr;
			return 0;
		}
	}
	tarq_log_error("Device interface '%s' is not registered\n", iface->name ? iface->name : "");
	return -1;
}

namespace tarq::devices {

const tarq_device_interface *find_interface(std::string_view name)
{
	auto &r = registry();
	std::lock_guard lock(r.mutex);
	return *link_of(r, name);
}

std::vector<std::string> interface_names()
{
	auto &r = registry();
	std::lock_guard lock(r.mutex);
	std::vector<std::string> names;
	for (auto *i = r.first; i != nullptr; i = i->entry) {
		names.emplace_back(i->name);
	}
	return names;
}

} // namespace tarq::devices
