/*
 * Configuration categories and variables, the host's INI file (read with
 * inih) and the device store.
 *
 * A category and each variable are one tracked block apiece, their texts
 * stored behind the record, so a leaked category names the line that made it.
 * The file is parsed into a Parsed record first and committed only when the
 * whole file is good. The store sits behind one mutex; loading happens at
 * start-up on the main thread, lookups on device threads.
 */
#include "host/core/config.h"

#include <ini.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "host/camera/camera_config.h"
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
const char kDefaultModuleDir[] = ".";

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

struct Settings {
	std::string module_dir = kDefaultModuleDir;
	std::vector<std::string> modules;
	std::string var_dir = kDefaultVarDir;
	std::string log_file;
	std::string grpc_ca_file;
	std::string grpc_target_name_override;
	int debug_level = 0;
	bool debug_per_module = false;
	bool debug_devices = false;
	std::map<std::string, int> module_levels;
	int audit_stop_timeout = 10; /* seconds */
	int audit_queue_limit = 512; /* MiB */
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
	s.settings.var_dir = dir;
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

/* A key or value as an error shows it: quoted only when short and on one line, since it may hold a secret. */
std::string shown(const std::string &text)
{
	if (text.size() <= 32 && text.find_first_of("\r\n") == std::string::npos) {
		return "'" + text + "'";
	}
	return "(" + std::to_string(text.size()) + " characters, not shown)";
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
			error = path + ":" + std::to_string(line) + ": " + what;
		}
	}
};

bool parse_int(const char *text, int *out)
{
	errno = 0;
	char *end = nullptr;
	const long value = strtol(text, &end, 10);
	if (errno != 0 || end == text || *end != '\0' || value < -1000000 || value > 1000000) {
		return false;
	}
	*out = static_cast<int>(value);
	return true;
}

void handle_general(Parsed &p, int line, const std::string &key, const char *value)
{
	Settings &s = p.settings;
	if (key == "module_dir") {
		s.module_dir = *value ? value : kDefaultModuleDir;
	} else if (key == "modules") {
		/* A continuation line of the value lists further modules. */
		for (auto &name : split_names(value)) {
			s.modules.push_back(std::move(name));
		}
	} else if (key == "var_dir") {
		s.var_dir = *value ? value : kDefaultVarDir;
	} else if (key == "log_file") {
		s.log_file = value;
	} else {
		p.fail(line, "unknown key " + shown(key) + " in [general]");
	}
}

void handle_debug(Parsed &p, int line, const std::string &key, const char *value)
{
	Settings &s = p.settings;
	if (key == "level") {
		if (!parse_int(value, &s.debug_level)) {
			p.fail(line, "[debug] level " + shown(value) + " is not an integer");
		}
	} else if (key == "per_module" || key == "devices") {
		bool &flag = key == "per_module" ? s.debug_per_module : s.debug_devices;
		if (!parse_bool(value, &flag)) {
			p.fail(line, "[debug] " + key + " " + shown(value) + " is not yes or no");
		}
	} else {
		p.fail(line, "unknown key " + shown(key) + " in [debug]");
	}
}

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
		if (section == "general" && key == "modules") {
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
	} else if (section == "general") {
		handle_general(p, line, key, value);
	} else if (section == "debug") {
		handle_debug(p, line, key, value);
	} else if (section == "debug_modules") {
		int level = 0;
		if (!parse_int(value, &level)) {
			p.fail(line,
				"[debug_modules] " + shown(key) + " level " + shown(value) +
					" is not an integer");
		} else {
			p.settings.module_levels[key] = level;
		}
	} else if (section == "grpc") {
		if (key == "ca_file") {
			p.settings.grpc_ca_file = value;
		} else if (key == "target_name_override") {
			p.settings.grpc_target_name_override = value;
		} else {
			p.fail(line, "unknown key " + shown(key) + " in [grpc]");
		}
	} else if (section == "audit") {
		const bool stop = key == "stop_timeout";
		int &setting = stop ? p.settings.audit_stop_timeout : p.settings.audit_queue_limit;
		if (!stop && key != "queue_limit") {
			p.fail(line, "unknown key '" + key + "' in [audit]");
		} else if (!parse_int(value, &setting) || setting < (stop ? 0 : 1)) {
			p.fail(line,
				"[audit] " + key + " '" + value + "' is not " +
					(stop ? "a number of seconds" : "a number of MiB (1 or more)"));
		}
	} else if (section.rfind("device:", 0) == 0) {
		handle_device(p, line, section, key, value);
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

/* The host runs cameras itself, so it knows their keys: a wrong one is a fault of the file. */
void check_cameras(Parsed &p)
{
	for (const auto &device : p.devices) {
		if (device.interface != tarq::camera::kInterfaceName || !device.category) {
			continue;
		}
		tarq::camera::Settings settings;
		std::string why;
		int line = 0;
		if (!tarq::camera::read_settings(device.category.get(), &settings, &why, &line)) {
			p.fail(line ? line : device.line, "[device:" + device.objid + "] " + why);
		}
	}
}

void apply_options(const Settings &s)
{
	tarq::options::set_debug(s.debug_level);
	tarq::options::set_flag(TARQ_OPT_FLAG_DEBUG_MODULE, s.debug_per_module);
	tarq::options::set_flag(TARQ_OPT_FLAG_DEBUG_DEVICES, s.debug_devices);
	tarq::options::clear_module_levels();
	for (const auto &[name, level] : s.module_levels) {
		tarq::options::set_module_level(name, level);
	}
}

} // namespace

bool load(const std::string &path, std::string *error)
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
	check_cameras(parsed);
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
		const std::string var_dir = parsed.settings.var_dir;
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

std::string module_dir()
{
	std::lock_guard<std::mutex> lock(store().mutex);
	return store().settings.module_dir;
}

std::vector<std::string> modules()
{
	std::lock_guard<std::mutex> lock(store().mutex);
	return store().settings.modules;
}

std::string var_dir()
{
	std::lock_guard<std::mutex> lock(store().mutex);
	return store().settings.var_dir;
}

void set_var_dir(const std::string &dir)
{
	std::lock_guard<std::mutex> lock(store().mutex);
	publish_var_dir(store(), dir);
}

int audit_stop_timeout()
{
	std::lock_guard<std::mutex> lock(store().mutex);
	return store().settings.audit_stop_timeout;
}

int audit_queue_limit()
{
	std::lock_guard<std::mutex> lock(store().mutex);
	return store().settings.audit_queue_limit;
}

std::string log_file()
{
	std::lock_guard<std::mutex> lock(store().mutex);
	return store().settings.log_file;
}

std::string grpc_ca_file()
{
	std::lock_guard<std::mutex> lock(store().mutex);
	return store().settings.grpc_ca_file;
}

void set_grpc_ca_file(const std::string &path)
{
	std::lock_guard<std::mutex> lock(store().mutex);
	store().settings.grpc_ca_file = path;
}

std::string grpc_target_name_override()
{
	std::lock_guard<std::mutex> lock(store().mutex);
	return store().settings.grpc_target_name_override;
}

void set_grpc_target_name_override(const std::string &name)
{
	std::lock_guard<std::mutex> lock(store().mutex);
	store().settings.grpc_target_name_override = name;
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

bool parse_bool(const char *text, bool *out)
{
	static const struct {
		const char *text;
		bool value;
	} words[] = {{"yes", true}, {"true", true}, {"on", true}, {"1", true}, {"no", false},
		{"false", false}, {"off", false}, {"0", false}};
	for (const auto &word : words) {
		if (strcasecmp(text, word.text) == 0) {
			*out = word.value;
			return true;
		}
	}
	return false;
}

std::vector<std::string> split_names(const char *text)
{
	std::vector<std::string> names;
	std::string name;
	for (const char *p = text;; ++p) {
		if (*p == '\0' || *p == ',' || *p == ' ' || *p == '\t') {
			if (!name.empty()) {
				names.push_back(name);
				name.clear();
			}
			if (*p == '\0') {
				return names;
			}
		} else {
			name += *p;
		}
	}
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
