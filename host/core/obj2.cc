/*
 * Reference-counted objects (__ao2_*), on any thread; their hash containers
 * are in host/core/obj2_container.cc.
 *
 * An object is a 16-byte header in front of the caller's bytes: the atomic
 * count, a futex word for the object's lock, and the object's kind, an
 * interned record of its allocation site, tag, destructor and lock option
 * that also counts the kind's live objects. Small headers matter: a sensor
 * keeps one object per tracked target and may track many thousands.
 */
#include "host/core/obj2.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "host/core/obj2_object.h"
#include "host/core/site_table.h"
#include "tarq/logger.h"

namespace tarq::obj2 {

// Allocates counted objects, destroys them, locks them and keeps the account of live ones.
// __ao2_alloc finds the Kind for its call site and stores it in the header before the payload;
// destroy, the lock calls and reference_bug then work from that header alone. An allocation adds
// one to its kind's live counter, and destroy or free_unbuilt takes it off again; live, sites and
// report read these counters. Headers point at their Kind, so a Kind has to outlive its objects.
struct KindKey {
	const char *file;
	int line;
	const char *function;
	const char *tag;
	ao2_destructor_fn destructor;
	unsigned int options;
};

struct Kind {
	explicit Kind(const KindKey &key)
		: key(key), file(key.file != nullptr ? key.file : "?"),
		  function(key.function != nullptr ? key.function : "?"),
		  tag(key.tag != nullptr ? key.tag : "")
	{
	}
	// Compares texts by address, not by content, so equal file names at two addresses make two
	// kinds. kind_of hashes the same six fields; the two must stay in step.
	bool matches(const KindKey &other) const
	{
		return key.file == other.file && key.line == other.line && key.function == other.function &&
			key.tag == other.tag && key.destructor == other.destructor &&
			key.options == other.options;
	}

	KindKey key; /* its texts may go with their module: use the copies below */
	std::string file;
	std::string function;
	std::string tag;
	std::atomic<int64_t> live{0};
};

namespace {

detail::SiteTable<KindKey, Kind> &kinds()
{
	static auto *table = new detail::SiteTable<KindKey, Kind>(); /* objects may outlive main */
	return *table;
}

Kind *overflow_kind()
{
	static auto *kind = new Kind(KindKey{"(other sites)", 0, "(other sites)", "", nullptr, 0});
	return kind;
}

Kind *kind_of(const KindKey &key)
{
	const uint64_t hash =
		detail::mix_hash({reinterpret_cast<uintptr_t>(key.file), static_cast<uint64_t>(key.line),
			reinterpret_cast<uintptr_t>(key.function), reinterpret_cast<uintptr_t>(key.tag),
			reinterpret_cast<uintptr_t>(key.destructor), key.options});
	Kind *kind = kinds().find_or_add(key, hash, overflow_kind());
	return kind;
}

long futex(std::atomic<uint32_t> *word, int op, uint32_t value)
{
	return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op | FUTEX_PRIVATE_FLAG, value, nullptr,
		nullptr, 0);
}

/* Drepper's three-state mutex ("Futexes Are Tricky", mutex 2). */
void futex_lock(std::atomic<uint32_t> &word)
{
	// The word is 0 when free, 1 when held, and 2 when held with possible sleepers.
	uint32_t state = 0;
	if (word.compare_exchange_strong(state, 1, std::memory_order_acquire)) {
		return;
	}
	// A failed exchange left the value it found in state. If that was 1, writing 2 announces a
	// waiter; getting 0 back means the holder has just left and the lock is ours.
	if (state != 2) {
		state = word.exchange(2, std::memory_order_acquire);
	}
	while (state != 0) {
		// The kernel sleeps only if the word is still 2, so an unlock just before this call is not
		// missed. The loop also covers early returns.
		futex(&word, FUTEX_WAIT, 2);
		state = word.exchange(2, std::memory_order_acquire);
	}
}

void futex_unlock(std::atomic<uint32_t> &word)
{
	// Only a 2 costs a system call. The woken thread takes the lock by writing 2, so its own
	// unlock wakes the next sleeper.
	if (word.exchange(0, std::memory_order_release) == 2) {
		futex(&word, FUTEX_WAKE, 1);
	}
}

} // namespace

[[noreturn]] void reference_bug(const Header *header, int before, int delta, const char *file, int line,
	const char *func)
{
	const Kind *kind = header->kind;
	// The log position is that of the faulty call, while the message names the allocation site
	// from the kind's own copies.
	tarq_log(TARQ_LOG_ERROR, file, line, func,
		"Reference count of object %p [%s] made at %s:%d %s went from %d by %d: a reference bug",
		static_cast<const void *>(header + 1), kind->tag.c_str(), kind->file.c_str(), kind->key.line,
		kind->function.c_str(), before, delta);
	abort();
}

void destroy(Header *header)
{
	Kind *kind = header->kind;
	if (kind->key.destructor != nullptr) {
		kind->key.destructor(header + 1);
	}
	kind->live.fetch_sub(1, std::memory_order_relaxed);
	free(header);
}

// For a payload that was never constructed: the destructor is skipped, as it would read members
// that do not exist. The count is ignored, so the caller must be the sole holder.
void free_unbuilt(void *obj)
{
	Header *header = header_of(obj);
	header->kind->live.fetch_sub(1, std::memory_order_relaxed);
	free(header);
}

size_t live()
{
	// The overflow kind is not in the table and is added by hand. Counters are read one by one, so
	// the total is approximate while other threads allocate.
	int64_t total = overflow_kind()->live.load(std::memory_order_relaxed);
	kinds().for_each([&](const Kind &kind) { total += kind.live.load(std::memory_order_relaxed); });
	return total > 0 ? static_cast<size_t>(total) : 0;
}

std::vector<SiteCount> sites()
{
	std::vector<SiteCount> result;
	auto add = [&](const Kind &kind) {
		// Read once, so that the test and the reported number agree.
		const int64_t objects = kind.live.load(std::memory_order_relaxed);
		if (objects > 0) {
			result.push_back(SiteCount{kind.tag, kind.file, kind.key.line, kind.function,
				static_cast<size_t>(objects)});
		}
	};
	kinds().for_each(add);
	add(*overflow_kind());
	std::sort(result.begin(), result.end(), [](const SiteCount &a, const SiteCount &b) {
		if (a.objects != b.objects) {
			return a.objects > b.objects;
		}
		if (a.file != b.file) {
			return a.file < b.file;
		}
		return a.line < b.line;
	});
	return result;
}

std::string report()
{
	std::string text;
	for (const SiteCount &site : sites()) {
		text += site.file + ":" + std::to_string(site.line) + " " + site.function;
		if (!site.tag.empty()) {
			text += " [" + site.tag + "]";
		}
		text += ": " + std::to_string(site.objects) +
			(site.objects == 1 ? " object\n" : " objects\n");
	}
	return text;
}

} // namespace tarq::obj2

using tarq::obj2::adjust;

extern "C" {

void *__ao2_alloc(size_t data_size, ao2_destructor_fn destructor_fn, unsigned int options, const char *tag,
	const char *file, int line, const char *func)
{
	using namespace tarq::obj2;
	// Without this check the sum could wrap: with a 16-byte header, SIZE_MAX - 15 would ask calloc
	// for 0 bytes.
	if (data_size > SIZE_MAX - sizeof(Header)) {
		return nullptr;
	}
	// Zeroed memory also leaves the lock word at 0, which is unlocked.
	auto *header = static_cast<Header *>(calloc(1, sizeof(Header) + data_size));
	if (header == nullptr) {
		return nullptr;
	}
	header->refs.store(1, std::memory_order_relaxed);
	// Other option bits are masked off, so they do not split a site into several kinds.
	header->kind =
		kind_of(KindKey{file, line, func, tag, destructor_fn, options & AO2_ALLOC_OPT_LOCK_MASK});
	header->kind->live.fetch_add(1, std::memory_order_relaxed);
	return header + 1;
}

int __ao2_ref(void *obj, int delta, const char *, const char *file, int line, const char *func)
{
	if (obj == nullptr) {
		tarq_log(TARQ_LOG_ERROR, file, line, func, "Reference change of %d on a NULL object", delta);
		return 0;
	}
	return adjust(obj, delta, file, line, func);
}

// Unlike __ao2_ref, accepts NULL silently.
void __ao2_cleanup_debug(void *obj, const char *, const char *file, int line, const char *func)
{
	if (obj != nullptr) {
		adjust(obj, -1, file, line, func);
	}
}

int __ao2_lock(void *obj, const char *file, int line, const char *func)
{
	using namespace tarq::obj2;
	if (obj == nullptr) {
		tarq_log(TARQ_LOG_ERROR, file, line, func, "Lock of a NULL object");
		return -1;
	}
	Header *header = header_of(obj);
	// A container is recognised by its destructor and uses the mutex in its payload, not the
	// header's word. __ao2_unlock must make the same choice.
	if (header->kind->key.destructor == container_destroy) {
		container_lock(obj, true);
	} else if (header->kind->key.options != AO2_ALLOC_OPT_LOCK_NOLOCK) {
		futex_lock(header->lock);
	}
	return 0;
}

int __ao2_unlock(void *obj, const char *file, int line, const char *func)
{
	using namespace tarq::obj2;
	if (obj == nullptr) {
		tarq_log(TARQ_LOG_ERROR, file, line, func, "Unlock of a NULL object");
		return -1;
	}
	Header *header = header_of(obj);
	if (header->kind->key.destructor == container_destroy) {
		container_lock(obj, false);
	} else if (header->kind->key.options != AO2_ALLOC_OPT_LOCK_NOLOCK) {
		futex_unlock(header->lock);
	}
	return 0;
}

} /* extern "C" */
