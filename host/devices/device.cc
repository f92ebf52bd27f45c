/*
 * The registry of device interfaces. Driver modules register their tables
 * when they load and unregister them when they unload; the device runner
 * finds them by name. Every function is safe on any thread: the registry's
 * mutex guards the chain, which runs through each table's entry pointer.
 */
#include "host/devices/device.h"

#include "host/core/interface_registry.h"
#include "host/core/journal.h"
#include "tarq/logger.h"

namespace {

struct DeviceChain {
	static tarq_device_interface *&next(tarq_device_interface &iface) { return iface.entry; }
};

using Registry = tarq::detail::InterfaceRegistry<tarq_device_interface, DeviceChain>;

Registry &registry()
{
	static Registry instance;
	return instance;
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
	if (!registry().add(iface)) {
		tarq_log_error("Device interface '%s' is registered already\n", iface->name);
		return -1;
	}
	return 0;
}

int tarq_device_interface_unregister(tarq_device_interface *iface)
{
	tarq::journal::note("tarq_device_interface_unregister",
		iface != nullptr && iface->name != nullptr ? iface->name : "");
	if (iface == nullptr) {
		return -1;
	}
	if (registry().remove(iface)) {
		return 0;
	}
	tarq_log_error("Device interface '%s' is not registered\n", iface->name ? iface->name : "");
	return -1;
}

namespace tarq::devices {

const tarq_device_interface *find_interface(std::string_view name)
{
	return registry().find(name);
}

std::vector<std::string> interface_names()
{
	return registry().names();
}

} // namespace tarq::devices
