/*
 * The host's global options. Set while the configuration is read, before any
 * module is loaded or device started; read by modules and host alike.
 *
 * The per-module levels sit behind a reader-writer lock: tarq_debug() asks
 * for them on whatever thread logs, while tests may change them.
 */
#include "host/core/options.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string_view>

struct tarq_flags tarq_options = {0};
int option_debug = 0;

namespace tarq::options {
namespace {

struct Levels {
	std::shared_mutex mutex;
	std::map<std::string, int, std::less<>> by_name;
};

Levels &levels()
{
	static auto *instance = new Levels(); /* read by threads until the process ends */
	return *instance;
}

} // namespace

void set_debug(int level)
{
	option_debug = level;
}

void set_flags(unsigned int flags)
{
	tarq_options.flags = flags;
}

void set_flag(unsigned int flag, bool on)
{
	if (on) {
		tarq_options.flags |= flag;
	} else {
		tarq_options.flags &= ~flag;
	}
}

void set_module_level(const std::string &name, int level)
{
	std::unique_lock lock(levels().mutex);
	levels().by_name[name] = level;
}

void clear_module_levels()
{
	std::unique_lock lock(levels().mutex);
	levels().by_name.clear();
}

std::map<std::string, int> module_levels()
{
	std::shared_lock lock(levels().mutex);
	return std::map<std::string, int>(levels().by_name.begin(), levels().by_name.end());
}

Scoped::Scoped()
	: debug_(option_debug, [](const int &level) { set_debug(level); }),
	  flags_(tarq_options.flags, [](const unsigned int &flags) { set_flags(flags); }),
	  module_levels_(module_levels(), [](const std::map<std::string, int> &saved) {
		  std::unique_lock lock(levels().mutex);
		  levels().by_name = std::map<std::string, int, std::less<>>(saved.begin(), saved.end());
	  })
{
}

Scoped::~Scoped() = default;

} // namespace tarq::options

extern "C" int tarq_debug_get_by_module(const char *name)
{
	if (name == nullptr) {
		return 0;
	}
	tarq::options::Levels &l = tarq::options::levels();
	std::shared_lock lock(l.mutex);
	if (l.by_name.empty()) {
		return 0;
	}
	auto found = l.by_name.find(std::string_view(name));
	if (found == l.by_name.end()) {
		const char *slash = strrchr(name, '/');
		if (slash == nullptr) {
			return 0;
		}
		found = l.by_name.find(std::string_view(slash + 1));
		if (found == l.by_name.end()) {
			return 0;
		}
	}
	return found->second;
}
