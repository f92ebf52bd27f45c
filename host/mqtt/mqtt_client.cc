/*
 * The broker connection (see host/mqtt/mqtt_client.h). libmosquitto runs the
 * socket on its own thread (mosquitto_loop_start), reconnecting by itself
 * with its backoff; the callbacks below run there and only hand on what they
 * hear. A TCP connect that fails never reaches a callback, so the owner
 * learns of a broker it cannot reach by the absence of "connected".
 */
#include "host/mqtt/mqtt_client.h"

#include <mosquitto.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

namespace tarq::mqtt {

// Shared by the network thread and the callers. libmosquitto gets its address as the callbacks'
// obj, so it must stay in place until that thread is joined. The callbacks are set before the
// thread starts and only read afterwards; connected changes while both sides run, hence the
// atomic.
struct Client::State {
	ClientCallbacks callbacks;
	std::atomic<bool> connected{false};
};

namespace {

// mosquitto_lib_init is to run once in the process, however many clients are started and on
// whichever threads.
std::once_flag library_once;

void on_connect(mosquitto *, void *obj, int rc)
{
	auto *state = static_cast<Client::State *>(obj);
	// The TCP connection stood, but the broker said no, for instance to the login. The refusal is
	// reported here; as connected is false, the on_disconnect that follows stays silent and the
	// owner hears of it once.
	if (rc != 0) {
		state->connected = false;
		if (state->callbacks.disconnected) {
			state->callbacks.disconnected(std::string("the broker refused the connection: ") +
				mosquitto_connack_string(rc));
		}
		return;
	}
	// Set before the callback, so that a publish made from within it passes the connected check.
	state->connected = true;
	if (state->callbacks.connected) {
		state->callbacks.connected();
	}
}

void on_disconnect(mosquitto *, void *obj, int rc)
{
	auto *state = static_cast<Client::State *>(obj);
	// Reading and clearing in one step reports the loss of an accepted connection once. An rc of 0
	// means that mosquitto_disconnect asked for it.
	const bool was = state->connected.exchange(false);
	if (was && state->callbacks.disconnected) {
		state->callbacks.disconnected(rc == 0 ? "disconnected" : mosquitto_strerror(rc));
	}
}

// mid is the number that mosquitto_publish gave for the message, by which the owner can match the
// acknowledgement to what it sent.
void on_publish(mosquitto *, void *obj, int mid)
{
	auto *state = static_cast<Client::State *>(obj);
	if (state->callbacks.acknowledged) {
		state->callbacks.acknowledged(mid);
	}
}

// MOSQ_ERR_ERRNO says only that errno holds the cause, so this must be called before anything else
// can change errno.
std::string reason(int rc)
{
	return rc == MOSQ_ERR_ERRNO ? std::string(strerror(errno)) : std::string(mosquitto_strerror(rc));
}

} // namespace

bool parse_broker_url(std::string_view url, BrokerAddress *address, std::string *error)
{
	BrokerAddress out;
	std::string_view rest;
	if (url.starts_with("mqtt://")) {
		rest = url.substr(7);
		out.port = 1883;
	} else if (url.starts_with("mqtts://")) {
		rest = url.substr(8);
		out.tls = true;
		out.port = 8883;
	} else {
		*error = "not an mqtt:// or mqtts:// URL";
		return false;
	}
	if (!rest.empty() && rest.back() == '/') {
		rest.remove_suffix(1);
	}
	std::string_view port_text;
	if (rest.starts_with('[')) {
		const size_t close = rest.find(']');
		if (close == std::string_view::npos) {
			*error = "an IPv6 address without its ']'";
			return false;
		}
		out.host = std::string(rest.substr(1, close - 1));
		rest.remove_prefix(close + 1);
		if (!rest.empty()) {
			if (rest.front() != ':') {
				*error = "text after the address";
				return false;
			}
			port_text = rest.substr(1);
		}
	} else {
		// Without a colon, substr takes the whole rest as the host and the scheme's default port
		// stands.
		const size_t colon = rest.rfind(':');
		out.host = std::string(rest.substr(0, colon));
		if (colon != std::string_view::npos) {
			port_text = rest.substr(colon + 1);
		}
	}
	if (out.host.empty() || out.host.find_first_of("/?#@ ") != std::string::npos) {
		*error = "no host, or a host with a path, a login or blanks";
		return false;
	}
	// The second test catches "host:", whose port text is empty: it is an error and does not fall
	// back to the default.
	if (!port_text.empty() || rest.ends_with(':')) {
		int port = 0;
		const auto [end, ec] =
			std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
		// from_chars stops at the first character that is no digit, so "1883x" is refused by the
		// end check; a number too large for an int is refused by ec.
		if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 ||
			port > 65535) {
			*error = "a port that is not a number from 1 to 65535";
			return false;
		}
		out.port = port;
	}
	*address = out;
	return true;
}

// Everything is configured before the network thread starts. On a failure after mosquitto_new,
// returning null destroys client, and its destructor frees the handle.
std::unique_ptr<Client> Client::start(const ClientSettings &settings, ClientCallbacks callbacks,
	std::string *error)
{
	std::call_once(library_once, [] { mosquitto_lib_init(); });
	std::unique_ptr<Client> client(new Client());
	client->state_ = std::make_unique<State>();
	client->state_->callbacks = std::move(callbacks);
	client->mosq_ = mosquitto_new(settings.client_id.c_str(), true, client->state_.get());
	if (client->mosq_ == nullptr) {
		*error = "cannot make an MQTT client: " + std::string(strerror(errno));
		return nullptr;
	}
	mosquitto *m = client->mosq_;
	// Under 3.1.1 the rc given to on_connect is a CONNACK code, which is what
	// mosquitto_connack_string reads.
	mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
	mosquitto_connect_callback_set(m, on_connect);
	mosquitto_disconnect_callback_set(m, on_disconnect);
	mosquitto_publish_callback_set(m, on_publish);
	mosquitto_reconnect_delay_set(m, static_cast<unsigned>(settings.min_pause_s),
		static_cast<unsigned>(settings.max_pause_s), true);
	/* The publisher keeps its own window; this only bounds what is on the wire at once. */
	mosquitto_max_inflight_messages_set(m, 1000);
	int rc = MOSQ_ERR_SUCCESS;
	if (!settings.username.empty()) {
		rc = mosquitto_username_pw_set(m, settings.username.c_str(), settings.password.c_str());
		if (rc != MOSQ_ERR_SUCCESS) {
			*error = "MQTT login refused by libmosquitto: " + reason(rc);
			return nullptr;
		}
	}
	if (settings.broker.tls) {
		// Either the CA file or the system's directory is passed, not both. The null arguments
		// mean that no client certificate is offered.
		rc = mosquitto_tls_set(m, settings.ca_file.empty() ? nullptr : settings.ca_file.c_str(),
			settings.ca_file.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
		if (rc == MOSQ_ERR_SUCCESS) {
			rc = mosquitto_tls_opts_set(m, 1 /* SSL_VERIFY_PEER */, "tlsv1.2", nullptr);
		}
		if (rc != MOSQ_ERR_SUCCESS) {
			*error = "MQTT TLS settings refused (ca_file '" + settings.ca_file +
				"'): " + reason(rc);
			return nullptr;
		}
	}
	// The will travels in the CONNECT packet, so it must be set before connecting. Being retained,
	// it also reaches those who subscribe after it was sent.
	if (!settings.will_topic.empty()) {
		rc = mosquitto_will_set(m, settings.will_topic.c_str(),
			static_cast<int>(settings.will_payload.size()), settings.will_payload.data(), 1,
			true);
		if (rc != MOSQ_ERR_SUCCESS) {
			*error = "MQTT last will refused: " + reason(rc);
			return nullptr;
		}
	}
	rc = mosquitto_loop_start(m);
	if (rc != MOSQ_ERR_SUCCESS) {
		*error = "MQTT network thread not started: " + reason(rc);
		return nullptr;
	}
	/* A refused first connect is retried by the network thread like a lost connection. */
	mosquitto_connect_async(m, settings.broker.host.c_str(), settings.broker.port, settings.keepalive_s);
	return client;
}

Client::~Client()
{
	if (mosq_ == nullptr) {
		return;
	}
	// The order matters: without the disconnect, loop_stop with false would wait for a thread that
	// keeps running. The handle is destroyed after the join, and state_ outlives both, as
	// callbacks may use it until then.
	mosquitto_disconnect(mosq_);
	mosquitto_loop_stop(mosq_, false);
	mosquitto_destroy(mosq_);
}

// True means that libmosquitto took the message, not that the broker has it; that comes through
// acknowledged. When not connected, nothing is handed over and *mid is left untouched.
bool Client::publish(const std::string &topic, std::string_view payload, int qos, bool retain, int *mid)
{
	if (!state_->connected) {
		return false;
	}
	const int rc = mosquitto_publish(mosq_, mid, topic.c_str(), static_cast<int>(payload.size()),
		payload.data(), qos, retain);
	return rc == MOSQ_ERR_SUCCESS;
}

bool Client::connected() const
{
	return state_->connected;
}

} // namespace tarq::mqtt
