/*
 * The audit entry and the module-facing C API that builds it
 * (include/tarq/auditlog.h), on the module's thread. The push is in
 * host/audit/auditlog.cc.
 */
#include "host/audit/auditlog_entry.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "host/audit/auditlog_format.h"
#include "host/core/journal.h"
#include "tarq/logger.h"
#include "tarq/obj2.h"

using tarq::auditlog::Item;
using tarq::auditlog::kEntryTag;
using tarq::auditlog::Kind;
using tarq::auditlog::kMaxText;
using tarq::auditlog::Span;

// Makes room by at least doubling, up to kMaxText: with 500 of 512 bytes used, asking for 100
// needs 600 and gives 1024. Growth moves the arena, so pointers from view() or c_str() go stale
// while Spans, being offsets, stay good. On false the entry is unchanged.
bool tarq_auditentry::reserve(std::size_t more)
{
	if (text_used + more <= text_capacity) {
		return true;
	}
	const std::size_t need = text_used + more;
	if (need > kMaxText) {
		return false;
	}
	const std::size_t capacity = std::min(kMaxText, std::max<std::size_t>(need, 2 * text_capacity));
	std::unique_ptr<char[]> bigger(new (std::nothrow) char[capacity]);
	if (!bigger) {
		return false;
	}
	// The copy has to precede the move into heap_text, because text may point into the old heap
	// block that the move frees.
	std::memcpy(bigger.get(), text, text_used);
	heap_text = std::move(bigger);
	text = heap_text.get();
	text_capacity = static_cast<std::uint32_t>(capacity);
	return true;
}

// The NUL is stored but not counted in the Span: a 4-byte text added at offset 10 gives {10, 4}
// and moves text_used to 15. s must not lie in this entry's own arena, which reserve() may
// replace.
bool tarq_auditentry::append(std::string_view s, Span *out)
{
	if (!reserve(s.size() + 1)) {
		return false;
	}
	std::memcpy(text + text_used, s.data(), s.size());
	text[text_used + s.size()] = '\0';
	*out = {text_used, static_cast<std::uint32_t>(s.size())};
	text_used += static_cast<std::uint32_t>(s.size() + 1);
	return true;
}

int tarq_auditentry::append_formatted(const char *fmt, va_list ap, Span *out, const char **why)
{
	va_list again;
	// The first pass consumes ap, so a second pass needs its own copy, and each return path has to
	// end that copy.
	va_copy(again, ap);
	const std::size_t room = text_capacity - text_used;
	const int n = tarq::auditlog::format_text(text + text_used, room, fmt, ap);
	if (n < 0) {
		va_end(again);
		*why = "the format could not be applied";
		return -1;
	}
	// n leaves out the NUL, so n equal to room is already cut short: with 20 bytes free, 19
	// characters fit and 20 do not. The cut text lies past text_used, uncounted, and the second
	// pass writes the whole text there.
	if (static_cast<std::size_t>(n) >= room) {
		if (!reserve(static_cast<std::size_t>(n) + 1)) {
			va_end(again);
			*why = "no memory for the text";
			return -1;
		}
		tarq::auditlog::format_text(text + text_used, text_capacity - text_used, fmt, again);
	}
	va_end(again);
	*out = {text_used, static_cast<std::uint32_t>(n)};
	text_used += static_cast<std::uint32_t>(n) + 1;
	return 0;
}

// The record is handed out uncounted; the caller raises n_items once it is filled, so an add that
// fails midway leaves the slot for the next one. A full array doubles, from 12 inline records to
// 24 on the heap.
Item *tarq_auditentry::next_item()
{
	if (n_items == items_capacity) {
		const std::uint32_t capacity = 2 * items_capacity;
		std::unique_ptr<Item[]> bigger(new (std::nothrow) Item[capacity]);
		if (!bigger) {
			return nullptr;
		}
		std::copy(items, items + n_items, bigger.get());
		heap_items = std::move(bigger);
		items = heap_items.get();
		items_capacity = capacity;
	}
	return &items[n_items];
}

namespace {

// The entry is built with placement new, so its destructor must be called by hand to release
// heap_text and heap_items.
void entry_destructor(void *obj)
{
	static_cast<tarq_auditentry *>(obj)->~tarq_auditentry();
}

/* An entry that may still be changed; logs why not otherwise. */
bool changeable(const tarq_auditentry *e, const char *function)
{
	if (!e) {
		tarq_log_error("%s: no entry\n", function);
		return false;
	}
	if (e->pushed.load(std::memory_order_relaxed)) {
		tarq_log_error("%s: the entry about '%s' (context '%s') was pushed already and is not "
			       "changed\n",
			function, e->c_str(e->objid), e->c_str(e->context));
		return false;
	}
	return true;
}

int refuse(const tarq_auditentry *e, const char *function, const char *what, const char *why)
{
	tarq_log_error("%s: cannot add %s to the entry about '%s': %s\n", function, what, e->c_str(e->objid),
		why);
	return -1;
}

} // namespace

extern "C" {

struct tarq_auditentry *tarq_auditentry_alloc2(const char *objid, int source, int type, const char *context,
	const struct timeval *created)
{
	if (!objid) {
		tarq_log_error("tarq_auditentry_alloc2: no object id\n");
		return nullptr;
	}
	void *mem = __ao2_alloc(sizeof(tarq_auditentry), entry_destructor, AO2_ALLOC_OPT_LOCK_NOLOCK,
		kEntryTag, TARQ_LOG_POS);
	if (!mem) {
		return nullptr;
	}
	/* Default-initialised on purpose: the inline arrays need no zeroing. */
	auto *e = new (mem) tarq_auditentry;
	e->source = source;
	e->type = type;
	if (created) {
		e->created = *created;
	} else {
		gettimeofday(&e->created, nullptr);
	}
	// A missing context is stored as an empty text, so both Spans are valid in any entry that is
	// returned.
	if (!e->append(objid, &e->objid) || !e->append(context ? context : "", &e->context)) {
		tarq_log_error("tarq_auditentry_alloc2: no memory for the texts of the entry about '%.64s'\n",
			objid);
		// Dropping the only reference runs entry_destructor, which also frees an arena that had
		// already grown.
		__ao2_ref(e, -1, kEntryTag, TARQ_LOG_POS);
		return nullptr;
	}
	return e;
}

int tarq_auditentry_add_classifier2(struct tarq_auditentry *e, const char *name, const char *fmt, ...)
{
	if (!changeable(e, __func__)) {
		return -1;
	}
	if (!name || !fmt) {
		return refuse(e, __func__, "a classifier", name ? "no format" : "no name");
	}
	// The pointer stays good through the appends below, since they can move the text arena but not
	// the item array.
	Item *item = e->next_item();
	if (!item) {
		return refuse(e, __func__, "a classifier", "no memory");
	}
	// The name goes in before the value, so a value that fails must take the name back out. The
	// mark is where text_used returns to; an arena that grew meanwhile stays grown.
	const std::uint32_t mark = e->text_used;
	Span name_span{};
	Span value_span{};
	if (!e->append(name, &name_span)) {
		return refuse(e, __func__, "a classifier", "no memory for the name");
	}
	const char *why = "no memory for the text";
	int rc = -1;
	/*
	 * A template without conversions is its own text; copying it costs a
	 * fraction of a printf (three of a sensor event's eight are such).
	 */
	if (const char *end = strchrnul(fmt, '%'); *end == '\0') {
		// end is the format's terminator here, so the difference is its length. A format holding
		// only "%%" still has a '%' and goes through the formatter.
		if (e->append({fmt, static_cast<size_t>(end - fmt)}, &value_span)) {
			rc = 0;
		}
	} else {
		va_list ap;
		va_start(ap, fmt);
		rc = e->append_formatted(fmt, ap, &value_span, &why);
		va_end(ap);
	}
	if (rc != 0) {
		e->text_used = mark;
		return refuse(e, __func__, name, why);
	}
	*item = {Kind::classifier, 0, name_span, value_span};
	++e->n_items;
	return 0;
}

int tarq_auditentry_add_witness(struct tarq_auditentry *e, const char *device)
{
	if (!changeable(e, __func__)) {
		return -1;
	}
	if (!device) {
		return refuse(e, __func__, "a witness", "no device name");
	}
	Item *item = e->next_item();
	Span span{};
	// Without a record no text is appended, and if the append fails the record stays uncounted, so
	// nothing needs undoing.
	if (!item || !e->append(device, &span)) {
		return refuse(e, __func__, "a witness", "no memory");
	}
	*item = {Kind::witness, 0, span, {}};
	++e->n_items;
	tarq::journal::note("tarq_auditentry_add_witness", device);
	return 0;
}

int tarq_auditentry_add_snapshot_w_retry(struct tarq_auditentry *e, const char *device, int retry)
{
	if (!changeable(e, __func__)) {
		return -1;
	}
	if (!device) {
		return refuse(e, __func__, "a snapshot", "no device name");
	}
	if (retry < 0) {
		return refuse(e, __func__, "a snapshot", "a negative retry count");
	}
	Item *item = e->next_item();
	Span span{};
	if (!item || !e->append(device, &span)) {
		return refuse(e, __func__, "a snapshot", "no memory");
	}
	*item = {Kind::snapshot, retry, span, {}};
	++e->n_items;
	// The snapshot is already counted, so the result is 0 either way; only the work of building
	// the note is saved.
	if (!tarq::journal::listening()) {
		return 0;
	}
	/* "<device>:<retry>"; a name past 176 bytes is cut in the note only. */
	char detail[192];
	const std::string_view name = e->view(span);
	// The 16 bytes held back cover the colon and the retry count: 176 + 1 + 10 digits for the
	// largest int is 187 of 192.
	const std::string_view shown = name.substr(0, sizeof detail - 16);
	std::memcpy(detail, shown.data(), shown.size());
	detail[shown.size()] = ':';
	char *end = std::to_chars(detail + shown.size() + 1, detail + sizeof detail, retry).ptr;
	// to_chars writes no NUL, so the text is passed with its length.
	tarq::journal::note("tarq_auditentry_add_snapshot_w_retry",
		{detail, static_cast<std::size_t>(end - detail)});
	return 0;
}

} /* extern "C" */
