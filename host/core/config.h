/*
 * The host's configuration: its INI file, the settings read from it, and the
 * store of configured devices (the categories behind tarq_get_device_config_attr).
 *
 * The file (see etc/tarq.conf); every key is one row of the table in
 * config.cc, with its kind (host/core/config_kinds.h), default and bounds:
 *   [general]        module_dir (path, "."), modules (names, loaded in order; an
 *                    indented line lists more), var_dir (path, "var"), log_file
 *                    (path; empty for stderr)
 *   [debug]          level (integer), per_module and devices (yes/no)
 *   [debug_modules]  <module name or source file base name> = <level>
 *   [grpc]           ca_file (path), target_name_override
 *   [audit]          stop_timeout (seconds, 10), queue_limit (MiB, 64)
 *   [snapshots]      max_age (seconds, decimals allowed, 2): an older picture is
 *                    not taken; min_free (a size or a percentage of the
 *                    filesystem, 5%): the free space kept for the audit log;
 *                    max_bytes (size, 1G) and keep_days (integer, 30; 0 keeps
 *                    them forever): retention; dir (path; <var_dir>/snapshots)
 *   [http]           listen (host:port; absent: no HTTP), token_file,
 *                    certificate_file, privatekey_file (paths), max_connections
 *                    (integer, 64), connection_timeout (seconds, 30),
 *                    max_request_bytes (size, 64K)
 *   [mqtt]           url (mqtt:// or mqtts://; absent: no MQTT), topic_prefix
 *                    (topic, "tarq"), username, password_file, ca_file (paths),
 *                    client_id ("tarq-<host name>")
 *   [device:<objid>] the device's attributes; "interface" (required) names the
 *                    driver and is kept among the attributes too
 * Unknown sections and keys are errors, so a misspelt key never goes unseen;
 * so are a key given twice in one section, an indented line (inih would
 * continue the previous value with it; only modules takes such lines) and a
 * line longer than inih's buffer (ini_max_line - 1 characters). An error
 * quotes a key or value only when it is short (32 characters at most), as a
 * longer one may be part of a key or certificate.
 *
 * What needs more than one value (a device's keys, an address that needs a
 * token) is checked by the caller's Checks, run on the file's values before
 * they take effect. load() replaces the settings and the devices only when
 * the whole file is good, and then also sets option_debug, tarq_options and
 * the per-module levels. Every function here is safe on any thread; a
 * Device's category is lent and lives until its device is removed or the
 * store is reset.
 */
#ifndef TARQ_HOST_CONFIG_H
#define TARQ_HOST_CONFIG_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/core/config_kinds.h"
#include "tarq/config.h"

namespace tarq::config {

/* The file's values as a check sees them, before they take effect. */
class View {
public:
	explicit View(const Values &values) : values_(values) {}
	/* The value of [section] name: its text (or default), its line (0 when not given). */
	const Value &get(const char *section, const char *name) const { return values_.get(section, name); }

private:
	const Values &values_;
};

/*
 * A check of the whole file: false, with *why and *line (0: none), when the
 * values do not go together.
 */
using Check = std::function<bool(const View &view, std::string *why, int *line)>;

/* A check of each [device:<objid>] section whose interface is the given one. */
struct DeviceCheck {
	std::string interface;
	/* false, with *why and *line (0: the section's first line), when the section is refused */
	std::function<bool(const tarq_category *category, std::string *why, int *line)> check;
};

struct Checks {
	std::vector<Check> settings;
	std::vector<DeviceCheck> devices;
};

/*
 * Reads the file at path, and runs checks over it. False, with *error naming
 * the file and line, on any fault.
 */
bool load(const std::string &path, std::string *error, const Checks &checks = {});

/* The host's keys, one row each (a "*" row takes any name of its section). */
std::span<const Key> keys();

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

/* [snapshots] max_age; 2 s when not configured. */
std::chrono::milliseconds snapshots_max_age();
/* [snapshots] min_free: bytes, or a percentage of the filesystem's size. */
struct FreeSpace {
	std::uint64_t bytes = 0;
	double percent = -1; /* from 0 to 100; -1 when given in bytes */
};
FreeSpace snapshots_min_free();
/* [snapshots] max_bytes; 1 GiB when not configured. */
std::uint64_t snapshots_max_bytes();
/* [snapshots] keep_days; 30 when not configured, 0 to keep them forever. */
int snapshots_keep_days();
/* [snapshots] dir; <var_dir>/snapshots when not configured. */
std::string snapshots_dir();

/* [http] listen; nothing when HTTP is off. */
std::optional<HostPort> http_listen();
/* [http] token_file, certificate_file, privatekey_file; empty when not configured. */
std::string http_token_file();
std::string http_certificate_file();
std::string http_privatekey_file();
/* [http] max_connections; 64 when not configured. */
int http_max_connections();
/* [http] connection_timeout; 30 s when not configured. */
std::chrono::seconds http_connection_timeout();
/* [http] max_request_bytes; 64 KiB when not configured. */
std::uint64_t http_max_request_bytes();

/* [mqtt] url as written; empty when MQTT is off. */
std::string mqtt_url();
/* [mqtt] topic_prefix; "tarq" when not configured. */
std::string mqtt_topic_prefix();
/* [mqtt] username, password_file, ca_file; empty when not configured. */
std::string mqtt_username();
std::string mqtt_password_file();
std::string mqtt_ca_file();
/* [mqtt] client_id; "tarq-<host name>" when not configured. */
std::string mqtt_client_id();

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

} // namespace tarq::config

#endif /* TARQ_HOST_CONFIG_H */
