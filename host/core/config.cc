/*
 * Configuration categories and variables, the host's INI file (read with
 * inih) and the device store.
 *
 * A category and each variable are one tracked block apiece, their texts
 * stored behind the record, so a leaked category names the line that made it.
 * Every key of the file is a row of one table (table()), read by its kind
 * (host/core/config_kinds.h). The file is parsed into a Parsed record first
 * and committed only when the whole file is good. The store sits behind one mutex; loading happens at
 * start-up on the main thread, lookups on device threads.
 */
#include "host/core/config.h"

#include <ini.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "host/core/options.h"
#include "tarq/logger.h"
#include "tarq/utils.h"

struct tarq_category {
	const char *name;
	const char *file;
	int lineno;
	struct tarq_variable *first;
	struct tarq_variable *last;
};

namespace {

const char kDefaultVarDir[] = "var";

/* Copies texts behind a record in one tracked block. */
char *append_text(char *&cursor, const char *text, size_t length)
{
	char *start = cursor;
	memcpy(cursor, text, length);
	cursor[length] = '\0';
	cursor += length + 1;
	return start;
}

} // namespace

extern "C" {

const char *tarq_config_TARQ_VAR_DIR = kDefaultVarDir;

const char *tarq_variable_find(const struct tarq_category *category, const char *name)
{
	if (category == nullptr || name == nullptr) {
		return nullptr;
	}
	for (const tarq_variable *var = category->first; var != nullptr; var = var->next) {
		if (strcmp(var->name, name) == 0) {
			return var->value;
		}
	}
	return nullptr;
}

struct tarq_category *tarq_category_new(const char *name, const char *in_file, int lineno)
{
	const size_t name_length = name != nullptr ? strlen(name) : 0;
	const size_t file_length = in_file != nullptr ? strlen(in_file) : 0;
	auto *category = static_cast<tarq_category *>(
		__tarq_calloc(1, sizeof(tarq_category) + name_length + file_length + 2, TARQ_LOG_POS));
	if (category == nullptr) {
		return nullptr;
	}
	char *cursor = reinterpret_cast<char *>(category + 1);
	category->name = append_text(cursor, name != nullptr ? name : "", name_length);
	category->file = append_text(cursor, in_file != nullptr ? in_file : "", file_length);
	category->lineno = lineno;
	return category;
}

struct tarq_variable *_tarq_variable_new(const char *name, const char *value, const char *filename,
	const char *file, const char *function, int lineno)
{
	if (name == nullptr) {
		return nullptr;
	}
	value = value != nullptr ? value : "";
	filename = filename != nullptr ? filename : "";
	const size_t name_length = strlen(name);
	const size_t value_length = strlen(value);
	const size_t filename_length = strlen(filename);
	auto *var = static_cast<tarq_variable *>(
		__tarq_calloc(1, sizeof(tarq_variable) + name_length + value_length + filename_length + 3,
			file, lineno, function));
	if (var == nullptr) {
		return nullptr;
	}
	char *cursor = reinterpret_cast<char *>(var + 1);
	var->name = append_text(cursor, name, name_length);
	var->value = append_text(cursor, value, value_length);
	var->file = append_text(cursor, filename, filename_length);
	var->lineno = 0;
	var->next = nullptr;
	return var;
}

void tarq_variable_append(struct tarq_category *category, struct tarq_variable *var)
{
	if (var == nullptr) {
		return;
	}
	if (category == nullptr) {
		/* Nobody to take them: free them rather than lose them. */
		while (var != nullptr) {
			tarq_variable *next = var->next;
			__tarq_free(var, TARQ_LOG_POS);
			var = next;
		}
		return;
	}
	if (category->last != nullptr) {
		category->last->next = var;
	} else {
		category->first = var;
	}
	while (var->next != nullptr) {
		var = var->next;
	}
	category->last = var;
}

struct tarq_variable *tarq_category_first(struct tarq_category *category)
{
	return category != nullptr ? category->first : nullptr;
}

const char *tarq_category_get_name(const struct tarq_category *category)
{
	return category != nullptr ? category->name : "";
}

void tarq_category_destroy(struct tarq_category *category)
{
	if (category == nullptr) {
		return;
	}
	for (tarq_variable *var = category->first; var != nullptr;) {
		tarq_variable *next = var->next;
		__tarq_free(var, TARQ_LOG_POS);
		var = next;
	}
	__tarq_free(category, TARQ_LOG_POS);
}

} /* extern "C" */

namespace tarq::config {
namespace {

/* A category owned by host code. */
struct CategoryDeleter {
	void operator()(tarq_category *category) const { tarq_category_destroy(category); }
};
using Category = std::unique_ptr<tarq_category, CategoryDeleter>;

struct StoredDevice {
	std::string objid;
	std::string interface;
	Category category;
	int line = 0; /* where its section began, for errors */
};

/* Every key of the file, one row each; the kinds' names are short only here. */
namespace table_rows {
using enum Kind;
constexpr long long kLevel = 1000000; /* the bound of a debug level either way */
constexpr long long kGiB = 1LL << 30;
constexpr long long kSizes = 1LL << 50; /* the bound of a size in bytes: far beyond any disk */
/* One row per key, aligned as a table. */
/* clang-format off */
const Key kKeys[] = {
	/* section        name                    kind              default  min      max      words */
	{"general",       "module_dir",           path,             ".",     0,       0,       nullptr},
	{"general",       "modules",              names,            nullptr, 0,       0,       nullptr},
	{"general",       "var_dir",              path,             "var",   0,       0,       nullptr},
	{"general",       "log_file",             path,             nullptr, 0,       0,       nullptr},
	{"debug",         "level",                integer,          "0",     -kLevel, kLevel,  nullptr},
	{"debug",         "per_module",           yes_no,           "no",    0,       0,       nullptr},
	{"debug",         "devices",              yes_no,           "no",    0,       0,       nullptr},
	{"debug_modules", "*",                    integer,          "0",     -kLevel, kLevel,  nullptr},
	{"grpc",          "ca_file",              path,             nullptr, 0,       0,       nullptr},
	{"grpc",          "target_name_override", text,             nullptr, 0,       0,       nullptr},
	{"audit",         "stop_timeout",         seconds,          "10",    0,       1000000, nullptr},
	{"audit",         "queue_limit",          integer,          "512",   1,       1000000, "MiB"},
	{"snapshots",     "max_age",              decimal_seconds,  "2",     100,     3600000, nullptr},
	{"snapshots",     "min_free",             bytes_or_percent, "5%",    0,       kSizes,  nullptr},
	{"snapshots",     "max_bytes",            bytes,            "1G",    1,       kSizes,  nullptr},
	{"snapshots",     "keep_days",            integer,          "30",    0,       36500,   "days"},
	{"snapshots",     "dir",                  path,             nullptr, 0,       0,       nullptr},
	{"http",          "listen",               host_port,        nullptr, 0,       0,       nullptr},
	{"http",          "token_file",           path,             nullptr, 0,       0,       nullptr},
	{"http",          "certificate_file",     path,             nullptr, 0,       0,       nullptr},
	{"http",          "privatekey_file",      path,             nullptr, 0,       0,       nullptr},
	{"http",          "max_connections",      integer,          "64",    1,       65536,   "connections"},
	{"http",          "connection_timeout",   seconds,          "30",    1,       3600,    nullptr},
	{"http",          "max_request_bytes",    bytes,            "64K",   1024,    kGiB,    nullptr},
	{"mqtt",          "url",                  url,              nullptr, 0,       0,       "mqtt mqtts"},
	{"mqtt",          "topic_prefix",         topic,            "tarq",  0,       0,       nullptr},
	{"mqtt",          "username",             text,             nullptr, 0,       0,       nullptr},
	{"mqtt",          "password_file",        path,             nullptr, 0,       0,       nullptr},
	{"mqtt",          "ca_file",              path,             nullptr, 0,       0,       nullptr},
	{"mqtt",          "client_id",            text,             nullptr, 0,       0,       nullptr},
};
/* clang-format on */
} // namespace table_rows

std::span<const Key> table()
{
	return table_rows::kKeys;
}

struct Settings {
	Values values{table()};
	std::map<std::string, int> module_levels; /* [debug_modules] */
};

struct Store {
	std::mutex mutex;
	Settings settings;
	std::vector<StoredDevice> devices;
	/* Every var_dir text handed out through tarq_config_TARQ_VAR_DIR stays valid. */
	std::deque<std::string> var_dir_texts;
};

Store &store()
{
	static auto *instance = new Store(); /* device threads may read it while the process exits */
	return *instance;
}

void publish_var_dir(Store &s, const std::string &dir)
{
	s.settings.values.put("general", "var_dir", dir);
	s.var_dir_texts.push_back(dir);
	tarq_config_TARQ_VAR_DIR = s.var_dir_texts.back().c_str();
}

/* A FILE* owned by the reader. */
struct FileCloser {
	void operator()(FILE *file) const { fclose(file); }
};

/* The file being read, and the line inih is on. */
struct Reader {
	FILE *file;
	int newlines = 0;
	bool at_line_start = true; /* the last piece read ended a line */
	size_t line_length = 0;    /* characters of the current line read so far */
	bool indented = false;     /* the current line begins with a blank: inih continues a value with it */
	int too_long = 0; /* the number of a line that does not fit inih's buffer; reading stops there */

	int line() const { return at_line_start ? newlines : newlines + 1; }

	/*
	 * inih reads a line in pieces into a buffer it doubles up to ini_max_line
	 * bytes, and would take the rest of a longer line as a line of its own.
	 */
	static char *read(char *buffer, int size, void *stream)
	{
		auto *reader = static_cast<Reader *>(stream);
		if (reader->too_long != 0) {
			return nullptr;
		}
		char *piece = fgets(buffer, size, reader->file);
		if (piece == nullptr) {
			return nullptr;
		}
		const size_t length = strlen(piece);
		if (reader->at_line_start) {
			reader->line_length = 0;
			reader->indented = piece[0] == ' ' || piece[0] == '\t';
		}
		reader->line_length += length;
		reader->at_line_start = length > 0 && piece[length - 1] == '\n';
		reader->newlines += reader->at_line_start;
		if (!reader->at_line_start && reader->line_length >= static_cast<size_t>(ini_max_line) - 1) {
			const int next = getc(reader->file);
			if (next != EOF) {
				ungetc(next, reader->file);
			}
			if (next != EOF && next != '\n') {
				reader->too_long = reader->line();
				return nullptr;
			}
		}
		return piece;
	}
};

std::string line_too_long()
{
	return "the line is longer than " + std::to_string(ini_max_line - 1) + " characters";
}

struct Parsed {
	std::string path;
	Reader *reader = nullptr;
	std::string error; /* the first fault found */
	Settings settings;
	std::vector<StoredDevice> devices;
	/* (section, key): the line that gave it */
	std::map<std::pair<std::string, std::string>, int> key_lines;
	std::string last_section, last_key; /* of the previous line, for continuations */

	void fail(int line, const std::string &what)
	{
		if (error.empty()) {
			/* Line 0: a fault of the file as a whole, as a check of several keys may find. */
			error = path + (line > 0 ? ":" + std::to_string(line) : "") + ": " + what;
		}
	}
};

void handle_device(Parsed &p, int line, const std::string &section, const std::string &key, const char *value)
{
	const std::string objid = section.substr(strlen("device:"));
	if (objid.empty()) {
		p.fail(line, "[" + section + "] names no object id");
		return;
	}
	StoredDevice *device = nullptr;
	for (auto &d : p.devices) {
		if (d.objid == objid) {
			device = &d;
		}
	}
	if (device == nullptr) {
		p.devices.push_back(StoredDevice{objid, "",
			Category(tarq_category_new(section.c_str(), p.path.c_str(), line)), line});
		device = &p.devices.back();
	}
	if (key == "interface") {
		device->interface = value;
	}
	tarq_variable *var = tarq_variable_new(key.c_str(), value, p.path.c_str());
	if (var == nullptr || device->category == nullptr) {
		p.fail(line, "out of memory");
		__tarq_free(var, TARQ_LOG_POS);
		return;
	}
	var->lineno = line;
	tarq_variable_append(device->category.get(), var);
}

/*
 * A key given twice in one section is refused, naming both lines, and so is
 * an indented line, which inih reads as a continuation of the previous key's
 * value, except under [general] modules, whose continuation lines list further
 * modules. False when refused.
 */
bool check_repeats(Parsed &p, int line, const std::string &section, const std::string &key)
{
	const bool continuation = p.reader->indented && section == p.last_section && key == p.last_key;
	p.last_section = section;
	p.last_key = key;
	const auto [at, first] = p.key_lines.try_emplace({section, key}, line);
	if (continuation) {
		if (const Key *row = find_key(table(), section, key);
			row != nullptr && row->kind == Kind::names) {
			return true;
		}
		p.fail(line,
			"the line is indented, so it would continue " + shown(key) + " of line " +
				std::to_string(at->second) +
				"; only [general] modules takes continuation lines");
		return false;
	}
	if (!first) {
		p.fail(line,
			shown(key) + " is given twice in [" + section + "], on lines " +
				std::to_string(at->second) + " and " + std::to_string(line));
		return false;
	}
	return true;
}

bool has_section(const std::string &section)
{
	for (const Key &key : table()) {
		if (section == key.section) {
			return true;
		}
	}
	return false;
}

/* One [section] key = value of the table: read by its row's kind. */
void handle_key(Parsed &p, int line, const Key &row, const std::string &key, const char *value)
{
	const std::string section = row.section;
	if (std::string(row.name) == "*") {
		/* [debug_modules] <name> = <level>: the site names the keys. */
		Value level;
		if (!parse_value(row, value, &level)) {
			p.fail(line, refused("[" + section + "] " + shown(key) + " level", row, value));
		} else {
			p.settings.module_levels[key] = static_cast<int>(level.number);
		}
		return;
	}
	std::string why;
	if (!p.settings.values.set(row, "[" + section + "] " + key, value, line, &why)) {
		p.fail(line, why);
	}
}

int handle(void *user, const char *section_text, const char *name, const char *value)
{
	auto &p = *static_cast<Parsed *>(user);
	const int line = p.reader->line();
	const std::string section = section_text;
	const std::string key = name;
	value = value != nullptr ? value : "";
	const size_t errors_before = p.error.size();
	if (p.reader->too_long != 0) {
		p.fail(p.reader->too_long, line_too_long());
	} else if (!check_repeats(p, line, section, key)) {
		/* refused */
	} else if (section.empty()) {
		p.fail(line, shown(key) + " is outside any section");
	} else if (section.rfind("device:", 0) == 0) {
		handle_device(p, line, section, key, value);
	} else if (const Key *row = find_key(table(), section, key); row != nullptr) {
		handle_key(p, line, *row, key, value);
	} else if (has_section(section)) {
		p.fail(line, "unknown key " + shown(key) + " in [" + section + "]");
	} else {
		p.fail(line, "unknown section [" + section + "]");
	}
	return p.error.size() == errors_before ? 1 : 0;
}

/* Lines of any length: device attributes hold whole certificates. */
void configure_inih()
{
	static std::once_flag once;
	std::call_once(once, [] {
		ini_use_stack = false;
		ini_allow_realloc = true;
		ini_initial_alloc = 512;
		ini_max_line = 1 << 20;
	});
}

/* What needs more than one value, as the caller checks it. */
void run_checks(Parsed &p, const Checks &checks)
{
	const View view(p.settings.values);
	for (const Check &check : checks.settings) {
		std::string why;
		int line = 0;
		if (!check(view, &why, &line)) {
			p.fail(line, why);
		}
	}
	for (const auto &device : p.devices) {
		for (const DeviceCheck &check : checks.devices) {
			if (device.interface != check.interface || !device.category) {
				continue;
			}
			std::string why;
			int line = 0;
			if (!check.check(device.category.get(), &why, &line)) {
				p.fail(line ? line : device.line, "[device:" + device.objid + "] " + why);
			}
		}
	}
}

void apply_options(const Settings &s)
{
	tarq::options::set_debug(static_cast<int>(s.values.get("debug", "level").number));
	tarq::options::set_flag(TARQ_OPT_FLAG_DEBUG_MODULE, s.values.get("debug", "per_module").flag);
	tarq::options::set_flag(TARQ_OPT_FLAG_DEBUG_DEVICES, s.values.get("debug", "devices").flag);
	tarq::options::clear_module_levels();
	for (const auto &[name, level] : s.module_levels) {
		tarq::options::set_module_level(name, level);
	}
}

} // namespace

std::span<const Key> keys()
{
	return table();
}

bool load(const std::string &path, std::string *error, const Checks &checks)
{
	std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "re"));
	if (!file) {
		if (error != nullptr) {
			*error = "cannot open " + path + ": " + strerror(errno);
		}
		return false;
	}
	configure_inih();
	Reader reader{file.get()};
	Parsed parsed;
	parsed.path = path;
	parsed.reader = &reader;
	const int result = ini_parse_stream(&Reader::read, &reader, handle, &parsed);
	if (reader.too_long != 0) {
		parsed.fail(reader.too_long, line_too_long());
	}
	if (result == -2) {
		parsed.fail(reader.line(), "out of memory");
	} else if (result > 0) {
		parsed.fail(result, "cannot parse this line (expected [section] or name = value)");
	} else if (result < 0) {
		parsed.fail(reader.line(), "cannot read the file");
	}
	if (ferror(file.get())) {
		parsed.fail(reader.line(), std::string("read error: ") + strerror(errno));
	}
	for (const auto &device : parsed.devices) {
		if (device.interface.empty()) {
			parsed.fail(device.line, "[device:" + device.objid + "] has no interface");
		}
	}
	run_checks(parsed, checks);
	if (!parsed.error.empty()) {
		if (error != nullptr) {
			*error = parsed.error;
		}
		return false;
	}

	std::vector<StoredDevice> old_devices;
	{
		Store &s = store();
		std::lock_guard<std::mutex> lock(s.mutex);
		old_devices.swap(s.devices);
		s.devices = std::move(parsed.devices);
		const std::string var_dir = parsed.settings.values.get("general", "var_dir").text;
		s.settings = parsed.settings;
		publish_var_dir(s, var_dir);
	}
	apply_options(parsed.settings);
	return true;
}

void reset()
{
	std::vector<StoredDevice> old_devices; /* destroyed after the lock is released */
	Store &s = store();
	std::lock_guard<std::mutex> lock(s.mutex);
	old_devices.swap(s.devices);
	s.settings = Settings();
	publish_var_dir(s, kDefaultVarDir);
}

namespace {

/* A copy of [section] name's value, read under the store's lock. */
Value value_of(const char *section, const char *name)
{
	std::lock_guard<std::mutex> lock(store().mutex);
	return store().settings.values.get(section, name);
}

std::string text_of(const char *section, const char *name)
{
	return value_of(section, name).text;
}

void put(const char *section, const char *name, const std::string &text)
{
	std::lock_guard<std::mutex> lock(store().mutex);
	store().settings.values.put(section, name, text);
}

} // namespace

std::string module_dir()
{
	return text_of("general", "module_dir");
}

std::vector<std::string> modules()
{
	return value_of("general", "modules").names;
}

std::string var_dir()
{
	return text_of("general", "var_dir");
}

void set_var_dir(const std::string &dir)
{
	std::lock_guard<std::mutex> lock(store().mutex);
	publish_var_dir(store(), dir);
}

int audit_stop_timeout()
{
	return static_cast<int>(value_of("audit", "stop_timeout").number);
}

int audit_queue_limit()
{
	return static_cast<int>(value_of("audit", "queue_limit").number);
}

std::string log_file()
{
	return text_of("general", "log_file");
}

std::string grpc_ca_file()
{
	return text_of("grpc", "ca_file");
}

void set_grpc_ca_file(const std::string &path)
{
	put("grpc", "ca_file", path);
}

std::string grpc_target_name_override()
{
	return text_of("grpc", "target_name_override");
}

void set_grpc_target_name_override(const std::string &name)
{
	put("grpc", "target_name_override", name);
}

std::chrono::milliseconds snapshots_max_age()
{
	return std::chrono::milliseconds(value_of("snapshots", "max_age").number);
}

FreeSpace snapshots_min_free()
{
	const Value value = value_of("snapshots", "min_free");
	FreeSpace space;
	space.bytes = value.percent < 0 ? static_cast<std::uint64_t>(value.number) : 0;
	space.percent = value.percent;
	return space;
}

std::uint64_t snapshots_max_bytes()
{
	return static_cast<std::uint64_t>(value_of("snapshots", "max_bytes").number);
}

int snapshots_keep_days()
{
	return static_cast<int>(value_of("snapshots", "keep_days").number);
}

std::string snapshots_dir()
{
	std::lock_guard<std::mutex> lock(store().mutex);
	const Values &values = store().settings.values;
	const std::string &dir = values.get("snapshots", "dir").text;
	return dir.empty() ? values.get("general", "var_dir").text + "/snapshots" : dir;
}

std::optional<HostPort> http_listen()
{
	const Value value = value_of("http", "listen");
	if (!value.given || value.text.empty()) {
		return std::nullopt;
	}
	return HostPort{value.host, static_cast<int>(value.number)};
}

std::string http_token_file()
{
	return text_of("http", "token_file");
}

std::string http_certificate_file()
{
	return text_of("http", "certificate_file");
}

std::string http_privatekey_file()
{
	return text_of("http", "privatekey_file");
}

int http_max_connections()
{
	return static_cast<int>(value_of("http", "max_connections").number);
}

std::chrono::seconds http_connection_timeout()
{
	return std::chrono::seconds(value_of("http", "connection_timeout").number);
}

std::uint64_t http_max_request_bytes()
{
	return static_cast<std::uint64_t>(value_of("http", "max_request_bytes").number);
}

std::string mqtt_url()
{
	return text_of("mqtt", "url");
}

std::string mqtt_topic_prefix()
{
	return text_of("mqtt", "topic_prefix");
}

std::string mqtt_username()
{
	return text_of("mqtt", "username");
}

std::string mqtt_password_file()
{
	return text_of("mqtt", "password_file");
}

std::string mqtt_ca_file()
{
	return text_of("mqtt", "ca_file");
}

std::string mqtt_client_id()
{
	const std::string id = text_of("mqtt", "client_id");
	if (!id.empty()) {
		return id;
	}
	char name[256] = {};
	if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
		return "tarq";
	}
	return std::string("tarq-") + name;
}

std::vector<Device> devices()
{
	std::lock_guard<std::mutex> lock(store().mutex);
	std::vector<Device> result;
	for (const auto &device : store().devices) {
		result.push_back(Device{device.objid, device.interface, device.category.get()});
	}
	return result;
}

bool add_device(const std::string &objid, const std::string &interface, tarq_category *category)
{
	Category owned(category);
	if (objid.empty()) {
		return false;
	}
	std::lock_guard<std::mutex> lock(store().mutex);
	for (const auto &device : store().devices) {
		if (device.objid == objid) {
			return false;
		}
	}
	store().devices.push_back(StoredDevice{objid, interface, std::move(owned), 0});
	return true;
}

bool remove_device(const std::string &objid)
{
	Category removed; /* destroyed after the lock is released */
	std::lock_guard<std::mutex> lock(store().mutex);
	auto &list = store().devices;
	for (auto it = list.begin(); it != list.end(); ++it) {
		if (it->objid == objid) {
			removed = std::move(it->category);
			list.erase(it);
			return true;
		}
	}
	return false;
}

} // namespace tarq::config

extern "C" char *tarq_get_device_config_attr(const char *objid, const char *name)
{
	if (objid == nullptr || name == nullptr) {
		return nullptr;
	}
	auto &s = tarq::config::store();
	std::lock_guard<std::mutex> lock(s.mutex);
	for (const auto &device : s.devices) {
		if (device.objid == objid) {
			return __tarq_strdup(tarq_variable_find(device.category.get(), name), TARQ_LOG_POS);
		}
	}
	return nullptr;
}
