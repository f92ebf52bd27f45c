/*
 * What the MQTT publisher keeps in the audit database, so that a broker
 * outage or a restart of the host loses no event and sends no track's
 * first event twice as "new":
 *
 *   mqtt_published  topic_prefix TEXT PRIMARY KEY, event_id INTEGER NOT NULL
 *                   the last event that the broker acknowledged, per prefix
 *   mqtt_tracks     context TEXT PRIMARY KEY, first_id INTEGER NOT NULL,
 *                   seen_us INTEGER NOT NULL
 *                   a track's first event, and when it was last seen; a
 *                   track unseen for 25 hours is forgotten (the sensor
 *                   releases its tracks after 24 hours without an update)
 *
 * Both tables are made when missing, beside the audit log's own, which they
 * do not touch. Owned by the publisher's thread.
 */
#ifndef TARQ_HOST_MQTT_MARK_H
#define TARQ_HOST_MQTT_MARK_H

#include <cstdint>
#include <string>
#include <unordered_map>

#include "host/audit/sqlite.h"

namespace tarq::mqtt {

class Mark {
public:
	/*
	 * Opens the database at db_path. With no mark for prefix yet, the mark
	 * is the newest stored event: a publisher that is new to a database
	 * sends what is stored from then on, not its whole history.
	 */
	bool open(const std::string &db_path, const std::string &prefix, std::string *error);

	std::int64_t last() const { return last_; }
	/* True when id was the first event of context; remembers it when context is new. */
	bool first_of_track(const std::string &context, std::int64_t id, std::int64_t now_us);

	/* Stores last and what is new of the tracks; false with the reason in *error. */
	bool save(std::int64_t last, std::int64_t now_us, std::string *error);

private:
	struct Track {
		std::int64_t first_id = 0;
		std::int64_t seen_us = 0;
		std::int64_t saved_seen_us = -1; /* -1: not in the table yet */
	};

	sqlite::Database db_;
	std::string prefix_;
	std::int64_t last_ = 0;
	std::int64_t last_prune_us_ = 0;
	std::unordered_map<std::string, Track> tracks_;
};

} // namespace tarq::mqtt

#endif /* TARQ_HOST_MQTT_MARK_H */
