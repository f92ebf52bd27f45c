/*
 * The audit log's spill file (see host/audit/auditlog_spill.h). Records are in the
 * host's own byte order: the file is read back by the host that wrote it.
 */
#include "host/audit/auditlog_spill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "tarq/logger.h"
#include "tarq/obj2.h"

namespace tarq::auditlog {
namespace {

constexpr char kMagic[8] = {'T', 'A', 'R', 'Q', 'S', 'P', 'L', '1'};
constexpr std::uint64_t kHeaderSize = 16;
constexpr std::uint32_t kRecordHead = 8; /* size, checksum */
/* A record is one entry: its texts are bounded by kMaxText. */
constexpr std::uint32_t kMaxRecord = static_cast<std::uint32_t>(kMaxText) + (1u << 20);
// source, type, created_us, text_used, n_items, then the objid and context spans of 8 bytes each:
// 40 bytes.
constexpr std::uint32_t kFixed = 4 + 4 + 8 + 4 + 4 + 16;
// kind, retry and two spans, 21 bytes, the same for each kind of item so that decode can compute
// where the text begins.
constexpr std::uint32_t kItemSize = 1 + 4 + 16;

std::string errno_text(const char *what, const std::string &path)
{
	return std::string(what) + " '" + path + "': " + std::strerror(errno);
}

// Tells a whole record from one that was only partly written; read_record compares it with the sum
// that encode stored.
std::uint32_t checksum(const char *p, std::size_t n)
{
	std::uint32_t h = 2166136261u; /* FNV-1a */
	for (std::size_t i = 0; i < n; ++i) {
		h = (h ^ static_cast<unsigned char>(p[i])) * 16777619u;
	}
	return h;
}

template <typename T>
void put(std::string &out, T v)
{
	out.append(reinterpret_cast<const char *>(&v), sizeof v);
}

template <typename T>
T get(const char *&p)
{
	T v;
	std::memcpy(&v, p, sizeof v);
	p += sizeof v;
	return v;
}

// Appends one record to out: size, checksum, fixed fields, items, then the text block. Fields go
// in one at a time, so no struct padding reaches the file, and decode must read them in the same
// order.
void encode(const tarq_auditentry &e, std::string &out)
{
	// out may already hold the records of earlier entries, so this record's head is found by its
	// offset; a pointer would not survive the string's growth.
	const std::size_t head = out.size();
	// Room for the size and checksum, which are known only once the payload is complete and are
	// copied in at the end.
	put<std::uint32_t>(out, 0);
	put<std::uint32_t>(out, 0);
	put<std::int32_t>(out, e.source);
	put<std::int32_t>(out, e.type);
	put<std::int64_t>(out, static_cast<std::int64_t>(e.created.tv_sec) * 1000000 + e.created.tv_usec);
	put<std::uint32_t>(out, e.text_used);
	put<std::uint32_t>(out, e.n_items);
	for (const Span s : {e.objid, e.context}) {
		put(out, s.offset);
		put(out, s.size);
	}
	for (std::uint32_t i = 0; i < e.n_items; ++i) {
		const Item &item = e.items[i];
		put<std::uint8_t>(out, static_cast<std::uint8_t>(item.kind));
		put<std::int32_t>(out, item.retry);
		// Only classifiers use the second span; other kinds write an empty one to keep the item
		// size fixed.
		const Span b = item.kind == Kind::classifier ? item.b : Span{};
		for (const Span s : {item.a, b}) {
			put(out, s.offset);
			put(out, s.size);
		}
	}
	out.append(e.text, e.text_used);
	const auto size = static_cast<std::uint32_t>(out.size() - head - kRecordHead);
	const std::uint32_t sum = checksum(out.data() + head + kRecordHead, size);
	std::memcpy(out.data() + head, &size, 4);
	std::memcpy(out.data() + head + 4, &sum, 4);
}

// The sum is taken in 64 bits so that it cannot wrap, and must stay below text_used because the
// closing NUL belongs to the text block. With the 6 bytes of "hello" and its NUL, offset 0 and
// size 5 pass, size 6 does not.
bool span_ok(Span s, std::uint32_t text_used, const char *text)
{
	return std::uint64_t(s.offset) + s.size < text_used && text[s.offset + s.size] == '\0';
}

/* The entry a record holds (one reference), or nullptr when it is not whole. */
tarq_auditentry *decode(const char *p, std::uint32_t size)
{
	if (size < kFixed) {
		return nullptr;
	}
	const char *const end = p + size;
	const auto source = get<std::int32_t>(p);
	const auto type = get<std::int32_t>(p);
	const auto created_us = get<std::int64_t>(p);
	const auto text_used = get<std::uint32_t>(p);
	const auto n_items = get<std::uint32_t>(p);
	// Braces evaluate their parts from left to right, so the offset is read before the size;
	// function arguments would not promise that order.
	Span objid{get<std::uint32_t>(p), get<std::uint32_t>(p)};
	Span context{get<std::uint32_t>(p), get<std::uint32_t>(p)};
	// The items and the text must fill the payload exactly. Two items and 10 bytes of text need 2
	// * 21 + 10 = 52 bytes after the fixed 40. This also keeps the item loop below inside the
	// payload.
	if (std::uint64_t(n_items) * kItemSize + text_used != std::uint64_t(end - p)) {
		return nullptr;
	}
	const char *text = p + std::uint64_t(n_items) * kItemSize;
	if (!span_ok(objid, text_used, text) || !span_ok(context, text_used, text)) {
		return nullptr;
	}
	timeval created{};
	std::int64_t sec = created_us / 1000000, usec = created_us % 1000000;
	// Same rule as the reader's from_us: tv_usec must not be negative for times before 1970.
	if (usec < 0) {
		usec += 1000000;
		--sec;
	}
	created.tv_sec = static_cast<time_t>(sec);
	created.tv_usec = static_cast<suseconds_t>(usec);
	tarq_auditentry *e = tarq_auditentry_alloc2("", source, type, "", &created);
	if (!e) {
		return nullptr;
	}
	// The entry was made with empty texts; the record's text block replaces them from the start,
	// so the stored offsets stay valid.
	e->text_used = 0;
	bool ok = e->reserve(text_used);
	for (std::uint32_t i = 0; i < n_items && ok; ++i) {
		const auto kind = get<std::uint8_t>(p);
		const auto retry = get<std::int32_t>(p);
		Span a{get<std::uint32_t>(p), get<std::uint32_t>(p)};
		Span b{get<std::uint32_t>(p), get<std::uint32_t>(p)};
		Item *item = e->next_item();
		ok = item && kind <= static_cast<std::uint8_t>(Kind::snapshot) && retry >= 0 &&
			span_ok(a, text_used, text) &&
			(kind != static_cast<std::uint8_t>(Kind::classifier) || span_ok(b, text_used, text));
		// An item counts only after its kind, retry and spans have passed, so a rejected one is
		// never part of the entry.
		if (ok) {
			*item = {static_cast<Kind>(kind), retry, a, b};
			++e->n_items;
		}
	}
	if (!ok) {
		// Gives up the only reference held here, so a rejected record leaves no entry behind.
		__ao2_ref(e, -1, kEntryTag, TARQ_LOG_POS);
		return nullptr;
	}
	std::memcpy(e->text, text, text_used);
	e->text_used = text_used;
	e->objid = objid;
	e->context = context;
	e->pushed.store(true, std::memory_order_relaxed);
	return e;
}

// Loops because pread may return fewer bytes than asked. A return of 0 is the end of the file,
// which fails the read since n bytes were required.
bool read_at(int fd, std::uint64_t offset, char *p, std::size_t n)
{
	while (n > 0) {
		const ssize_t got = pread(fd, p, n, static_cast<off_t>(offset));
		if (got < 0 && errno == EINTR) {
			continue;
		}
		if (got <= 0) {
			return false;
		}
		p += got;
		n -= static_cast<std::size_t>(got);
		offset += static_cast<std::uint64_t>(got);
	}
	return true;
}

bool write_at(int fd, std::uint64_t offset, const char *p, std::size_t n)
{
	while (n > 0) {
		const ssize_t put = pwrite(fd, p, n, static_cast<off_t>(offset));
		if (put < 0 && errno == EINTR) {
			continue;
		}
		if (put < 0) {
			return false;
		}
		p += put;
		n -= static_cast<std::size_t>(put);
		offset += static_cast<std::uint64_t>(put);
	}
	return true;
}

/* The payload of the record at offset, checked; false when it is not whole. */
bool read_record(int fd, std::uint64_t offset, std::uint64_t file_end, std::string *payload)
{
	// file_end is the file's size while opening and end_ afterwards, so a read never goes past the
	// last whole record.
	if (offset + kRecordHead > file_end) {
		return false;
	}
	char head[kRecordHead];
	if (!read_at(fd, offset, head, sizeof head)) {
		return false;
	}
	const char *p = head;
	const auto size = get<std::uint32_t>(p);
	const auto sum = get<std::uint32_t>(p);
	// Checked before the resize, so a damaged size field cannot ask for a huge buffer or a read
	// past the end.
	if (size > kMaxRecord || offset + kRecordHead + size > file_end) {
		return false;
	}
	payload->resize(size);
	return read_at(fd, offset + kRecordHead, payload->data(), size) &&
		checksum(payload->data(), size) == sum;
}

} // namespace

// Only closes the descriptor; the file stays on disk for the next run's open_existing.
SpillFile::~SpillFile()
{
	if (fd_ >= 0) {
		close(fd_);
	}
}

bool SpillFile::open_existing(std::string *error)
{
	std::lock_guard lock(mu_);
	const int fd = open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0) {
		// No file is the normal case: fd_ stays -1 and the first append creates one.
		if (errno == ENOENT) {
			return true;
		}
		*error = errno_text("cannot open the audit spill file", path_);
		return false;
	}
	struct stat st {};
	char header[kHeaderSize];
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !read_at(fd, 0, header, sizeof header) ||
		std::memcmp(header, kMagic, sizeof kMagic) != 0) {
		close(fd);
		*error = "'" + path_ + "' is no audit spill file; move it away, and the host starts";
		return false;
	}
	const char *p = header + sizeof kMagic;
	const auto file_end = static_cast<std::uint64_t>(st.st_size);
	std::uint64_t stored = get<std::uint64_t>(p);
	// An offset outside the file cannot be used, so reading starts over at the first record: some
	// records may be stored twice, but none is skipped.
	if (stored < kHeaderSize || stored > file_end) {
		stored = kHeaderSize;
	}
	std::uint64_t offset = stored;
	std::uint64_t records = 0;
	std::string payload;
	// Walks from the first record not yet stored and stops at the first that is not whole, which
	// gives both the count and the place where appends continue.
	while (read_record(fd, offset, file_end, &payload)) {
		offset += kRecordHead + payload.size();
		++records;
	}
	if (offset < file_end) {
		tarq_log_error("The audit spill file '%s' ends in %llu bytes that are no whole record "
			       "(an append that a crash cut short); they are dropped\n",
			path_.c_str(), static_cast<unsigned long long>(file_end - offset));
		if (ftruncate(fd, static_cast<off_t>(offset)) != 0) {
			*error = errno_text("cannot cut the damaged end of", path_);
			close(fd);
			return false;
		}
	}
	// The members change only after each check has passed, so a failed open leaves the object
	// without a file.
	fd_ = fd;
	stored_ = stored;
	end_ = offset;
	unstored_ = records;
	return true;
}

bool SpillFile::create(std::string *error)
{
	// O_EXCL refuses a name that already exists, so a file that this object has not opened is
	// never overwritten.
	const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd < 0) {
		*error = errno_text("cannot create the audit spill file", path_);
		return false;
	}
	char header[kHeaderSize];
	std::memcpy(header, kMagic, sizeof kMagic);
	// The offset starts at 16, just after the header: nothing is stored yet.
	std::memcpy(header + sizeof kMagic, &kHeaderSize, sizeof kHeaderSize);
	if (!write_at(fd, 0, header, sizeof header) || fdatasync(fd) != 0) {
		*error = errno_text("cannot write", path_);
		close(fd);
		// A half-made file left here would make the next create fail on O_EXCL.
		unlink(path_.c_str());
		return false;
	}
	/* The new name must survive a crash as well as the records. */
	const std::string dir = path_.substr(0, path_.find_last_of('/') + 1);
	if (const int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		dfd >= 0) {
		fsync(dfd);
		close(dfd);
	}
	fd_ = fd;
	stored_ = end_ = kHeaderSize;
	unstored_ = 0;
	return true;
}

bool SpillFile::append(std::span<tarq_auditentry *const> entries, std::string *error)
{
	// The entries are encoded before the lock is taken and go out with one sync for the whole
	// call, so readers and marks wait only for the disk.
	std::string records;
	for (const tarq_auditentry *e : entries) {
		encode(*e, records);
	}
	std::lock_guard lock(mu_);
	if (fd_ < 0 && !create(error)) {
		return false;
	}
	// Writes at end_, which moves only after the sync; a failed append is therefore not seen by
	// read, and the next one writes over its place.
	if (!write_at(fd_, end_, records.data(), records.size()) || fdatasync(fd_) != 0) {
		*error = errno_text("cannot write", path_);
		/* What went in may be part of a record: the next open would cut it. */
		if (ftruncate(fd_, static_cast<off_t>(end_)) != 0) {
			*error += " (and the partial append stays until the next start)";
		}
		return false;
	}
	end_ += records.size();
	unstored_ += entries.size();
	return true;
}

bool SpillFile::read(std::size_t max_entries, std::size_t max_bytes, std::vector<tarq_auditentry *> *out,
	std::uint64_t *end, std::string *error)
{
	std::lock_guard lock(mu_);
	std::uint64_t offset = stored_;
	std::size_t bytes = 0;
	std::string payload;
	// The byte limit is tested before each record, so the last one may pass it: with max_bytes
	// 1000 and entries of 600, two are read. Entries already in *out count toward max_entries.
	while (fd_ >= 0 && offset < end_ && out->size() < max_entries && bytes < max_bytes) {
		tarq_auditentry *e = nullptr;
		if (read_record(fd_, offset, end_, &payload)) {
			e = decode(payload.data(), static_cast<std::uint32_t>(payload.size()));
		}
		// The entries read before the bad record stay in *out with their references, and *end
		// points at the bad record, so the caller can still store and mark what came first.
		if (!e) {
			*error = "record at offset " + std::to_string(offset) + " of '" + path_ +
				"' cannot be read back";
			*end = offset;
			return false;
		}
		out->push_back(e);
		bytes += e->footprint();
		offset += kRecordHead + payload.size();
	}
	*end = offset;
	return true;
}

bool SpillFile::mark_stored(std::uint64_t end, std::uint64_t n, std::string *error)
{
	std::lock_guard lock(mu_);
	// The offset in memory moves first: if the header cannot be written, this run still does not
	// read the records again, but a restart would go by the old offset.
	stored_ = end;
	// Capped so that the unsigned count stops at 0 and cannot wrap.
	unstored_ -= std::min(n, unstored_);
	if (!write_at(fd_, sizeof kMagic, reinterpret_cast<const char *>(&end), sizeof end) ||
		fdatasync(fd_) != 0) {
		*error = errno_text("cannot note the stored records in", path_);
		return false;
	}
	return true;
}

std::uint64_t SpillFile::unstored() const
{
	std::lock_guard lock(mu_);
	return unstored_;
}

void SpillFile::remove_if_stored()
{
	std::lock_guard lock(mu_);
	// Checked under the mutex that append holds, so no record can slip in between this test and
	// the unlink.
	if (fd_ < 0 || unstored_ > 0) {
		return;
	}
	close(fd_);
	// With no descriptor, read returns nothing and the next append goes through create, which
	// needs the name to be free.
	fd_ = -1;
	unlink(path_.c_str());
	stored_ = end_ = unstored_ = 0;
}

} // namespace tarq::auditlog
