/*
 * The scripted gRPC transport: what unit tests put in place of the network.
 *
 * While a ScriptedTransport exists, every client's calls go to it instead of
 * a server: it records each call and answers it through its handler, or
 * leaves it pending until the test resolves it. Its promises carry a
 * tarq_grpc_response just as the network's do. It stands in the client's
 * transport slot (host/grpc/grpc.h), so a newer transport hides an older one
 * until it is destroyed.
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

#include "host/grpc/grpc.h"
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

} // namespace tarq::grpc

#endif /* TARQ_HOST_GRPC_SCRIPTED_H */
