/*
 * Client-side helpers for tests of the host's gRPC client, whether its calls
 * go over the network or to the scripted transport: a client handle that
 * destroys itself, a call started with given deadlines, and the wait for a
 * call's promise with a bound, which takes its answer apart.
 *
 * Threads: the test's own; a promise may be resolved on any thread.
 */
#ifndef TARQ_TEST_GRPC_CALLS_H
#define TARQ_TEST_GRPC_CALLS_H

#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "host/core/obj2.h"
#include "tarq/grpc.h"
#include "tarq/promise.h"

namespace tarq_test {

using Promise = tarq::obj2::Ref<tarq_promise>;

struct Client {
	tarq_grpc_client *handle;
	explicit Client(tarq_grpc_client *c) : handle(c) {}
	~Client() { tarq_grpc_client_destroy(&handle); }
	Client(const Client &) = delete;
	Client &operator=(const Client &) = delete;
};

/* What tarq_promise_get gave: its result and errno, and the response's parts. */
struct Answer {
	int rc = -1;
	int error = 0;
	int code = -1;
	std::string text;
	std::string data;
};

inline Answer wait(tarq_promise *p, std::chrono::seconds timeout)
{
	Answer a;
	timeval tv{static_cast<time_t>(timeout.count()), 0};
	void *value = nullptr;
	errno = 0;
	a.rc = tarq_promise_get(p, &value, &tv);
	a.error = errno;
	if (a.rc == 0 && value) {
		auto *r = static_cast<tarq_grpc_response *>(value);
		a.code = r->result.code;
		a.text = r->result.string ? r->result.string->str : "";
		a.data.assign(static_cast<const char *>(r->data), r->size);
	}
	return a;
}

inline Promise call(tarq_grpc_client *c, const char *method, const std::string &request, int deadline_s = 5,
	int connect_timeout_s = 5)
{
	tarq_grpc_request req{request.data(), request.size()};
	return Promise(tarq_grpc_client_call(c, method, &req, deadline_s, connect_timeout_s));
}

} // namespace tarq_test

#endif /* TARQ_TEST_GRPC_CALLS_H */
