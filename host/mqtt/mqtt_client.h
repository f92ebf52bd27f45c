/*
 * One connection to an MQTT broker over libmosquitto: the broker's address
 * from an mqtt:// or mqtts:// URL, a login, TLS with a CA file, a last will,
 * and reconnection with a pause that grows from 1 s to 30 s, all run by
 * libmosquitto's own network thread. The callbacks run on that thread; the
 * other calls are safe on any thread.
 */
#ifndef TARQ_HOST_MQTT_CLIENT_H
#define TARQ_HOST_MQTT_CLIENT_H

#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct mosquitto;

namespace tarq::mqtt {

/* mqtt://host[:port] or mqtts://host[:port]; IPv6 hosts in brackets. */
struct BrokerAddress {
	std::string host;
	int port = 0;
	bool tls = false;
};

/* False, with what is wrong in *error, when url is not such a URL. */
bool parse_broker_url(std::string_view url, BrokerAddress *address, std::string *error);

struct ClientSettings {
	BrokerAddress broker;
	std::string client_id;
	std::string username; /* none when empty */
	std::string password; /* with username */
	std::string ca_file;  /* mqtts: the CA that signs the broker's certificate; empty for the system's */
	std::string will_topic; /* the last will, retained at QoS 1; none when empty */
	std::string will_payload;
	int keepalive_s = 30;
	int min_pause_s = 1;
	int max_pause_s = 30;
};

struct ClientCallbacks {
	std::function<void()> connected;
	std::function<void(const std::string &why)> disconnected;
	std::function<void(int mid)> acknowledged; /* a QoS 1 message reached the broker */
};

class Client {
public:
	/* Null, with the reason in *error, when libmosquitto refuses a setting. */
	static std::unique_ptr<Client> start(const ClientSettings &settings, ClientCallbacks callbacks,
		std::string *error);
	/* Disconnects and joins the network thread; what is still queued is dropped. */
	~Client();
	Client(const Client &) = delete;
	Client &operator=(const Client &) = delete;

	/* Queues a message; its mid in *mid. False when it could not be queued (not connected, say). */
	bool publish(const std::string &topic, std::string_view payload, int qos, bool retain,
		int *mid = nullptr);

	bool connected() const;

	struct State;

private:
	Client() = default;
	mosquitto *mosq_ = nullptr;
	std::unique_ptr<State> state_;
};

} // namespace tarq::mqtt

#endif /* TARQ_HOST_MQTT_CLIENT_H */
