/*
 * The gRPC client's metrics: calls answered per target and status code, and
 * their latency. A device polls through its own client, so a device's polls
 * and errors are the series of its address.
 *
 * Threads: any; each call counts once, when its answer is delivered.
 */
#ifndef TARQ_HOST_GRPC_METRICS_H
#define TARQ_HOST_GRPC_METRICS_H

#include <string>

namespace tarq::grpc {

/* One call to target ("host:port") answered with code (a gRPC status code) after seconds. */
void count_call(const std::string &target, int code, double seconds);

} // namespace tarq::grpc

#endif /* TARQ_HOST_GRPC_METRICS_H */
