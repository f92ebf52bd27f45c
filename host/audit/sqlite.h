/*
 * SQLite handles for host code: a connection and a prepared statement, one
 * non-copyable RAII class each, with errors returned as texts that say why.
 *
 * A handle belongs to one thread at a time; the caller picks the connection's
 * threading mode through the open flags (the audit log opens NOMUTEX
 * connections, one per thread). Texts bound with bind() are lent: they must
 * outlive the statement's next step.
 */
#ifndef TARQ_HOST_SQLITE_H
#define TARQ_HOST_SQLITE_H

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tarq::sqlite {

class Database {
public:
	Database() = default;
	~Database();
	Database(const Database &) = delete;
	Database &operator=(const Database &) = delete;

	/*
	 * Opens path with sqlite3_open_v2's flags, extended result codes on and
	 * busy_ms of busy waiting on a lock; false with SQLite's reason in *error.
	 */
	bool open(const std::string &path, int flags, int busy_ms, std::string *error);

	/* Runs SQL without results; false with the reason in *error. */
	bool exec(const char *sql, std::string *error);

	sqlite3 *get() const { return db_; }
	const char *errmsg() const { return sqlite3_errmsg(db_); }

private:
	sqlite3 *db_ = nullptr;
};

class Statement {
public:
	Statement() = default;
	~Statement() { sqlite3_finalize(stmt_); }
	Statement(const Statement &) = delete;
	Statement &operator=(const Statement &) = delete;

	/* Prepared for repeated use; false with the SQL and the reason in *error. */
	bool prepare(Database &db, const char *sql, std::string *error);

	sqlite3_stmt *get() const { return stmt_; }

	void bind(int i, std::int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
	void bind(int i, std::string_view v)
	{
		sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
	}

	/* Steps once, then resets for the next use. SQLITE_DONE or SQLITE_ROW expected by the caller. */
	int run()
	{
		const int rc = sqlite3_step(stmt_);
		sqlite3_reset(stmt_);
		return rc;
	}

	int step() { return sqlite3_step(stmt_); }
	void reset() { sqlite3_reset(stmt_); }

	std::int64_t column_int(int i) const { return sqlite3_column_int64(stmt_, i); }
	std::string column_text(int i) const;
	bool column_is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

private:
	sqlite3_stmt *stmt_ = nullptr;
};

} // namespace tarq::sqlite

#endif /* TARQ_HOST_SQLITE_H */
