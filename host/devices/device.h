/*
 * Device interfaces, the host side: the registry that driver modules fill
 * with tarq_device_interface_register and that the device runner reads.
 *
 * The registry chains the interfaces through their own entry pointer, in
 * registration order. It is safe on any thread; the tables it hands out are
 * lent and stay valid until their module unregisters them.
 */
#ifndef TARQ_HOST_DEVICE_H
#define TARQ_HOST_DEVICE_H

#include <string>
#include <string_view>
#include <vector>

#include "tarq/device.h"

namespace tarq::devices {

/* The registered interface of that name (exact match), or nullptr. */
const tarq_device_interface *find_interface(std::string_view name);

/* The names of the registered interfaces, in registration order. */
std::vector<std::string> interface_names();

} // namespace tarq::devices

#endif /* TARQ_HOST_DEVICE_H */
