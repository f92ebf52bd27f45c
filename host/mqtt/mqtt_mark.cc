/*
 * The publisher's mark and its tracks in the audit database (see
 * host/mqtt/mqtt_mark.h). A save is one transaction, so the mark and the
 * tracks that its events made known move together.
 */
#include "host/mqtt/mqtt_mark.h"

#include <vector>

namespace tarq::mqtt {
namespace {

// 25 hours are 90,000,000,000 microseconds, more than 32 bits hold, so the first factor is already
// 64 bits wide.
constexpr std::int64_t kForgetAfterUs = std::int64_t{25} * 3600 * 1000000;
/* A track's last sighting is written at most this often: once an hour, not per event. */
constexpr std::int64_t kSeenEveryUs = std::int64_t{3600} * 1000000;

} // namespace

bool Mark::open(const std::string &db_path, const std::string &prefix, std::string *error)
{
	prefix_ = prefix;
	// SQLITE_OPEN_NOMUTEX leaves the connection without a lock of its own, so it must stay on one
	// thread. Without SQLITE_OPEN_CREATE the database file must already exist.
	if (!db_.open(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, 5000, error) ||
		!db_.exec("CREATE TABLE IF NOT EXISTS mqtt_published (topic_prefix TEXT PRIMARY KEY, "
			  "event_id INTEGER NOT NULL) WITHOUT ROWID;"
			  "CREATE TABLE IF NOT EXISTS mqtt_tracks (context TEXT PRIMARY KEY, "
			  "first_id INTEGER NOT NULL, seen_us INTEGER NOT NULL) WITHOUT ROWID",
			error)) {
		return false;
	}
	sqlite::Statement mark;
	if (!mark.prepare(db_, "SELECT event_id FROM mqtt_published WHERE topic_prefix = ?1", error)) {
		return false;
	}
	mark.bind(1, std::string_view(prefix_));
	if (mark.step() == SQLITE_ROW) {
		last_ = mark.column_int(0);
	} else {
		// With 812 as the newest event, the mark becomes 812; an empty events table gives 0. This
		// is held in memory only until the first save.
		sqlite::Statement newest;
		if (!newest.prepare(db_, "SELECT COALESCE(MAX(id), 0) FROM events", error)) {
			return false;
		}
		last_ = newest.step() == SQLITE_ROW ? newest.column_int(0) : 0;
	}
	sqlite::Statement tracks;
	if (!tracks.prepare(db_, "SELECT context, first_id, seen_us FROM mqtt_tracks", error)) {
		return false;
	}
	while (tracks.step() == SQLITE_ROW) {
		const std::int64_t seen = tracks.column_int(2);
		// The stored time fills both seen_us and saved_seen_us, so a loaded track is not written
		// again until it is seen an hour later.
		tracks_[tracks.column_text(0)] = Track{tracks.column_int(1), seen, seen};
	}
	return true;
}

// The first id asked about for a context is the one remembered, so ids must come in ascending
// order. After 40 is recorded, 43 gives false, and asking again for 40, as when resending, still
// gives true.
bool Mark::first_of_track(const std::string &context, std::int64_t id, std::int64_t now_us)
{
	auto [it, inserted] = tracks_.try_emplace(context);
	if (inserted) {
		it->second.first_id = id;
	}
	if (now_us > it->second.seen_us) {
		it->second.seen_us = now_us;
	}
	return it->second.first_id == id;
}

bool Mark::save(std::int64_t last, std::int64_t now_us, std::string *error)
{
	// All statements are prepared before BEGIN, so a failure to prepare leaves no transaction
	// open.
	sqlite::Statement begin, commit, rollback, mark, track, forget;
	if (!begin.prepare(db_, "BEGIN IMMEDIATE", error) || !commit.prepare(db_, "COMMIT", error) ||
		!rollback.prepare(db_, "ROLLBACK", error) ||
		!mark.prepare(db_,
			"INSERT INTO mqtt_published (topic_prefix, event_id) VALUES (?1, ?2) "
			"ON CONFLICT (topic_prefix) DO UPDATE SET event_id = excluded.event_id",
			error) ||
		!track.prepare(db_,
			"INSERT OR REPLACE INTO mqtt_tracks (context, first_id, seen_us) VALUES (?1, ?2, ?3)",
			error) ||
		!forget.prepare(db_, "DELETE FROM mqtt_tracks WHERE seen_us < ?1", error)) {
		return false;
	}
	// IMMEDIATE takes the write lock at once, so another writer in the way is met here and not
	// halfway through.
	if (begin.run() != SQLITE_DONE) {
		*error = std::string("cannot begin: ") + db_.errmsg();
		return false;
	}
	bool ok = true;
	mark.bind(1, std::string_view(prefix_));
	mark.bind(2, last);
	ok = mark.run() == SQLITE_DONE;
	// Tracks are marked as saved only after the commit; after a rollback they still count as
	// unsaved and the next save tries them again.
	std::vector<Track *> written;
	for (auto &[context, t] : tracks_) {
		if (!ok) {
			break;
		}
		// With last at 50, a track that began at 52 waits. One saved at 10:00 is skipped when seen
		// at 10:40 and written when seen at 11:00.
		if (t.first_id > last ||
			(t.saved_seen_us >= 0 && t.seen_us - t.saved_seen_us < kSeenEveryUs)) {
			continue; /* not acknowledged yet, or written lately */
		}
		track.bind(1, std::string_view(context));
		track.bind(2, t.first_id);
		track.bind(3, t.seen_us);
		ok = track.run() == SQLITE_DONE;
		written.push_back(&t);
	}
	// last_prune_us_ starts at 0, so with a wall clock the first save prunes, and later ones at
	// most hourly.
	const bool prune = now_us - last_prune_us_ >= kSeenEveryUs;
	if (ok && prune) {
		forget.bind(1, now_us - kForgetAfterUs);
		ok = forget.run() == SQLITE_DONE;
	}
	// COMMIT is not tried once a step has failed. The message is read before the rollback, which
	// would replace it.
	if (!ok || commit.run() != SQLITE_DONE) {
		*error = std::string("cannot store the MQTT mark: ") + db_.errmsg();
		rollback.run();
		return false;
	}
	last_ = last;
	for (Track *t : written) {
		t->saved_seen_us = t->seen_us;
	}
	if (prune) {
		last_prune_us_ = now_us;
		// Uses the same cutoff as the DELETE. It must follow the loop above, whose pointers lead
		// into tracks_.
		std::erase_if(tracks_,
			[&](const auto &kv) { return kv.second.seen_us < now_us - kForgetAfterUs; });
	}
	return true;
}

} // namespace tarq::mqtt
