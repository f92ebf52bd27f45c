/*
 * The MQTT publisher (see host/mqtt/mqtt_publisher.h). Its thread wakes
 * every poll (or when poked, or when the connection comes back), reads the
 * store from its cursor and publishes in id order within a window of
 * unacknowledged messages. Acknowledgements arrive on libmosquitto's thread
 * and advance the mark over the events acknowledged without a gap; the mark
 * is saved at most twice a second and at the stop. After a reconnect the
 * cursor goes back to the mark, so nothing the broker may have missed is
 * skipped.
 */
#include "host/mqtt/mqtt_publisher.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "host/audit/auditlog.h"
#include "host/mqtt/event_message.h"
#include "host/mqtt/mqtt_client.h"
#include "host/mqtt/mqtt_mark.h"
#include "tarq/logger.h"

namespace tarq::mqtt {

namespace {

// Stored events are turned into broker messages by one publishing thread, while the client's
// callbacks report connections and acknowledgements from another. Both sides meet in State: the
// callbacks change it under the mutex and notify, and run wakes, resets its cursor after a new
// connection and publishes the states, then the events. start restores the mark before it creates
// the client, and the client before the thread, because each needs the one before. The destructor
// goes the other way: drain, stop and join the thread, send "offline", save the mark, then drop
// the client.
constexpr std::size_t kReadBatch = 512;
constexpr auto kSaveEvery = std::chrono::milliseconds(500);
constexpr auto kOfflineWait = std::chrono::seconds(2);
constexpr auto kDrainWait = std::chrono::seconds(3);
constexpr auto kNotReachedAfter = std::chrono::seconds(5);

// Wall-clock time rather than a steady clock, because it is compared with the creation times of
// stored events.
std::int64_t now_us()
{
	timeval tv{};
	gettimeofday(&tv, nullptr);
	return std::int64_t{tv.tv_sec} * 1000000 + tv.tv_usec;
}

std::int64_t to_us(const timeval &tv)
{
	return std::int64_t{tv.tv_sec} * 1000000 + tv.tv_usec;
}

/* An object id as one topic level: no level separator, no wildcard. */
std::string topic_level(const std::string &objid)
{
	std::string out = objid;
	for (char &c : out) {
		// The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 text, would
		// otherwise be negative and be replaced as control characters. For example "a/b+1" becomes
		// "a_b_1".
		if (c == '/' || c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20) {
			c = '_';
		}
	}
	return out;
}

std::string default_client_id()
{
	char name[256] = {};
	// The zeroed buffer and the size one short of it keep the name terminated even when it is cut
	// off.
	if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
		return "tarq";
	}
	return std::string("tarq-") + name;
}

} // namespace

struct Publisher::State {
	PublisherSettings settings;
	std::string events_topic;
	std::string available_topic;
	std::unique_ptr<Client> client;
	Mark mark; /* the publisher's thread's, and the stop's once that thread is joined */
	std::thread thread;

	/* Below: protected by mutex. */
	mutable std::mutex mutex;
	mutable std::condition_variable changed;
	bool stop = false;
	bool woken = false;
	// A count and not a flag: run compares it with the last value it saw, so a reconnect during
	// publishing is noticed at the next wait, and several in between lead to one reset.
	std::uint64_t connections = 0; /* connected callbacks so far */
	struct Sent {
		std::int64_t id;
		bool acked;
	};
	std::deque<Sent> in_flight;                 /* in id order */
	std::unordered_map<int, std::int64_t> mids; /* message id -> event id, while in flight */
	std::unordered_set<int> early_acks;         /* acknowledged before publish() returned its mid */
	int offline_mid = -1;
	bool offline_acked = false;
	std::string last_refusal;

	// Atomic because the public accessors read these without taking the mutex.
	std::atomic<std::int64_t> acknowledged{0};
	std::atomic<std::int64_t> newest_read{0};
	std::atomic<std::uint64_t> published{0};

	void on_connected();
	void on_disconnected(const std::string &why);
	void on_acknowledged(int mid);
	void ack_locked(std::int64_t id);
	void run();
	void publish_events(std::int64_t *cursor);
	void publish_states(std::map<std::string, std::string> *sent);
	void save(bool at_stop);
};

void Publisher::State::on_connected()
{
	tarq_log_notice("MQTT: connected to %s", settings.url.c_str());
	std::lock_guard lock(mutex);
	++connections;
	// Forgotten on success, so the same refusal is logged again if it comes back after a working
	// connection.
	last_refusal.clear();
	changed.notify_all();
}

void Publisher::State::on_disconnected(const std::string &why)
{
	std::lock_guard lock(mutex);
	// A refusal is told from a lost connection by the opening words of why alone, so this text
	// must match the client's wording. Repeats of the same refusal are logged once.
	if (why.starts_with("the broker refused")) {
		if (why != last_refusal) {
			tarq_log_warning("MQTT: %s: %s; trying again with a growing pause",
				settings.url.c_str(), why.c_str());
			last_refusal = why;
		}
		return;
	}
	if (!stop) {
		tarq_log_warning("MQTT: connection to %s lost (%s); reconnecting with a growing pause",
			settings.url.c_str(), why.c_str());
	}
}

// Marks one event acknowledged, then moves acknowledged over the acknowledged run at the front.
// With 5, 6 and 7 in flight, an acknowledgement of 6 moves nothing; one of 5 then removes both and
// sets acknowledged to 6. An id not in flight changes nothing. The caller holds the mutex.
void Publisher::State::ack_locked(std::int64_t id)
{
	for (Sent &s : in_flight) {
		if (s.id == id) {
			s.acked = true;
			break;
		}
	}
	while (!in_flight.empty() && in_flight.front().acked) {
		acknowledged = in_flight.front().id;
		in_flight.pop_front();
	}
}

void Publisher::State::on_acknowledged(int mid)
{
	std::lock_guard lock(mutex);
	published.fetch_add(1, std::memory_order_relaxed);
	if (mid == offline_mid) {
		offline_acked = true;
	} else if (const auto it = mids.find(mid); it != mids.end()) {
		ack_locked(it->second);
		mids.erase(it);
	} else {
		// No event is known under this mid yet; publish_events looks here once publish() has
		// returned.
		early_acks.insert(mid);
	}
	changed.notify_all();
}

// Sends the states that differ from what sent records. An entry is updated only when publish
// succeeds, so a failed state is tried again on the next pass; run empties the map after a
// reconnect so that all states go out again.
void Publisher::State::publish_states(std::map<std::string, std::string> *sent)
{
	if (!settings.device_states) {
		return;
	}
	for (const auto &[objid, state] : settings.device_states()) {
		const auto it = sent->find(objid);
		if (it != sent->end() && it->second == state) {
			continue;
		}
		const std::string topic = settings.topic_prefix + "/" + topic_level(objid) + "/state";
		if (client->publish(topic, state, 1, true)) {
			(*sent)[objid] = state;
		}
	}
}

// Reads and sends batch after batch until the store is exhausted, the window is full or something
// makes it wait. The cursor moves only past an event that was handed to the client, so after an
// early return the next pass resumes at the first unsent one.
void Publisher::State::publish_events(std::int64_t *cursor)
{
	for (;;) {
		{
			std::lock_guard lock(mutex);
			// in_flight also holds events acknowledged behind a gap, so one missing
			// acknowledgement can fill the window. Checked before the read to spare a query whose
			// result could not be sent.
			if (stop || in_flight.size() >= settings.window) {
				return;
			}
		}
		auditlog::Query query;
		query.after_id = *cursor;
		query.limit = kReadBatch;
		query.db_path = settings.db_path;
		std::string error;
		const std::vector<auditlog::Entry> batch = auditlog::read(query, &error);
		if (!error.empty()) {
			tarq_log_warning("MQTT: cannot read the audit store: %s", error.c_str());
			return;
		}
		if (!batch.empty()) {
			// After a reconnect the cursor goes back and batches hold older ids; the maximum keeps
			// the newest id from going back with it.
			newest_read = std::max(newest_read.load(), batch.back().id);
		}
		const std::int64_t now = now_us();
		for (const auditlog::Entry &e : batch) {
			const auto age = std::chrono::microseconds(now - to_us(e.created));
			// With the default wait of 3000 ms, an unsettled event stored 1 s ago ends the pass,
			// and one 3 s old goes out as it is.
			if (!snapshots_settled(e) && age < settings.snapshot_wait) {
				return; /* in order: later events wait behind it */
			}
			{
				std::lock_guard lock(mutex);
				if (stop || in_flight.size() >= settings.window) {
					return;
				}
				/*
				 * What is there answers states and messages of an earlier
				 * connection: kept, it would stand for the broker's answer to
				 * a later message once libmosquitto's ids wrap round.
				 */
				early_acks.clear();
			}
			const bool first = mark.first_of_track(e.context, e.id, now);
			int mid = 0;
			/*
			 * Not under mutex: libmosquitto's thread takes it to acknowledge,
			 * and an acknowledgement that comes before we know the mid waits
			 * in early_acks.
			 */
			if (!client->publish(events_topic, event_message(e, first, settings.snapshot_base), 1,
				    false, &mid)) {
				return; /* not connected: the next connection starts at the mark */
			}
			std::lock_guard lock(mutex);
			// Added before the early_acks check, since ack_locked looks for the id in in_flight.
			// If the acknowledgement came first, no mids entry is made, because nothing would
			// remove it.
			in_flight.push_back({e.id, false});
			if (early_acks.erase(mid) != 0) {
				ack_locked(e.id);
			} else {
				mids[mid] = e.id;
			}
			*cursor = e.id;
		}
		// A batch below 512 entries means the store has no more for now; a full one may have more
		// behind it.
		if (batch.size() < kReadBatch) {
			return;
		}
	}
}

// Writes the mark only when it has moved, except at the stop, where it is always written. A
// failure is logged and publishing goes on.
void Publisher::State::save(bool at_stop)
{
	const std::int64_t acked = acknowledged;
	if (acked == mark.last() && !at_stop) {
		return;
	}
	std::string error;
	if (!mark.save(acked, now_us(), &error)) {
		tarq_log_warning("MQTT: %s", error.c_str());
	}
}

void Publisher::State::run()
{
	std::uint64_t seen_connections = 0;
	std::int64_t cursor = acknowledged;
	std::map<std::string, std::string> states_sent;
	const auto started = std::chrono::steady_clock::now();
	auto last_save = started;
	bool said_not_reached = false;
	for (;;) {
		{
			std::unique_lock lock(mutex);
			// The conditions are flags kept under the mutex, so a poke or stop that came while the
			// thread was publishing ends this wait at once. A plain timeout goes on to a normal
			// pass.
			changed.wait_for(lock, settings.poll,
				[&] { return stop || woken || connections != seen_connections; });
			woken = false;
			if (stop) {
				return;
			}
			if (connections != seen_connections) {
				seen_connections = connections;
				// What was in flight belongs to the old connection. If 40 is acknowledged and 45
				// was sent, the cursor returns to 40 and 41 to 45 go out again.
				in_flight.clear();
				mids.clear();
				early_acks.clear();
				cursor = acknowledged;
				states_sent.clear();
				// Released before publishing, because the acknowledgement callback takes the same
				// mutex.
				lock.unlock();
				// Repeated on each new connection, since the broker may have published the
				// "offline" will when the last one broke.
				client->publish(available_topic, "online", 1, true);
			}
		}
		const auto now = std::chrono::steady_clock::now();
		if (!client->connected()) {
			// Said once, and only while no connection has ever been made; later losses are logged
			// by on_disconnected.
			if (seen_connections == 0 && !said_not_reached && now - started >= kNotReachedAfter) {
				tarq_log_warning(
					"MQTT: %s not reached yet; trying again with a growing pause",
					settings.url.c_str());
				said_not_reached = true;
			}
			continue;
		}
		publish_states(&states_sent);
		publish_events(&cursor);
		if (now - last_save >= kSaveEvery) {
			save(false);
			last_save = now;
		}
	}
}

bool check_settings(const PublisherSettings &settings, std::string *error)
{
	BrokerAddress address;
	std::string why;
	if (!parse_broker_url(settings.url, &address, &why)) {
		*error = "[mqtt] url '" + settings.url + "': " + why;
		return false;
	}
	const std::string &p = settings.topic_prefix;
	// "site/tarq" passes; "tarq/+", "$SYS", "/tarq" and "tarq/" do not. The prefix is joined to
	// further levels with '/', so a slash at its end would make an empty level.
	if (p.empty() || p.find_first_of("+#") != std::string::npos || p.starts_with('$') ||
		p.starts_with('/') || p.ends_with('/')) {
		*error = "[mqtt] topic_prefix '" + p +
			"': a topic without wildcards (+ #), without a leading '$' and without a leading or trailing '/'";
		return false;
	}
	if (settings.db_path.empty()) {
		*error = "MQTT needs the audit database";
		return false;
	}
	return true;
}

std::unique_ptr<Publisher> Publisher::start(const PublisherSettings &settings, std::string *error)
{
	if (!check_settings(settings, error)) {
		return nullptr;
	}
	std::unique_ptr<Publisher> publisher(new Publisher());
	auto state = std::make_unique<State>();
	State *s = state.get();
	s->settings = settings;
	s->events_topic = settings.topic_prefix + "/events";
	s->available_topic = settings.topic_prefix + "/available";
	if (!s->mark.open(settings.db_path, settings.topic_prefix, error)) {
		*error = "MQTT: audit database '" + settings.db_path + "': " + *error;
		return nullptr;
	}
	// Must come before the thread starts, as run takes its first cursor from it.
	s->acknowledged = s->mark.last();
	ClientSettings client;
	// The result is not checked, because check_settings has already parsed this same URL.
	parse_broker_url(settings.url, &client.broker, error);
	client.client_id = settings.client_id.empty() ? default_client_id() : settings.client_id;
	client.username = settings.username;
	if (!settings.password_file.empty()) {
		std::ifstream in(settings.password_file);
		if (!in || !std::getline(in, client.password)) {
			*error = "[mqtt] password_file '" + settings.password_file +
				"': cannot read its first line";
			return nullptr;
		}
	}
	client.ca_file = settings.ca_file;
	client.will_topic = s->available_topic;
	client.will_payload = "offline";
	client.min_pause_s = settings.min_pause_s;
	client.max_pause_s = settings.max_pause_s;
	ClientCallbacks callbacks;
	// The callbacks hold a plain pointer to the State, which stays at its heap address when its
	// unique_ptr moves. They may run before s->client is assigned, so they must not use it.
	callbacks.connected = [s] { s->on_connected(); };
	callbacks.disconnected = [s](const std::string &why) { s->on_disconnected(why); };
	callbacks.acknowledged = [s](int mid) { s->on_acknowledged(mid); };
	s->client = Client::start(client, std::move(callbacks), error);
	if (!s->client) {
		return nullptr;
	}
	tarq_log_notice("MQTT: publishing to %s under '%s/', from event %lld on", settings.url.c_str(),
		settings.topic_prefix.c_str(), static_cast<long long>(s->mark.last() + 1));
	// Started after s->client is set, because run uses the client without a check.
	s->thread = std::thread([s] {
		pthread_setname_np(pthread_self(), "tarq-mqtt");
		s->run();
	});
	publisher->state_ = std::move(state);
	return publisher;
}

Publisher::~Publisher()
{
	State *s = state_.get();
	/* What was stored up to the stop goes out before "offline", while the broker is there. */
	if (s->client->connected()) {
		auditlog::Query newest;
		newest.limit = 1;
		newest.newest = true;
		newest.db_path = s->settings.db_path;
		const std::vector<auditlog::Entry> last = auditlog::read(newest);
		if (!last.empty()) {
			// The poke spares the drain a wait for the next poll. What is still unacknowledged
			// after the wait lies past the mark and goes out after the next start.
			poke();
			wait_acknowledged(last.back().id, kDrainWait);
		}
	}
	{
		std::lock_guard lock(s->mutex);
		s->stop = true;
		s->changed.notify_all();
	}
	// From here on only this thread touches the mark and publishes.
	s->thread.join();
	int mid = -1;
	if (s->client->publish(s->available_topic, "offline", 1, true, &mid)) {
		std::unique_lock lock(s->mutex);
		s->offline_mid = mid;
		// The acknowledgement may have come before offline_mid was set; it then lies in early_acks
		// and no wait is needed.
		s->offline_acked = s->early_acks.erase(mid) != 0;
		s->changed.wait_for(lock, kOfflineWait, [s] { return s->offline_acked; });
	}
	s->save(true);
	// Dropped by hand, because members are destroyed in reverse order: the mutex and maps its
	// callbacks use would otherwise go before the client.
	s->client.reset();
}

std::int64_t Publisher::acknowledged() const
{
	return state_->acknowledged;
}

std::int64_t Publisher::backlog() const
{
	// A distance between ids: newest 120 and acknowledged 100 give 20. Before the first read
	// newest_read is 0, so the difference can be negative and is raised to 0.
	return std::max<std::int64_t>(0, state_->newest_read - state_->acknowledged);
}

std::uint64_t Publisher::published() const
{
	return state_->published;
}

bool Publisher::connected() const
{
	return state_->client->connected();
}

bool Publisher::wait_acknowledged(std::int64_t id, std::chrono::milliseconds timeout) const
{
	std::unique_lock lock(state_->mutex);
	// A higher id satisfies the wait too, as acknowledged advances in id order.
	return state_->changed.wait_for(lock, timeout, [&] { return state_->acknowledged >= id; });
}

void Publisher::poke()
{
	std::lock_guard lock(state_->mutex);
	state_->woken = true;
	state_->changed.notify_all();
}

} // namespace tarq::mqtt
