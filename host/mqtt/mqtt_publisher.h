/*
 * The host's events, device states and availability on an MQTT broker.
 *
 *   <prefix>/available        "online" once connected, "offline" as the last
 *                             will and at a clean stop; retained
 *   <prefix>/events           one JSON message per stored event, in id order,
 *                             QoS 1 (host/mqtt/event_message.h)
 *   <prefix>/<objid>/state    a device's state when it changes; retained
 *
 * The audit store is the source of truth: an event goes out only once it is
 * stored, and the last one the broker acknowledged is kept in the database
 * (host/mqtt/mqtt_mark.h), so after an outage or a restart what was stored
 * meanwhile goes out in order (at least once: a message the broker took
 * while its acknowledgement was lost goes out again). An event whose
 * snapshots are still being taken waits for them up to snapshot_wait.
 *
 * Threads: one of ours ("tarq-mqtt") reads the store and publishes;
 * libmosquitto's network thread runs the connection (host/mqtt/mqtt_client.h).
 * start and the destructor are called from one thread.
 */
#ifndef TARQ_HOST_MQTT_PUBLISHER_H
#define TARQ_HOST_MQTT_PUBLISHER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarq::mqtt {

struct PublisherSettings {
	std::string url; /* mqtt://host[:port] or mqtts://host[:port] */
	std::string topic_prefix = "tarq";
	std::string username;
	std::string password_file; /* its first line is the password */
	std::string ca_file;
	std::string client_id;
	std::string db_path;       /* the audit database */
	std::string snapshot_base; /* "http://host:port/snapshots/" when HTTP serves them, else empty */
	/* The devices and their states ("running", ...); none when empty. */
	std::function<std::vector<std::pair<std::string, std::string>>()> device_states;
	std::chrono::milliseconds poll{200};
	std::chrono::milliseconds snapshot_wait{3000};
	int min_pause_s = 1;
	int max_pause_s = 30;
	std::size_t window = 4096; /* events sent and not yet acknowledged, at most */
};

/* False, with the setting and what is wrong in *error, when settings cannot work. */
bool check_settings(const PublisherSettings &settings, std::string *error);

class Publisher {
public:
	/* Null, with the reason in *error, on a bad setting or an unreadable database. */
	static std::unique_ptr<Publisher> start(const PublisherSettings &settings, std::string *error);
	/*
	 * Sends what is stored (for up to 3 s), publishes "offline" (waiting a
	 * moment for the broker to take it), keeps the mark and disconnects.
	 */
	~Publisher();
	Publisher(const Publisher &) = delete;
	Publisher &operator=(const Publisher &) = delete;

	/* The last event the broker acknowledged. */
	std::int64_t acknowledged() const;
	/* Stored events not yet acknowledged, as of the last read of the store. */
	std::int64_t backlog() const;
	/* Messages the broker acknowledged since start. */
	std::uint64_t published() const;
	bool connected() const;
	/* Waits until the broker acknowledged event id; false on timeout. */
	bool wait_acknowledged(std::int64_t id, std::chrono::milliseconds timeout) const;
	/* Wakes the publisher to read the store now (the audit writer stored a batch). */
	void poke();

	struct State;

private:
	Publisher() = default;
	std::unique_ptr<State> state_;
};

} // namespace tarq::mqtt

#endif /* TARQ_HOST_MQTT_PUBLISHER_H */
