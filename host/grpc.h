/*
 * The gRPC client, host side: what host code and tests may ask of a client
 * beyond the C API of tarq/grpc.h. The scripted transport that tests put in
 * place of the network is in host/grpc_scripted.h.
 *
 * Threads: any; a client is read, never changed, here.
 */
#ifndef TARQ_HOST_GRPC_H
#define TARQ_HOST_GRPC_H

#include <string>

#include "tarq/grpc.h"

namespace tarq::grpc {

/* The target a client connects to ("host:port", "[v6]:port"); "" for nullptr. */
std::string target(const tarq_grpc_client *client);

} // namespace tarq::grpc

#endif /* TARQ_HOST_GRPC_H */
