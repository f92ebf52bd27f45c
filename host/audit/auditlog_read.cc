/*
 * Reading the audit database back (host/audit/auditlog.h's read), for tests and the
 * console: one read-only connection per call, which WAL lets run beside the
 * writer. Safe on any thread.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "host/audit/auditlog.h"
#include "host/audit/auditlog_writer.h"
#include "host/audit/sqlite.h"

namespace tarq::auditlog {
namespace {

using sqlite::Database;
using sqlite::Statement;

timeval from_us(std::int64_t us)
{
	std::int64_t sec = us / 1000000;
	std::int64_t rem = us % 1000000;
	// Division truncates toward zero, so a time before 1970 leaves a negative remainder, while
	// tv_usec must lie in 0..999999. For -1 us, sec 0 and rem -1 become sec -1 and rem 999999.
	if (rem < 0) {
		rem += 1000000;
		--sec;
	}
	timeval tv{};
	tv.tv_sec = static_cast<time_t>(sec);
	tv.tv_usec = static_cast<suseconds_t>(rem);
	return tv;
}

// Fills in the child rows of entries already read. The three statements are prepared once and run
// again for each entry with its id bound, and ordering by position restores the order in which the
// items were added.
bool read_children(Database &db, std::vector<Entry> &entries, std::string *error)
{
	Statement classifiers, witnesses, snapshots;
	if (!classifiers.prepare(db,
		    "SELECT name, value FROM classifiers WHERE event_id = ?1 ORDER BY position", error) ||
		!witnesses.prepare(db, "SELECT device FROM witnesses WHERE event_id = ?1 ORDER BY position",
			error) ||
		!snapshots.prepare(db,
			"SELECT device, retry, picture, picture_us, failure FROM snapshots WHERE event_id = ?1 "
			"ORDER BY position",
			error)) {
		return false;
	}
	for (Entry &e : entries) {
		classifiers.bind(1, e.id);
		while (classifiers.step() == SQLITE_ROW) {
			e.classifiers.push_back({classifiers.column_text(0), classifiers.column_text(1)});
		}
		// SQLite refuses new bindings on a statement that has been stepped and not reset, so the
		// next entry's id needs this.
		classifiers.reset();
		witnesses.bind(1, e.id);
		while (witnesses.step() == SQLITE_ROW) {
			e.witnesses.push_back(witnesses.column_text(0));
		}
		witnesses.reset();
		snapshots.bind(1, e.id);
		while (snapshots.step() == SQLITE_ROW) {
			Snapshot s{snapshots.column_text(0), static_cast<int>(snapshots.column_int(1)), {},
				{}, {}};
			// NULL columns leave their fields unset, so a snapshot without a result yet can be
			// told from one with an empty text.
			if (!snapshots.column_is_null(2)) {
				s.picture = snapshots.column_text(2);
			}
			if (!snapshots.column_is_null(3)) {
				s.picture_us = snapshots.column_int(3);
			}
			if (!snapshots.column_is_null(4)) {
				s.failure = snapshots.column_text(4);
			}
			e.snapshots.push_back(std::move(s));
		}
		snapshots.reset();
	}
	return true;
}

} // namespace

std::optional<std::string> Entry::classifier(std::string_view name) const
{
	// When a name occurs more than once, the first in position order wins.
	for (const Classifier &c : classifiers) {
		if (c.name == name) {
			return c.value;
		}
	}
	return std::nullopt;
}

std::vector<Entry> read(const Query &query, std::string *error)
{
	std::string ignored;
	if (!error) {
		error = &ignored;
	}
	const std::string path = query.db_path.empty() ? writer::last_path() : query.db_path;
	if (path.empty()) {
		*error = "no audit database to read: the audit log was never started";
		return {};
	}
	Database db;
	std::string reason;
	if (!db.open(path, SQLITE_OPEN_READONLY, 5000, &reason)) {
		*error = "cannot open audit database '" + path + "': " + reason;
		return {};
	}
	// The placeholders are numbered, so ?4 stays the limit even when the objid or context
	// condition is left out.
	std::string sql = "SELECT id, objid, source, type, context, created_us FROM events WHERE id > ?1";
	if (!query.objid.empty()) {
		sql += " AND objid = ?2";
	}
	if (!query.context.empty()) {
		sql += " AND context = ?3";
	}
	// The newest rows are found from the end and turned round below. With ids 1 to 10 and a limit
	// of 3, the query gives 10, 9, 8 and the caller gets 8, 9, 10. Without a limit, newest changes
	// nothing.
	sql += query.newest && query.limit ? " ORDER BY id DESC LIMIT ?4" : " ORDER BY id LIMIT ?4";
	Statement events;
	if (!events.prepare(db, sql.c_str(), error)) {
		return {};
	}
	events.bind(1, query.after_id);
	if (!query.objid.empty()) {
		events.bind(2, query.objid);
	}
	if (!query.context.empty()) {
		events.bind(3, query.context);
	}
	// SQLite takes a negative LIMIT as no limit, while 0 would return no rows.
	events.bind(4, query.limit ? static_cast<std::int64_t>(query.limit) : -1);
	std::vector<Entry> entries;
	int rc;
	while ((rc = events.step()) == SQLITE_ROW) {
		Entry e;
		e.id = events.column_int(0);
		e.objid = events.column_text(1);
		e.source = static_cast<int>(events.column_int(2));
		e.type = static_cast<int>(events.column_int(3));
		e.context = events.column_text(4);
		e.created = from_us(events.column_int(5));
		entries.push_back(std::move(e));
	}
	// Only SQLITE_DONE means that the rows ran out; after another code the list may be cut short,
	// so none of it is returned.
	if (rc != SQLITE_DONE) {
		*error = "cannot read audit database '" + path + "': " + db.errmsg();
		return {};
	}
	if (query.newest && query.limit) {
		std::reverse(entries.begin(), entries.end());
	}
	if (!read_children(db, entries, error)) {
		*error = "cannot read audit database '" + path + "': " + *error;
		return {};
	}
	return entries;
}

} // namespace tarq::auditlog
