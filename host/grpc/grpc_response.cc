/*
 * The response of a gRPC call: one tracked block each for the record, its
 * data and its status text, freed with the promise that carries them.
 *
 * Threads: deliver runs on the thread that answers the call.
 */
#include "host/grpc/grpc_response.h"

#include <cstring>

#include "host/grpc/grpc_metrics.h"
#include "host/grpc/promise.h"
#include "tarq/logger.h"
#include "tarq/utils.h"

namespace tarq::grpc {
namespace {

tarq_str *make_str(std::string_view text)
{
	auto *s = static_cast<tarq_str *>(tarq_calloc(1, sizeof(tarq_str) + text.size() + 1));
	if (s == nullptr) {
		return nullptr;
	}
	s->len = text.size() + 1;
	s->used = text.size();
	memcpy(s->str, text.data(), text.size());
	return s;
}

void response_destructor(void *value)
{
	auto *r = static_cast<tarq_grpc_response *>(value);
	tarq_free(r->data);
	tarq_free(r->result.string);
	tarq_free(r);
}

/* A response for the promise; when memory is short, one that says so, or nullptr. */
tarq_grpc_response *make_response(std::string_view data, int code, std::string_view text)
{
	auto *r = static_cast<tarq_grpc_response *>(tarq_calloc(1, sizeof(tarq_grpc_response)));
	if (r == nullptr) {
		return nullptr;
	}
	if (!data.empty()) {
		r->data = tarq_calloc(1, data.size());
		if (r->data == nullptr) {
			code = kCodeResourceExhausted;
			text = "no memory for the response";
		} else {
			memcpy(r->data, data.data(), data.size());
			r->size = data.size();
		}
	}
	r->result.code = code;
	if (text.empty() && code != 0) {
		text = code_name(code);
	}
	if (!text.empty()) {
		r->result.string = make_str(text);
	}
	return r;
}

} // namespace

const char *code_name(int code)
{
	static const char *const names[] = {"OK", "CANCELLED", "UNKNOWN", "INVALID_ARGUMENT",
		"DEADLINE_EXCEEDED", "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED",
		"FAILED_PRECONDITION", "ABORTED", "OUT_OF_RANGE", "UNIMPLEMENTED", "INTERNAL", "UNAVAILABLE",
		"DATA_LOSS", "UNAUTHENTICATED"};
	if (code >= 0 && code < static_cast<int>(std::size(names))) {
		return names[code];
	}
	return "?";
}

tarq_promise *make_call_promise()
{
	return tarq::promise::make(response_destructor, "grpc call");
}

void deliver(tarq_promise *promise, const CallLog &log, std::string_view data, int code,
	std::string_view text)
{
	count_call(log.target, code,
		std::chrono::duration<double>(std::chrono::steady_clock::now() - log.started).count());
	if (log.verbose) {
		double ms = std::chrono::duration<double, std::milli>(
			std::chrono::steady_clock::now() - log.started)
				    .count();
		tarq_verbose("gRPC %s%s: request %zu bytes, response %zu bytes, status %d (%s%s%.*s), %.1f "
			     "ms\n",
			log.target.c_str(), log.method.c_str(), log.request_size, data.size(), code,
			code_name(code), text.empty() ? "" : ": ", static_cast<int>(text.size()), text.data(),
			ms);
	}
	if (promise != nullptr) {
		tarq::promise::resolve(promise, make_response(data, code, text));
	}
}

} // namespace tarq::grpc
