/*
 * The host's configuration: its INI file, the settings read from it, and the
 * store of configured devices (the categories behind tarq_get_device_config_attr).
 *
 * The file (see etc/tarq.conf):
 *   [general]        module_dir, modules (names separated by commas or blanks,
 *                    loaded in order), var_dir, log_file
 *   [debug]          level (integer), per_module and devices (yes/no, true/false,
 *                    on/off, 1/0)
 *   [debug_modules]  <module name or source file base name> = <level>
 *   [grpc]           ca_file, target_name_override
 *   [audit]          stop_timeout (seconds), queue_limit (MiB)
 *   [device:<objid>] the device's attributes; "interface" (required) names the
 *                    driver and is kept among the attributes too
 * Unknown sections and keys are errors, so a misspelt key never goes unseen;
 * so are a key given twice in one section, an indented line (inih would
 * continue the previous value with it; only modules takes such lines) and a
 * line longer than inih's buffer (ini_max_line - 1 characters). An error
 * quotes a key or value only when it is short (32 characters at most), as a
 * longer one may be part of a key or certificate.
 *
 * load() replaces the settings and the devices only when the whole file is
 * good, and then also sets option_debug, tarq_options and the per-module levels.
 * Every function here is safe on any thread; a Device's category is lent and
 * lives until its device is removed or the store is reset.
 */
#ifndef TARQ_HOST_CONFIG_H
#define TARQ_HOST_CONFIG_H

#include <string>
#include <vector>

#include "tarq/config.h"

namespace tarq::config {

/* Reads the file at path. False, with *error naming the file and line, on any fault. */
bool load(const std::string &path, std::string *error);

/* Back to the defaults, with no devices (their categories are destroyed). */
void reset();

/* [general] module_dir; "." when not configured. */
std::string module_dir();
/* [general] modules, in order. */
std::vector<std::string> modules();

/* [general] var_dir; "var" (under the directory the host starts in) when not configured. */
std::string var_dir();
/* Also sets tarq_config_TARQ_VAR_DIR. */
void set_var_dir(const std::string &dir);

/* [audit] stop_timeout, in seconds; 10 when not configured. */
int audit_stop_timeout();
/* [audit] queue_limit, in MiB; 64 when not configured. */
int audit_queue_limit();

/* [general] log_file; empty for stderr. */
std::string log_file();

/* [grpc] ca_file; empty for the system's roots. */
std::string grpc_ca_file();
void set_grpc_ca_file(const std::string &path);
/* [grpc] target_name_override; empty for the host's own name. */
std::string grpc_target_name_override();
void set_grpc_target_name_override(const std::string &name);

struct Device {
	std::string objid;
	std::string interface;
	tarq_category *category; /* the store's */
};

/* The configured devices, in the order they were added. */
std::vector<Device> devices();

/*
 * Adds a device; the store takes category (and destroys it when the device is
 * removed, or at once when the objid is empty or taken: then false).
 */
bool add_device(const std::string &objid, const std::string &interface, tarq_category *category);

/* Removes a device and destroys its category; false when there is none. */
bool remove_device(const std::string &objid);

/* A yes/no value: yes, true, on, 1 or no, false, off, 0, in any case; false for anything else. */
bool parse_bool(const char *text, bool *out);

/* The names in a list separated by commas or blanks, empty names left out. */
std::vector<std::string> split_names(const char *text);

} // namespace tarq::config

#endif /* TARQ_HOST_CONFIG_H */
