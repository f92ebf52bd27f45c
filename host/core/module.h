/*
 * The module loader, the host's side.
 *
 * load() opens a module library (dlopen, RTLD_NOW | RTLD_LOCAL: a module
 * takes the host's functions from the process). The library's load-time
 * constructor registers its record while dlopen runs; a record whose
 * buildopt_sum differs from TARQ_BUILDOPT_SUM is refused with a message that
 * names the module, and the library is closed without its load being called.
 * Otherwise the record's load runs; anything but TARQ_MODULE_LOAD_SUCCESS
 * closes the library again (a module undoes its own half-done load).
 *
 * Unloading calls the record's unload, withdraws the functions the module
 * still provides, then closes the library; unload_all() goes in reverse order
 * of loading. Both note "module_load:<name>" / "module_unload:<name>" in the
 * journal.
 *
 * A record must be writable: the host stores its handle in `self` at
 * registration. Loading and unloading are serialised; call them from one
 * thread at a time (normally the main thread).
 */
#ifndef TARQ_HOST_MODULE_H
#define TARQ_HOST_MODULE_H

#include <string>
#include <vector>

#include "tarq/module.h"

namespace tarq::modules {

/* Loads the library at path. False, with *error saying why (module name and path), on failure. */
bool load(const std::string &path, std::string *error);

/* Unloads the module called name; false, with *error, when none is loaded. */
bool unload(const std::string &name, std::string *error = nullptr);

/* Unloads every module, the last loaded first. */
void unload_all();

/* Names of the loaded modules, in load order. */
std::vector<std::string> loaded();

} // namespace tarq::modules

#endif /* TARQ_HOST_MODULE_H */
