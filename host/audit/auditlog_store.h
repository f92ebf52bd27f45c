/*
 * The audit log's store: the writer's connection to the database, the schema
 * (see host/audit/auditlog.h), the bulk insert of batches and the checkpoints that
 * copy the WAL back into the database.
 *
 * A Store is used by one thread at a time (the writer's); it runs a
 * checkpoint thread of its own ("tarq-audit-ckpt") from open to destruction.
 */
#ifndef TARQ_HOST_AUDITLOG_STORE_H
#define TARQ_HOST_AUDITLOG_STORE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "host/audit/auditlog.h"
#include "host/audit/auditlog_entry.h"

namespace tarq::auditlog {

/*
 * Events per transaction at most: a reader never sees half an event, the
 * WAL stays small and memory goes back early when a long queue built up.
 */
constexpr std::size_t kMaxTransaction = 8192;

class Store {
public:
	struct Limits {
		/*
		 * Waits while a write waits on another connection's lock, at most the
		 * time given; true ends the wait (the write then fails as busy), and
		 * so may end it early. Runs on the writer. None: a plain sleep.
		 */
		std::function<bool(std::chrono::milliseconds)> pause_or_give_up;
		/* How long one write waits on another connection's lock at most. */
		std::chrono::milliseconds busy_timeout{5000};
		/* A bound on the database's size in pages (PRAGMA max_page_count); 0 for none. */
		int max_pages = 0;
	};

	/*
	 * Opens (creating when needed) the database at path and checks its
	 * schema; nullptr with the reason in *error.
	 */
	static std::unique_ptr<Store> open(const std::string &path, Limits limits, std::string *error);
	~Store();
	Store(const Store &) = delete;
	Store &operator=(const Store &) = delete;

	const std::string &path() const;

	/* Stores the batch in one transaction; false, with nothing stored, on failure. */
	bool write(std::span<tarq_auditentry *const> batch, std::string *error);
	/* The id of the first event of the last batch written; the rest follow it. */
	std::int64_t first_id() const;

	/*
	 * Stores snapshot results in their rows, in one transaction; false, with
	 * nothing stored, on failure.
	 */
	bool apply(std::span<const SnapshotResult> results, std::string *error);

	struct Impl;

private:
	explicit Store(std::unique_ptr<Impl> impl);
	std::unique_ptr<Impl> impl_;
};

} // namespace tarq::auditlog

#endif /* TARQ_HOST_AUDITLOG_STORE_H */
