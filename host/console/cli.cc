/*
 * The registry of console entries, and tarq_cli, the console's output.
 *
 * Modules register and unregister their entries on the loader's thread; the
 * console looks them up and runs them on its own. One mutex guards the
 * registry; handlers run without it, and an entry whose handler is running
 * stays registered until the handler returns.
 */
#include "host/console/cli.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "host/core/journal.h"
#include "tarq/logger.h"
#include "tarq/utils.h"

namespace {

// Keeps a table of command entries and runs their handlers against typed words. Registration calls
// a handler once to let it fill in its entry, splits the command into words and appends a record;
// lookups then pick the record whose words form the longest prefix of what was typed. Running a
// command and completing one both count the record as running under the mutex, release the mutex
// for the handler call, and count down afterwards. Unregistration sleeps until that count is zero,
// so a record is not erased under a running handler.
struct Registered {
	tarq_cli_entry *entry;
	std::vector<std::string> words; /* cmda points into these */
	// Guarded by the registry's mutex; while it is above zero, unregister_one waits.
	int running = 0;
};

struct Registry {
	std::mutex mutex;
	std::condition_variable idle;
	// Held by pointer so that a record keeps its address when the vector grows or others are
	// erased: InUse keeps a Registered pointer while the mutex is free.
	std::vector<std::unique_ptr<Registered>> entries; /* in registration order */

	// Compares addresses, not commands; the caller holds the mutex.
	Registered *of(const tarq_cli_entry *e)
	{
		for (auto &r : entries) {
			if (r->entry == e) {
				return r.get();
			}
		}
		return nullptr;
	}

	Registered *with_words(const std::vector<std::string> &words)
	{
		for (auto &r : entries) {
			if (r->words == words) {
				return r.get();
			}
		}
		return nullptr;
	}
};

Registry &registry()
{
	static Registry instance;
	return instance;
}

// Runs of blanks count as one separator, and leading or trailing ones give no empty word: " core
// \t show " becomes {"core", "show"}. Quotes have no meaning here.
std::vector<std::string> split(const char *command)
{
	std::vector<std::string> words;
	const char *p = command;
	while (*p) {
		p += strspn(p, " \t");
		size_t n = strcspn(p, " \t");
		if (n > 0) {
			words.emplace_back(p, n);
		}
		p += n;
	}
	return words;
}

std::string join(const std::vector<std::string> &words)
{
	std::string all;
	for (const auto &w : words) {
		all += (all.empty() ? "" : " ") + w;
	}
	return all;
}

/* Registers one entry; false (with a logged reason) when it cannot be. */
bool register_one(tarq_cli_entry *e, tarq_module *module)
{
	auto &r = registry();
	{
		std::lock_guard lock(r.mutex);
		if (r.of(e) != nullptr) {
			tarq_log_error("Console entry '%s' is registered already\n",
				e->command ? e->command : "");
			return false;
		}
	}
	if (e->handler == nullptr) {
		tarq_log_error("Console entry '%s' has no handler: not registered\n",
			e->summary ? e->summary : "");
		return false;
	}
	// The handler runs without the mutex and may set command, usage and summary, so command is
	// read only after this call. With fd -1, anything it prints through tarq_cli is dropped.
	tarq_cli_args init_args{};
	init_args.fd = -1;
	e->handler(e, CLI_INIT, &init_args);

	std::vector<std::string> words =
		e->command != nullptr ? split(e->command) : std::vector<std::string>{};
	tarq::journal::note("tarq_cli_register", e->command != nullptr ? e->command : "");
	if (words.empty()) {
		tarq_log_error("Console entry '%s' set no command: not registered\n",
			e->summary ? e->summary : "");
		return false;
	}
	// cmda has TARQ_MAX_CMD_LEN slots and the last must stay null to end the array.
	if (words.size() >= TARQ_MAX_CMD_LEN) {
		tarq_log_error("Console command '%s' has more than %d words: not registered\n", e->command,
			TARQ_MAX_CMD_LEN - 1);
		return false;
	}

	std::string full = join(words);
	std::lock_guard lock(r.mutex);
	// Compares the split words, so two commands that differ only in their blanks count as the same
	// one.
	if (r.with_words(words) != nullptr) {
		tarq_log_error("Console command '%s' is registered already\n", full.c_str());
		return false;
	}
	e->_full_cmd = tarq_strdup(full.c_str());
	if (e->_full_cmd == nullptr) {
		return false;
	}
	// From here the words belong to the record, and cmda must point into that copy: it lives,
	// unchanged, until unregister_one erases the record.
	auto rec = std::make_unique<Registered>(Registered{e, std::move(words)});
	for (size_t i = 0; i < TARQ_MAX_CMD_LEN; ++i) {
		e->cmda[i] = i < rec->words.size() ? rec->words[i].c_str() : nullptr;
	}
	// The length in characters of the joined command, not its number of words: "core  show" is
	// kept as "core show", giving 9.
	e->cmdlen = static_cast<int>(full.size());
	e->module = module;
	e->inuse = 0;
	r.entries.push_back(std::move(rec));
	return true;
}

bool unregister_one(tarq_cli_entry *e)
{
	tarq::journal::note("tarq_cli_unregister", e->command != nullptr ? e->command : "");
	auto &r = registry();
	std::unique_lock lock(r.mutex);
	// Waiting releases the mutex, so the record is looked up afresh at each wake; another thread
	// may have erased it meanwhile. A handler must not unregister its own entry, since its count
	// cannot drop before it returns.
	r.idle.wait(lock, [&] {
		Registered *rec = r.of(e);
		return rec == nullptr || rec->running == 0;
	});
	for (auto it = r.entries.begin(); it != r.entries.end(); ++it) {
		if ((*it)->entry == e) {
			// Frees the words that cmda points into, hence the clearing that follows under the
			// same lock.
			r.entries.erase(it);
			for (auto &w : e->cmda) {
				w = nullptr;
			}
			tarq_free(e->_full_cmd);
			e->_full_cmd = nullptr;
			e->cmdlen = 0;
			e->module = nullptr;
			return true;
		}
	}
	tarq_log_error("Console entry '%s' is not registered\n", e->command ? e->command : "");
	return false;
}

/* The registered entry with the longest command that begins words; registry locked. */
Registered *match(Registry &r, const std::vector<std::string> &words)
{
	Registered *best = nullptr;
	for (auto &rec : r.entries) {
		// Skips commands longer than the typed words and those no longer than the best so far.
		// With "core show" and "core show files" registered, typing "core show files all" picks
		// the second, leaving "all" as an argument.
		if (rec->words.size() > words.size() ||
			(best != nullptr && best->words.size() >= rec->words.size())) {
			continue;
		}
		bool prefix = true;
		for (size_t i = 0; prefix && i < rec->words.size(); ++i) {
			prefix = rec->words[i] == words[i];
		}
		if (prefix) {
			best = rec.get();
		}
	}
	return best;
}

/* A console connection may be a socket whose peer has gone: no SIGPIPE for that. */
ssize_t write_some(int fd, const char *text, size_t size)
{
	ssize_t n = send(fd, text, size, MSG_NOSIGNAL);
	// send works only on sockets; a terminal or a pipe gives ENOTSOCK and is written to plainly.
	// Other errors go to the caller with errno intact.
	if (n < 0 && errno == ENOTSOCK) {
		n = write(fd, text, size);
	}
	return n;
}

// Either call may accept only part of the text, so the loop goes on from where the last one
// stopped.
void write_all(int fd, const char *text, size_t size)
{
	while (size > 0) {
		ssize_t n = write_some(fd, text, size);
		if (n < 0 && errno == EINTR) {
			continue;
		}
		if (n <= 0) {
			return; /* the console went away; nobody is left to tell */
		}
		text += n;
		size -= static_cast<size_t>(n);
	}
}

} // namespace

// A failing entry does not stop the loop: the others are still registered and stay so, although
// the result is -1.
int __tarq_cli_register_multiple(tarq_cli_entry *e, int len, tarq_module *module)
{
	if (e == nullptr || len < 0) {
		return -1;
	}
	int result = 0;
	for (int i = 0; i < len; ++i) {
		if (!register_one(&e[i], module)) {
			result = -1;
		}
	}
	return result;
}

int tarq_cli_unregister_multiple(tarq_cli_entry *e, int len)
{
	if (e == nullptr || len < 0) {
		return -1;
	}
	int result = 0;
	for (int i = 0; i < len; ++i) {
		if (!unregister_one(&e[i])) {
			result = -1;
		}
	}
	return result;
}

void tarq_cli(int fd, const char *fmt, ...)
{
	if (fd < 0 || fmt == nullptr) {
		return;
	}
	char small[512];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(small, sizeof small, fmt, ap);
	va_end(ap);
	if (n < 0) {
		return;
	}
	// vsnprintf returns the full length without the terminating NUL, so 511 characters fit in the
	// buffer and 512 take the second pass.
	if (static_cast<size_t>(n) < sizeof small) {
		write_all(fd, small, static_cast<size_t>(n));
		return;
	}
	std::string big(static_cast<size_t>(n) + 1, '\0');
	// The first pass used up the argument list; it must be started again.
	va_start(ap, fmt);
	vsnprintf(big.data(), big.size(), fmt, ap);
	va_end(ap);
	write_all(fd, big.data(), static_cast<size_t>(n));
}

namespace tarq::cli {

// Does not count the entry as running, so unregistration will not wait for a caller that still
// uses the pointer.
tarq_cli_entry *find(const std::vector<std::string> &words)
{
	auto &r = registry();
	std::lock_guard lock(r.mutex);
	Registered *rec = match(r, words);
	return rec != nullptr ? rec->entry : nullptr;
}

/* Holds the entry that words name in use for a handler call; entry() is null when none matches. */
class InUse {
public:
	explicit InUse(const std::vector<std::string> &words) : r_(registry())
	{
		// The match and the count share one lock, so no unregistration can slip in between them.
		std::lock_guard lock(r_.mutex);
		rec_ = match(r_, words);
		if (rec_ != nullptr) {
			++rec_->running;
			++rec_->entry->inuse;
		}
	}
	~InUse()
	{
		if (rec_ == nullptr) {
			return;
		}
		std::lock_guard lock(r_.mutex);
		--rec_->entry->inuse;
		--rec_->running;
		// Wakes any unregister_one waiting for this count to reach zero.
		r_.idle.notify_all();
	}
	InUse(const InUse &) = delete;
	InUse &operator=(const InUse &) = delete;

	tarq_cli_entry *entry() const { return rec_ != nullptr ? rec_->entry : nullptr; }

private:
	Registry &r_;
	Registered *rec_ = nullptr;
};

Outcome run(int fd, const std::vector<std::string> &words)
{
	// Lives to the end of the function, so the entry is still held when its usage is read below.
	InUse in_use(words);
	tarq_cli_entry *e = in_use.entry();
	if (e == nullptr) {
		return Outcome::not_found;
	}

	std::vector<const char *> argv;
	for (const auto &w : words) {
		argv.push_back(w.c_str());
	}
	// argv holds every typed word, the command's own included, and ends with a null that argc does
	// not count.
	argv.push_back(nullptr);
	tarq_cli_args args{};
	args.fd = fd;
	args.argc = static_cast<int>(words.size());
	args.argv = argv.data();
	char *result = e->handler(e, CLI_HANDLER, &args);
	if (result == CLI_SHOWUSAGE) {
		tarq_cli(fd, "%s", e->usage != nullptr ? e->usage : "");
	}
	// The markers are compared by address, not by text.
	if (result == nullptr || result == CLI_SUCCESS) {
		return Outcome::done;
	}
	return result == CLI_SHOWUSAGE ? Outcome::usage : Outcome::failure;
}

std::vector<std::string> commands()
{
	auto &r = registry();
	std::lock_guard lock(r.mutex);
	std::vector<std::string> all;
	for (auto &rec : r.entries) {
		all.push_back(join(rec->words));
	}
	return all;
}

// Copies the texts under the lock, so the result stays usable after entries are unregistered.
std::vector<Listing> listing()
{
	auto &r = registry();
	std::lock_guard lock(r.mutex);
	std::vector<Listing> all;
	for (auto &rec : r.entries) {
		all.push_back({rec->words, rec->entry->summary != nullptr ? rec->entry->summary : "",
			rec->entry->usage != nullptr ? rec->entry->usage : ""});
	}
	return all;
}

std::vector<std::string> generate(const std::vector<std::string> &words, const std::string &line,
	const std::string &word)
{
	constexpr int max_completions = 256;
	InUse in_use(words);
	tarq_cli_entry *e = in_use.entry();
	if (e == nullptr) {
		return {};
	}
	std::vector<const char *> argv;
	for (const auto &w : words) {
		argv.push_back(w.c_str());
	}
	argv.push_back(nullptr);
	std::vector<std::string> found;
	// The bound ends the loop even for a handler that never returns null.
	for (int n = 0; n < max_completions; ++n) {
		tarq_cli_args args{};
		args.fd = -1;
		args.argc = static_cast<int>(words.size());
		args.argv = argv.data();
		args.line = line.c_str();
		args.word = word.c_str();
		// The index of the word being completed, which is not in argv: for "core show fi", words
		// are {"core", "show"}, word is "fi" and pos is 2.
		args.pos = static_cast<int>(words.size());
		args.n = n;
		char *text = e->handler(e, CLI_GENERATE, &args);
		/* The result markers are no texts: a handler that returns one has no more to offer. */
		if (text == nullptr || text == CLI_SHOWUSAGE || text == CLI_SUCCESS || text == CLI_FAILURE) {
			break;
		}
		found.emplace_back(text);
		tarq_free(text);
	}
	return found;
}

} // namespace tarq::cli
