/*
 * An audit entry as the host holds it: the object behind the C API's
 * struct tarq_auditentry, shared by the C API, the store and the captures.
 *
 * An entry is built by one thread (the module's), then pushed and from then on
 * only read, by the writer thread and by Captures; a second push or an add
 * after the push is refused. Building an entry is on the detection hot path,
 * so its texts live in one arena inside the object: each classifier is
 * formatted straight into the arena when it fits (host/audit/auditlog_format.h), and
 * once more into a larger arena when it does not. Records of classifiers, witnesses and snapshots sit
 * in one array in call order, inline for the common sizes.
 */
#ifndef TARQ_HOST_AUDITLOG_ENTRY_H
#define TARQ_HOST_AUDITLOG_ENTRY_H

#include <sys/time.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "tarq/auditlog.h"

namespace tarq::auditlog {

/* The tag of an entry's own reference and of the queue's. */
constexpr const char *kEntryTag = "audit entry";
constexpr const char *kQueueTag = "audit log queue";

/* Where a text lies in an entry's arena; size excludes the NUL that follows. */
struct Span {
	std::uint32_t offset;
	std::uint32_t size;
};

enum class Kind : std::uint8_t {
	classifier,
	witness,
	snapshot
};

/* classifier: a name, b value; witness: a device; snapshot: a device, retry. */
struct Item {
	Kind kind;
	int retry;
	Span a;
	Span b;
};

/*
 * Sized for a sensor detection: eight classifiers and two associated devices
 * (witness and snapshot each), objid, context, names and ~300 bytes of values.
 */
constexpr std::uint32_t kInlineItems = 12;
constexpr std::uint32_t kInlineText = 512;
/*
 * A bound on one entry's texts, so that offsets stay 32-bit and a runaway
 * format cannot take the host's memory.
 */
constexpr std::size_t kMaxText = 64u << 20;
/* What an allocation costs beyond its bytes: a reference-counted object's header and malloc's. */
constexpr std::size_t kAllocationOverhead = 32;

} // namespace tarq::auditlog

struct tarq_auditentry {
	using Span = tarq::auditlog::Span;
	using Item = tarq::auditlog::Item;

	int source = 0;
	int type = 0;
	timeval created{};
	Span objid{};
	Span context{};
	std::atomic<bool> pushed{false};
	/* The next older entry in the writer's lock-free inbox, while it waits there. */
	tarq_auditentry *inbox_next = nullptr;

	char *text = inline_text;
	std::uint32_t text_used = 0;
	std::uint32_t text_capacity = tarq::auditlog::kInlineText;
	Item *items = inline_items;
	std::uint32_t n_items = 0;
	std::uint32_t items_capacity = tarq::auditlog::kInlineItems;
	std::unique_ptr<char[]> heap_text;
	std::unique_ptr<Item[]> heap_items;

	/* Left uninitialised: only what text_used and n_items cover is read. */
	Item inline_items[tarq::auditlog::kInlineItems];
	char inline_text[tarq::auditlog::kInlineText];

	std::string_view view(Span s) const { return {text + s.offset, s.size}; }
	const char *c_str(Span s) const { return text + s.offset; }

	/* Room for more bytes after text_used; false when memory is short or the bound is hit. */
	bool reserve(std::size_t more);
	bool append(std::string_view s, Span *out);
	/* 0, or -1 with *why set. */
	int append_formatted(const char *fmt, va_list ap, Span *out, const char **why);
	/* The next free record (not yet counted in n_items), or nullptr when memory is short. */
	Item *next_item();
	/*
	 * The bytes the entry takes from the heap, for the account of the
	 * writer's queue: the object, with its header and malloc's, and its
	 * larger arenas.
	 */
	std::size_t footprint() const
	{
		return tarq::auditlog::kAllocationOverhead + sizeof(tarq_auditentry) +
			(heap_text ? tarq::auditlog::kAllocationOverhead + text_capacity : 0) +
			(heap_items ? tarq::auditlog::kAllocationOverhead + items_capacity * sizeof(Item)
				    : 0);
	}
};

#endif /* TARQ_HOST_AUDITLOG_ENTRY_H */
