/*
 * The gRPC client, host side: what host code and tests may ask of a client
 * beyond the C API of tarq/grpc.h. The scripted transport that tests put in
 * place of the network is in host/testing/grpc_scripted.h.
 *
 * Threads: any; a client is read, never changed, here.
 */
#ifndef TARQ_HOST_GRPC_H
#define TARQ_HOST_GRPC_H

#include <cstddef>
#include <string>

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

} // namespace tarq::grpc

#endif /* TARQ_HOST_GRPC_H */
