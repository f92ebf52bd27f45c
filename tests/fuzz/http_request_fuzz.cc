/*
 * libFuzzer target: the HTTP door's reading of a request target (a raw path
 * and query, as the server hands them over). Whatever the bytes: a path is
 * routed or refused with 400 or 404 and a reason; a routed snapshot or
 * camera name holds no separator and is never a dot segment; the query's
 * limit stays within its bounds.
 *
 * Threads: libFuzzer's one thread.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/http/http_request.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const std::string_view target(reinterpret_cast<const char *>(data), size);
	const std::size_t mark = target.find('?');
	const std::string_view path = target.substr(0, mark);
	const std::string_view query = mark == std::string_view::npos ? "" : target.substr(mark + 1);

	tarq::http::Refusal refusal;
	const auto route = tarq::http::route(path, &refusal);
	if (!route) {
		if ((refusal.status != 400 && refusal.status != 404) || refusal.message.empty()) {
			fuzz::fail("a refusal without a 400 or 404 status and a reason");
		}
	} else if (route->endpoint == tarq::http::Endpoint::snapshot) {
		if (!tarq::http::snapshot_name(route->name) || route->name.find('/') != std::string::npos ||
			route->name.find('\\') != std::string::npos || route->name.front() == '.') {
			fuzz::fail("a snapshot name that is not a plain file name");
		}
	} else if (route->endpoint == tarq::http::Endpoint::camera_latest) {
		if (route->name.empty() || route->name.find('/') != std::string::npos || route->name == "." ||
			route->name == "..") {
			fuzz::fail("a camera name that could be a path");
		}
	} else if (route->endpoint == tarq::http::Endpoint::event && route->id < 1) {
		fuzz::fail("an event id below 1");
	}

	tarq::http::Refusal query_refusal;
	const auto q = tarq::http::events_query(tarq::http::split_query(query), &query_refusal);
	if (q ? (q->limit < 1 || q->limit > tarq::http::kMaxLimit || q->after < 0)
	      : (query_refusal.status != 400 || query_refusal.message.empty())) {
		fuzz::fail("a query out of its bounds, or refused without a reason");
	}
	return 0;
}
