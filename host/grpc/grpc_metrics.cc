/*
 * The gRPC client's metrics (host/grpc/grpc_metrics.h). The series of a
 * target are looked up in the registry once and kept here, so a call counts
 * with one short lock and relaxed increments.
 */
#include "host/grpc/grpc_metrics.h"

#include <map>
#include <mutex>
#include <utility>

#include "host/core/metrics.h"
#include "host/grpc/grpc_response.h"

namespace tarq::grpc {
namespace {

struct Series {
	metrics::Histogram *latency = nullptr;
	std::map<int, metrics::Counter *> calls; /* by status code */
};

struct Targets {
	std::mutex mutex;
	std::map<std::string, Series> by_target; /* guarded by mutex */
};

/* Never destroyed: a call may be answered after main's statics are gone. */
Targets &targets()
{
	static Targets *t = new Targets;
	return *t;
}

} // namespace

void count_call(const std::string &target, int code, double seconds)
{
	metrics::Histogram *latency = nullptr;
	metrics::Counter *calls = nullptr;
	{
		Targets &t = targets();
		std::lock_guard lock(t.mutex);
		Series &s = t.by_target[target];
		if (!s.latency) {
			s.latency = metrics::histogram("tarq_grpc_call_duration_seconds",
				"Time from a gRPC call's start to its answer, per target",
				{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10},
				{{"target", target}});
		}
		auto [it, added] = s.calls.try_emplace(code, nullptr);
		if (added) {
			it->second = metrics::counter("tarq_grpc_calls_total",
				"gRPC calls answered, per target and status code",
				{{"target", target}, {"code", code_name(code)}});
		}
		latency = s.latency;
		calls = it->second;
	}
	if (latency) {
		latency->observe(seconds);
	}
	if (calls) {
		calls->inc();
	}
}

} // namespace tarq::grpc
