/*
 * The module loader and the registry of optional functions.
 *
 * Registration happens inside dlopen(): the library's constructor calls
 * tarq_module_register on the loading thread, which already holds the
 * loader's (recursive) lock and finds the load it belongs to in `pending`.
 * The same goes for dlclose() and tarq_module_unregister. Optional functions
 * have a lock of their own, since modules may use and provide them from any
 * thread; a slot is written with an atomic store, as module threads may read
 * it at any moment.
 */
#include "host/core/module.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "host/core/journal.h"
#include "tarq/buildopts.h"
#include "tarq/logger.h"

/* The host's handle of a registered module. */
struct tarq_module {
	const tarq_module_info *info;
	std::string name;
};

namespace tarq::modules {
namespace {

/* A dlopen() handle; closes the library when it goes. */
class Library {
public:
	Library() = default;
	explicit Library(void *handle) : handle_(handle) {}
	~Library() { close(); }
	Library(const Library &) = delete;
	Library &operator=(const Library &) = delete;
	Library(Library &&other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

	void *get() const { return handle_; }
	void close()
	{
		if (handle_ != nullptr) {
			dlclose(handle_);
			handle_ = nullptr;
		}
	}

private:
	void *handle_ = nullptr;
};

struct Loaded {
	std::string path;
	std::unique_ptr<tarq_module> module;
	Library library; /* last member: closed first, while the module record is still known */
};

struct Loader {
	std::recursive_mutex mutex;
	std::vector<std::unique_ptr<Loaded>> loaded; /* in load order */
	/* The registrations of the library being opened. */
	bool opening = false;
	std::vector<std::unique_ptr<tarq_module>> pending;
	/* Records registered outside load() (a module linked into a program). */
	std::vector<std::unique_ptr<tarq_module>> strays;
};

Loader &loader()
{
	static auto *instance = new Loader(); /* constructors and destructors of modules may run late */
	return *instance;
}

/* ---- optional functions ---- */

struct Use {
	tarq_optional_fn *slot;
	tarq_optional_fn stub;
	std::string module;
};

struct Symbol {
	tarq_optional_fn impl = nullptr;
	std::string provider;
	std::vector<Use> uses;
};

struct Optional {
	std::mutex mutex;
	std::map<std::string, Symbol, std::less<>> symbols;
};

Optional &optional()
{
	static auto *instance = new Optional();
	return *instance;
}

void store_slot(tarq_optional_fn *slot, tarq_optional_fn value)
{
	__atomic_store_n(slot, value, __ATOMIC_RELEASE);
}

/*
 * Before a library is closed: withdraws the functions it still provides (the
 * slots of other modules get their stubs back) and forgets the uses whose
 * slots live in it, so that no slot is written or left pointing into it.
 */
void release_optional(void *handle, const std::string &name)
{
	link_map *map = nullptr;
	if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
		return;
	}
	auto inside = [&](const void *address) {
		Dl_info where;
		return dladdr(address, &where) != 0 &&
			where.dli_fbase == reinterpret_cast<void *>(map->l_addr);
	};
	Optional &o = optional();
	std::lock_guard<std::mutex> lock(o.mutex);
	for (auto &[symname, symbol] : o.symbols) {
		if (symbol.impl != nullptr && inside(reinterpret_cast<const void *>(symbol.impl))) {
			tarq_log(TARQ_LOG_WARNING, TARQ_LOG_POS,
				"Module '%s' still provided '%s' when it was closed", name.c_str(),
				symname.c_str());
			symbol.impl = nullptr;
			symbol.provider.clear();
			for (const Use &use : symbol.uses) {
				if (!inside(use.slot)) {
					store_slot(use.slot, use.stub);
				}
			}
		}
		std::erase_if(symbol.uses, [&](const Use &use) { return inside(use.slot); });
	}
}

bool refuse(std::string *error, const std::string &text)
{
	tarq_log(TARQ_LOG_ERROR, TARQ_LOG_POS, "%s", text.c_str());
	if (error != nullptr) {
		*error = text;
	}
	return false;
}

/* Runs the module's unload and closes it; the loader's lock is held. */
void close_module(std::unique_ptr<Loaded> entry)
{
	const std::string name = entry->module->name;
	const tarq_module_info *info = entry->module->info;
	if (info->unload != nullptr) {
		const int result = info->unload();
		if (result != 0) {
			tarq_log(TARQ_LOG_WARNING, TARQ_LOG_POS, "Module '%s' unload returned %d",
				name.c_str(), result);
		}
	}
	journal::note("module_unload", name);
	release_optional(entry->library.get(), name);
	entry->library.close(); /* its destructors unuse and unregister */
}

} // namespace

bool load(const std::string &path, std::string *error)
{
	Loader &l = loader();
	std::lock_guard<std::recursive_mutex> lock(l.mutex);

	l.opening = true;
	l.pending.clear();
	dlerror();
	Library library(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
	l.opening = false;
	std::vector<std::unique_ptr<tarq_module>> registered;
	registered.swap(l.pending);
	if (library.get() == nullptr) {
		const char *reason = dlerror();
		return refuse(error,
			"Cannot open module " + path + ": " + (reason != nullptr ? reason : "unknown error"));
	}
	for (const auto &entry : l.loaded) {
		if (entry->library.get() == library.get()) {
			/* dlopen gave the same library again: only drop the extra count it took. */
			return refuse(error,
				"Module '" + entry->module->name + "' (" + path + ") is already loaded");
		}
	}
	/* From here on a refused library is closed: first take its optional functions back. */
	auto reject = [&](const std::string &name, const std::string &text) {
		release_optional(library.get(), name);
		return refuse(error, text);
	};
	if (registered.empty()) {
		return reject(path, "Module " + path + " registered no module record");
	}
	if (registered.size() > 1) {
		return reject(path,
			"Module " + path + " registered " + std::to_string(registered.size()) +
				" module records, not one");
	}
	std::unique_ptr<tarq_module> module = std::move(registered.front());
	const tarq_module_info *info = module->info;
	if (module->name.empty()) {
		return reject(path, "Module " + path + " registered a record without a name");
	}
	const std::string &name = module->name;
	if (strncmp(info->buildopt_sum, TARQ_BUILDOPT_SUM, TARQ_BUILDOPT_SUM_SIZE) != 0) {
		const std::string sum(info->buildopt_sum,
			strnlen(info->buildopt_sum, TARQ_BUILDOPT_SUM_SIZE));
		return reject(name,
			"Module '" + name + "' (" + path + ") was built with build options digest '" + sum +
				"', not the host's '" TARQ_BUILDOPT_SUM "': refused");
	}
	for (const auto &entry : l.loaded) {
		if (entry->module->name == name) {
			return reject(name,
				"Module '" + name + "' (" + path + ") is already loaded from " + entry->path);
		}
	}
	if (info->load == nullptr) {
		return reject(name, "Module '" + name + "' (" + path + ") has no load function");
	}
	const tarq_module_load_result result = info->load();
	if (result != TARQ_MODULE_LOAD_SUCCESS) {
		return reject(name,
			"Module '" + name + "' (" + path + ") " +
				(result == TARQ_MODULE_LOAD_FAILURE ? "failed to load" : "declined to load") +
				" (result " + std::to_string(static_cast<int>(result)) + ")");
	}
	journal::note("module_load", name);
	tarq_log(TARQ_LOG_NOTICE, TARQ_LOG_POS, "Loaded module '%s' (%s)", name.c_str(),
		info->description != nullptr ? info->description : "");
	l.loaded.push_back(std::unique_ptr<Loaded>(new Loaded{path, std::move(module), std::move(library)}));
	return true;
}

bool unload(const std::string &name, std::string *error)
{
	Loader &l = loader();
	std::lock_guard<std::recursive_mutex> lock(l.mutex);
	auto found = std::find_if(l.loaded.begin(), l.loaded.end(),
		[&](const auto &entry) { return entry->module->name == name; });
	if (found == l.loaded.end()) {
		if (error != nullptr) {
			*error = "No module '" + name + "' is loaded";
		}
		return false;
	}
	std::unique_ptr<Loaded> entry = std::move(*found);
	l.loaded.erase(found);
	close_module(std::move(entry));
	return true;
}

void unload_all()
{
	Loader &l = loader();
	std::lock_guard<std::recursive_mutex> lock(l.mutex);
	while (!l.loaded.empty()) {
		std::unique_ptr<Loaded> entry = std::move(l.loaded.back());
		l.loaded.pop_back();
		close_module(std::move(entry));
	}
}

std::vector<std::string> loaded()
{
	Loader &l = loader();
	std::lock_guard<std::recursive_mutex> lock(l.mutex);
	std::vector<std::string> names;
	for (const auto &entry : l.loaded) {
		names.push_back(entry->module->name);
	}
	return names;
}

} // namespace tarq::modules

using tarq::modules::loader;
using tarq::modules::optional;
using tarq::modules::store_slot;

extern "C" {

void tarq_module_register(const struct tarq_module_info *info)
{
	if (info == nullptr) {
		return;
	}
	auto &l = loader();
	std::lock_guard<std::recursive_mutex> lock(l.mutex);
	auto module =
		std::make_unique<tarq_module>(tarq_module{info, info->name != nullptr ? info->name : ""});
	/* The record is the module's, writable by contract: the host keeps its handle there. */
	const_cast<tarq_module_info *>(info)->self = module.get();
	(l.opening ? l.pending : l.strays).push_back(std::move(module));
}

void tarq_module_unregister(const struct tarq_module_info *info)
{
	if (info == nullptr) {
		return;
	}
	auto &l = loader();
	std::lock_guard<std::recursive_mutex> lock(l.mutex);
	/* A loaded module's handle goes with its Loaded entry, after the library is closed. */
	std::erase_if(l.strays, [&](const auto &module) { return module->info == info; });
	std::erase_if(l.pending, [&](const auto &module) { return module->info == info; });
}

void tarq_optional_api_use(const char *symname, tarq_optional_fn *slot, tarq_optional_fn stub,
	const char *module)
{
	if (symname == nullptr || slot == nullptr) {
		return;
	}
	auto &o = optional();
	std::lock_guard<std::mutex> lock(o.mutex);
	auto &symbol = o.symbols[symname];
	auto use = std::find_if(symbol.uses.begin(), symbol.uses.end(),
		[&](const auto &u) { return u.slot == slot; });
	if (use == symbol.uses.end()) {
		symbol.uses.push_back({slot, stub, module != nullptr ? module : ""});
	} else {
		use->stub = stub;
	}
	store_slot(slot, symbol.impl != nullptr ? symbol.impl : stub);
}

void tarq_optional_api_unuse(const char *symname, tarq_optional_fn *slot, const char *)
{
	if (symname == nullptr || slot == nullptr) {
		return;
	}
	auto &o = optional();
	std::lock_guard<std::mutex> lock(o.mutex);
	auto found = o.symbols.find(std::string_view(symname));
	if (found == o.symbols.end()) {
		return;
	}
	auto &uses = found->second.uses;
	auto use = std::find_if(uses.begin(), uses.end(), [&](const auto &u) { return u.slot == slot; });
	if (use != uses.end()) {
		store_slot(slot, use->stub);
		uses.erase(use);
	}
}

void tarq_optional_api_provide(const char *symname, tarq_optional_fn impl, const char *module)
{
	if (symname == nullptr || impl == nullptr) {
		return;
	}
	auto &o = optional();
	std::lock_guard<std::mutex> lock(o.mutex);
	auto &symbol = o.symbols[symname];
	const std::string provider = module != nullptr ? module : "";
	if (symbol.impl != nullptr && symbol.impl != impl) {
		tarq_log(TARQ_LOG_WARNING, TARQ_LOG_POS, "'%s' of module '%s' replaces that of module '%s'",
			symname, provider.c_str(), symbol.provider.c_str());
	}
	symbol.impl = impl;
	symbol.provider = provider;
	for (const auto &use : symbol.uses) {
		store_slot(use.slot, impl);
	}
}

void tarq_optional_api_unprovide(const char *symname, tarq_optional_fn impl, const char *)
{
	if (symname == nullptr) {
		return;
	}
	auto &o = optional();
	std::lock_guard<std::mutex> lock(o.mutex);
	auto found = o.symbols.find(std::string_view(symname));
	if (found == o.symbols.end() || found->second.impl != impl) {
		return;
	}
	found->second.impl = nullptr;
	found->second.provider.clear();
	for (const auto &use : found->second.uses) {
		store_slot(use.slot, use.stub);
	}
}

} /* extern "C" */
