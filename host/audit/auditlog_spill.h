/*
 * The audit log's spill file (<database>-spill): entries that the writer's
 * queue could not hold, or that a stop could not store in time, kept on disk
 * until the database takes them.
 *
 * The file is a 16-byte header (a magic text and the offset up to which its
 * records are stored in the database) and records appended after it, one per
 * entry, each with its size and a checksum; an append is fsynced before it
 * returns. The header is rewritten (and synced) after each transaction that
 * stored records, so a crash between the two stores at most one transaction
 * twice, and a stop stores nothing twice. A damaged tail (a crash during an
 * append) is cut off at open, and the log says how many bytes went.
 *
 * Every member is safe on any thread: appends (the spill thread) and reads
 * and marks (the writer) take the file's mutex.
 */
#ifndef TARQ_HOST_AUDITLOG_SPILL_H
#define TARQ_HOST_AUDITLOG_SPILL_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "host/audit/auditlog_entry.h"

namespace tarq::auditlog {

class SpillFile {
public:
	explicit SpillFile(std::string path) : path_(std::move(path)) {}
	~SpillFile();
	SpillFile(const SpillFile &) = delete;
	SpillFile &operator=(const SpillFile &) = delete;

	const std::string &path() const { return path_; }

	/*
	 * Opens the file a previous run left, if any, and counts its records not
	 * yet stored. False with the reason in *error when it exists and is no
	 * spill file or cannot be read.
	 */
	bool open_existing(std::string *error);

	/*
	 * Appends one record per entry and syncs; false with the reason in *error
	 * (nothing of this call counts then).
	 */
	bool append(std::span<tarq_auditentry *const> entries, std::string *error);

	/*
	 * Reads the records not yet stored, from the first: at most max_entries,
	 * and past max_bytes of entries no more. Each entry in *out carries one
	 * reference (tag kEntryTag) for the caller. *end is where the next
	 * record begins, for mark_stored.
	 */
	bool read(std::size_t max_entries, std::size_t max_bytes, std::vector<tarq_auditentry *> *out,
		std::uint64_t *end, std::string *error);

	/* Notes that the records before end (n of them) are in the database. */
	bool mark_stored(std::uint64_t end, std::uint64_t n, std::string *error);

	/* Records appended and not yet marked stored. */
	std::uint64_t unstored() const;

	/*
	 * Removes the file once every record in it is stored; the next append
	 * creates it again. Keeps it when an append came first.
	 */
	void remove_if_stored();

private:
	bool create(std::string *error);

	const std::string path_;
	mutable std::mutex mu_;
	int fd_ = -1;
	std::uint64_t stored_ = 0; /* offset of the first record not yet stored */
	std::uint64_t end_ = 0;    /* offset after the last whole record */
	std::uint64_t unstored_ = 0;
};

} // namespace tarq::auditlog

#endif /* TARQ_HOST_AUDITLOG_SPILL_H */
