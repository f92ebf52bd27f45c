/* SQLite handles (see host/audit/sqlite.h); on the thread that owns the handle. */
#include "host/audit/sqlite.h"

namespace tarq::sqlite {

Database::~Database()
{
	/* A failed open leaves a handle too: it is closed the same way. */
	if (db_ != nullptr) {
		// The v2 close accepts a connection that still has unfinalized statements; SQLite frees it
		// once the last of them is finalized.
		sqlite3_close_v2(db_);
	}
}

bool Database::open(const std::string &path, int flags, int busy_ms, std::string *error)
{
	const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
	if (rc != SQLITE_OK) {
		*error = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
		return false;
	}
	// From here on result codes carry detail in their upper bits, so comparing with a plain code
	// needs the low byte.
	sqlite3_extended_result_codes(db_, 1);
	sqlite3_busy_timeout(db_, busy_ms);
	return true;
}

bool Database::exec(const char *sql, std::string *error)
{
	char *message = nullptr;
	if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) {
		return true;
	}
	*error = message != nullptr ? message : sqlite3_errmsg(db_);
	// *error has its own copy by now; freeing a null message does nothing.
	sqlite3_free(message);
	return false;
}

bool Statement::prepare(Database &db, const char *sql, std::string *error)
{
	if (sqlite3_prepare_v3(db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) == SQLITE_OK) {
		return true;
	}
	*error = std::string("cannot prepare '") + sql + "': " + db.errmsg();
	return false;
}

std::string Statement::column_text(int i) const
{
	// Fetched before the byte count, since this call may convert the value to UTF-8 and change its
	// length. SQL NULL becomes an empty string.
	const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, i));
	return p != nullptr ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i)))
			    : std::string();
}

} // namespace tarq::sqlite
