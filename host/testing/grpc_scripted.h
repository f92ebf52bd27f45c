/*
 * The scripted gRPC transport: what unit tests put in place of the network.
 *
 * While a ScriptedTransport exists, every client's calls go to it instead of
 * a server: it records each call and answers it through its handler, or
 * leaves it pending until the test resolves it. Its promises carry a
 * tarq_grpc_response just as the network's do. A newer transport hides an
 * older one until it is destroyed.
 *
 * Threads: on_call's handler runs on the calling thread, inside
 * tarq_grpc_client_call, and must not call back into that client. resolve,
 * calls and wait_for_calls may be used from any thread.
 */
#ifndef TARQ_HOST_GRPC_SCRIPTED_H
#define TARQ_HOST_GRPC_SCRIPTED_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/grpc/grpc_response.h"
#include "tarq/grpc.h"

namespace tarq::grpc {

struct ScriptedCall {
	std::string method;  /* as the caller gave it, without the leading slash */
	std::string request; /* the request bytes */
	int deadline_s;
	int connect_timeout_s;
};

struct ScriptedReply {
	std::string data;
	int code = 0;     /* gRPC status code */
	std::string text; /* status message; empty gives none (or the code's name when code != 0) */
};

class ScriptedTransport {
public:
	using Handler = std::function<std::optional<ScriptedReply>(const ScriptedCall &)>;

	ScriptedTransport();
	/* Resolves the calls still pending with code 1 (CANCELLED). */
	~ScriptedTransport();
	ScriptedTransport(const ScriptedTransport &) = delete;
	ScriptedTransport &operator=(const ScriptedTransport &) = delete;

	/* A reply resolves the call's promise at once; nullopt leaves it pending. No handler: all pend. */
	void on_call(Handler handler);
	/* The next n calls give no promise (the call cannot be started). */
	void refuse_calls(int n);
	/*
	 * Resolves the pending call with this index (0 for the first call made
	 * while the transport exists). False when it is not pending: already
	 * answered, refused, cancelled by its client's destroy, or unknown.
	 */
	bool resolve(size_t index, ScriptedReply reply);

	size_t call_count() const;
	std::vector<ScriptedCall> calls() const;
	/* Waits until at least n calls were made, or timeout passes. */
	bool wait_for_calls(size_t n, std::chrono::milliseconds timeout) const;

	struct State;

private:
	std::shared_ptr<State> state_;
};

/* ---- for the client (host/grpc/grpc.cc) ---- */

/*
 * While a transport is in place, makes the call there and returns true with
 * *promise set to the caller's new reference (nullptr for a refused call).
 * False when no transport is in place: the call goes to the network.
 */
bool scripted_call(const tarq_grpc_client *client, CallLog log, std::string_view method,
	const tarq_grpc_request *request, int deadline_s, int connect_timeout_s, tarq_promise **promise);

/* Cancels the pending calls of client in every transport in place, hidden ones too. */
void cancel_scripted_calls(const tarq_grpc_client *client);

} // namespace tarq::grpc

#endif /* TARQ_HOST_GRPC_SCRIPTED_H */
