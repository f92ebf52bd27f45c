/*
 * The registry of frame-processor interfaces. Processor modules register
 * their tables when they load and unregister them when they unload; the
 * camera pipeline finds them by name. Every function is safe on any thread:
 * the registry's mutex guards the chain, which runs through each table's
 * entry.next.
 */
#include "host/media/frameprocessor.h"

#include "host/core/interface_registry.h"
#include "host/core/journal.h"
#include "tarq/logger.h"

namespace {

struct ProcessorChain {
	static tarq_frameprocessor_interface *&next(tarq_frameprocessor_interface &iface)
	{
		return iface.entry.next;
	}
};

using Registry = tarq::detail::InterfaceRegistry<tarq_frameprocessor_interface, ProcessorChain>;

Registry &registry()
{
	static Registry instance;
	return instance;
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
	if (!registry().add(iface)) {
		tarq_log_error("Frame processor '%s' is registered already\n", iface->name);
		return -1;
	}
	return 0;
}

int tarq_frameprocessor_interface_unregister(tarq_frameprocessor_interface *iface)
{
	tarq::journal::note("tarq_frameprocessor_interface_unregister",
		(iface != nullptr) && iface->name != nullptr ? iface->name : "");
	if (iface == nullptr) {
		return -1;
	}
	if (registry().remove(iface)) {
		return 0;
	}
	tarq_log_error("Frame processor '%s' is not registered\n", iface->name ? iface->name : "");
	return -1;
}

namespace tarq::frameprocessors {

const tarq_frameprocessor_interface *find(std::string_view name)
{
	return registry().find(name);
}

std::vector<std::string> names()
{
	return registry().names();
}

} // namespace tarq::frameprocessors
