/*
 * onyx-sim: a Sintela Onyx server (gRPC service api.Onyx) for tests, benchmarks
 * and the demo. It serves GetDetections from a scenario of moving targets and
 * GetOnyxSoftwareStatus from fixed values, over mutual TLS, and it can be told
 * to misbehave on chosen calls. Every request it gets is recorded.
 *
 * A detection's last update time advances the way a real server's does: a
 * target is updated every update_interval while it is active (and once more
 * when it ends), and GetDetections answers each target's latest state when its
 * last update time lies in the requested [since_time, until_time] (either end
 * open when absent) and its severity is among the requested ones (all when none).
 *
 * Threads: Server's methods may be called from any thread. Calls are served on
 * grpc's threads; delayed answers are sent from a thread of the server's
 * own. No exceptions leave this interface.
 */
#ifndef ONYX_SIM_H
#define ONYX_SIM_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace onyx_sim {

using Clock = std::chrono::system_clock;

// Values of api.DetectionSeverity.
inline constexpr int kSeverityUnspecified = 0;
inline constexpr int kSeverityLow = 1;
inline constexpr int kSeverityMedium = 2;
inline constexpr int kSeverityHigh = 3;

// A google.protobuf.Timestamp as it travels: seconds and nanos, kept as sent.
struct Stamp {
	int64_t seconds = 0;
	int32_t nanos = 0;

	static Stamp from(Clock::time_point t); // nanos in [0, 1e9)
	Clock::time_point time() const;
	friend bool operator==(const Stamp &, const Stamp &) = default;
};

struct LatLng {
	double lat = 0;
	double lng = 0;
};

struct Target {
	std::string id;
	std::string classification;
	int severity = kSeverityLow;
	Clock::duration start{}; // after the scenario's origin
	std::vector<LatLng> path; // at least one point; a target that stays has one
	double speed_mps = 0; // along the path
	// How long it stays active; by default until it reaches the end of its path
	// (0 for a target that does not move). It stays at the end meanwhile.
	std::optional<Clock::duration> duration;
	Clock::duration update_interval = std::chrono::seconds(1);
};

// What GetOnyxSoftwareStatus answers. The uptimes are counted from the
// server's start; the event counters from the scenario.
struct Status {
	std::string sitename = "onyx-sim";
	std::string software_version = "onyx-sim 1.0";
	Clock::duration sensor_data_lag = std::chrono::seconds(2); // sensor data uptime = uptime - lag
	int32_t num_system_errors = 0;
	int64_t database_size = 1 << 20;
	int64_t database_journal_size = 1 << 12;
	int32_t num_open_files = 12;
};

struct Scenario {
	std::optional<Clock::time_point> origin; // default: when the server starts
	std::vector<Target> targets;
	Status status;
};

// A target's state as GetDetections gives it.
struct Detection {
	std::string id;
	std::string classification;
	int severity = 0;
	Stamp start_time;
	Stamp last_update_time;
	LatLng position;
};

// Reads a scenario from JSON. On failure returns false and says what and where
// in *error. Every member but "targets" and a target's "id" and "path" is
// optional; times are in seconds (fractions allowed):
//   {
//     "origin": 1714564800.5,              // Unix time; default: the server's start
//     "status": {"sitename": "...", "software_version": "...",
//                "sensor_data_lag_s": 2, "num_system_errors": 0,
//                "database_size": 1048576, "database_journal_size": 4096,
//                "num_open_files": 12},
//     "update_interval_s": 1,              // default for every target
//     "targets": [
//       {"id": "walker-1", "classification": "person", "severity": "low",
//        "start_s": 5, "speed_mps": 1.4, "duration_s": 600,
//        "update_interval_s": 1, "path": [[51.5, -0.12], [51.51, -0.13]]}
//     ]
//   }
// "severity" is a name (unspecified, low, medium, high; any case, with or
// without the DETECTION_SEVERITY_ prefix) or its number.
bool parse_scenario(std::string_view json, Scenario *out, std::string *error);
bool load_scenario(const std::string &path, Scenario *out, std::string *error);

// The detections of `scenario` (origin given) as a server answers them at `now`,
// ordered by last update time and id.
std::vector<Detection> detections_at(const Scenario &scenario, Clock::time_point origin, Clock::time_point now,
	std::optional<Stamp> since, std::optional<Stamp> until, const std::vector<int> &severities);

// What GetOnyxSoftwareStatus counts at `now`: targets active, and updates made so far.
struct Counters {
	int32_t active_events = 0;
	int32_t event_updates = 0;
};
Counters counters_at(const Scenario &scenario, Clock::time_point origin, Clock::time_point now);

enum class Method { any, detections, status };

// One call the server got, in order of arrival.
struct Request {
	Method method = Method::any; // any: a method the server does not have
	std::string path; // "/api.Onyx/GetDetections", ...
	Clock::time_point arrival; // real time, whatever the server's clock
	Clock::time_point answered_at; // the server's clock when it made the answer
	size_t call = 0; // 1-based number among the calls of its method
	bool parsed = false; // the request bytes were a valid message
	std::optional<Stamp> since; // GetDetections only
	std::optional<Stamp> until;
	std::vector<int> severities;
};

struct Fault {
	enum class Kind {
		status, // answers grpc status `code` with `message`
		delay, // answers normally after `delay`
		no_answer, // never answers: the call ends by the client's deadline or cancel
		raw, // sends `bytes` in place of the response message
		malformed, // sends bytes that are no protobuf message at all
		truncated, // sends the real response without its last byte
		long_id, // every detection id padded to `length` bytes
		long_classification, // every classification padded to `length` bytes
		unknown_fields, // the response and each detection carry fields of unknown tags
	};
	Kind kind = Kind::status;
	int code = 0;
	std::string message;
	std::chrono::milliseconds delay{0}; // waited before any kind of answer
	std::string bytes;
	size_t length = 128;

	static Fault error(int code, std::string message);
	static Fault delayed(std::chrono::milliseconds delay);
	static Fault silence();
	static Fault raw_bytes(std::string bytes);
	static Fault malformed_message();
	static Fault truncated_message();
	static Fault long_id(size_t length = 128);
	static Fault long_classification(size_t length = 128);
	static Fault unknown_fields();
};

// Which calls a fault hits: call number `first_call` (1-based, counted per
// method; over all calls for Method::any) and, when `onwards`, every later one.
// The first matching rule, in order of adding, applies.
struct FaultRule {
	Method method = Method::any;
	size_t first_call = 1;
	bool onwards = false;
	Fault fault;
};

struct ServerOptions {
	std::string address = "127.0.0.1";
	int port = 0; // 0: any free port
	// PEM files: the server's certificate and key, and the CA that must have
	// signed the client's certificate. All three unless plaintext.
	std::string cert_file;
	std::string key_file;
	std::string ca_file;
	bool plaintext = false; // no TLS at all; for debugging by hand
	Scenario scenario;
	std::vector<FaultRule> faults;
	std::function<Clock::time_point()> clock; // scenario and uptime time; default Clock::now
};

class Server {
public:
	// Starts serving. On failure returns null and says why in *error.
	static std::unique_ptr<Server> start(ServerOptions options, std::string *error);
	~Server(); // stops
	Server(const Server &) = delete;
	Server &operator=(const Server &) = delete;

	// Ends every call still waiting for its answer with UNAVAILABLE and shuts the
	// server down. Idempotent.
	void stop();

	int port() const;
	std::string target() const; // "address:port", for a channel
	Clock::time_point origin() const;

	std::vector<Request> requests() const;
	size_t request_count() const;
	size_t call_count(Method method) const;
	// Distinct target updates (id and last update time) that answers carried so far.
	size_t updates_sent() const;
	bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) const;
	void clear_requests(); // call numbers keep counting

	void add_fault(FaultRule rule);
	void fault_once(Method method, size_t call, Fault fault);
	void fault_from(Method method, size_t call, Fault fault);
	void fault_next(Method method, Fault fault); // the method's next call only
	void clear_faults();

	// Replaces the scenario; without an origin it keeps the current one.
	void set_scenario(Scenario scenario);

	struct Impl;

private:
	explicit Server(std::unique_ptr<Impl> impl);
	std::unique_ptr<Impl> impl_;
};

// Parses the text of a --fault option, METHOD@CALL[+]=KIND[:ARGS]:
//   METHOD  detections | status | any
//   CALL    1-based call number; a trailing + means that call and every later one
//   KIND    status:CODE[:MESSAGE] | delay:MS | hang | raw:HEX | malformed | truncated
//           | long-id[:LENGTH] | long-classification[:LENGTH] | unknown-fields
bool parse_fault_rule(std::string_view rule_text, FaultRule *out, std::string *error);

} // namespace onyx_sim

#endif
