/*
 * Frame processors, the host side: the registry that processor modules fill
 * with tarq_frameprocessor_interface_register and that the camera pipeline
 * reads to attach processors by name.
 *
 * The registry chains the interfaces through their own entry.next, in
 * registration order. It is safe on any thread; the tables it hands out are
 * lent and stay valid until their module unregisters them.
 */
#ifndef TARQ_HOST_FRAMEPROCESSOR_H
#define TARQ_HOST_FRAMEPROCESSOR_H

#include <string>
#include <string_view>
#include <vector>

#include "tarq/frameprocessor.h"

namespace tarq::frameprocessors {

/* The registered interface of that name (exact match), or nullptr. */
const tarq_frameprocessor_interface *find(std::string_view name);

/* The names of the registered interfaces, in registration order. */
std::vector<std::string> names();

} // namespace tarq::frameprocessors

#endif /* TARQ_HOST_FRAMEPROCESSOR_H */
