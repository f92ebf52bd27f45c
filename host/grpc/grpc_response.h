/*
 * What a gRPC call delivers, host side: the tarq_grpc_response that its
 * promise carries, and the delivery that resolves the promise with it.
 *
 * Shared by the network client (host/grpc/grpc.cc) and the scripted transport
 * (host/testing/grpc_scripted.h), so that a module sees the same records from both.
 * The response and its parts are tracked memory that the promise frees.
 *
 * Threads: deliver runs on whatever thread answers the call (grpc's, or a
 * test's); everything else on the caller's.
 */
#ifndef TARQ_HOST_GRPC_RESPONSE_H
#define TARQ_HOST_GRPC_RESPONSE_H

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "tarq/grpc.h"

namespace tarq::grpc {

constexpr int kCodeCancelled = 1;
constexpr int kCodeDeadlineExceeded = 4;
constexpr int kCodeResourceExhausted = 8;
constexpr int kCodeUnavailable = 14;
constexpr int kCodeUnauthenticated = 16;

/* The status code's name ("OK", "CANCELLED", ...), "?" for one that grpc does not define. */
const char *code_name(int code);

/* What the verbose line of a call reports. */
struct CallLog {
	std::string target;
	std::string method; /* with the leading slash */
	size_t request_size = 0;
	std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
	bool verbose = false;
};

/* A new unresolved promise for a call's response, holding one reference; nullptr without memory. */
tarq_promise *make_call_promise();

/*
 * Resolves promise with a response of data, code and text (the code's name
 * when text is empty and code is not 0) and writes the verbose line when log
 * asks for it. References to promise stay as they were; a null promise (its
 * caller released it) gets the verbose line only.
 */
void deliver(tarq_promise *promise, const CallLog &log, std::string_view data, int code,
	std::string_view text);

} // namespace tarq::grpc

#endif /* TARQ_HOST_GRPC_RESPONSE_H */
