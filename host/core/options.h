/*
 * The host's options, the host's side: setters of the global debug level,
 * the option flags and the per-module and per-file debug levels, and Scoped,
 * which restores all of them (for tests).
 *
 * The setters are meant for start-up (configuration) and tests, before other
 * threads read option_debug and tarq_options; the per-module levels are safe
 * to change and read on any thread.
 */
#ifndef TARQ_HOST_OPTIONS_H
#define TARQ_HOST_OPTIONS_H

#include <map>
#include <string>

#include "host/core/observers.h"
#include "tarq/options.h"

namespace tarq::options {

void set_debug(int level);
void set_flags(unsigned int flags);
/* Sets or clears one flag, e.g. TARQ_OPT_FLAG_DEBUG_MODULE. */
void set_flag(unsigned int flag, bool on);

/* The level of a module name or a source file's base name ("tracking.cc"). */
void set_module_level(const std::string &name, int level);
void clear_module_levels();
std::map<std::string, int> module_levels();

/* Saves the debug level, the flags and the module levels; restores them when it goes. */
class Scoped {
public:
	Scoped();
	~Scoped();
	Scoped(const Scoped &) = delete;
	Scoped &operator=(const Scoped &) = delete;

private:
	detail::ScopedOverride<int> debug_;
	detail::ScopedOverride<unsigned int> flags_;
	detail::ScopedOverride<std::map<std::string, int>> module_levels_;
};

} // namespace tarq::options

#endif /* TARQ_HOST_OPTIONS_H */
