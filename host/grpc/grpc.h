/*
 * The gRPC client, host side: what host code and tests may ask of a client
 * beyond the C API of tarq/grpc.h, and the slot where a transport may stand
 * in for the network (the scripted one of tests, host/testing/grpc_scripted.h).
 *
 * Threads: any; a client is read, never changed, here.
 */
#ifndef TARQ_HOST_GRPC_H
#define TARQ_HOST_GRPC_H

#include <cstddef>
#include <string>
#include <string_view>

#include "host/core/slot.h"
#include "host/grpc/grpc_response.h"
#include "tarq/grpc.h"

namespace tarq::grpc {

/* The target a client connects to ("host:port", "[v6]:port"); "" for nullptr. */
std::string target(const tarq_grpc_client *client);

/*
 * The grpc objects that clients hold now: calls not yet freed, and channels.
 * 0 once every client is destroyed; destroy returns only after its client's
 * last one is gone.
 */
size_t live_grpc_objects();

/*
 * What takes a client's calls in place of the network while it is in the
 * slot. Both functions run on the caller's thread.
 */
class Transport {
public:
	virtual ~Transport() = default;
	/* Makes the call; the caller's new reference to its promise, or nullptr when it cannot start. */
	virtual tarq_promise *call(const tarq_grpc_client *client, CallLog log, std::string_view method,
		const tarq_grpc_request *request, int deadline_s, int connect_timeout_s) = 0;
	/* Cancels client's pending calls: it is being destroyed. */
	virtual void cancel_calls_of(const tarq_grpc_client *client) = 0;
};

/* Calls go to the newest transport installed here; to the network while there is none. */
detail::Slot<Transport> &transport_slot();

} // namespace tarq::grpc

#endif /* TARQ_HOST_GRPC_H */
