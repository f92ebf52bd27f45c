/*
 * The gRPC client without a network: client creation, refused arguments, and
 * the scripted transport that unit tests of the modules put in place of the
 * network (calls recorded, answered at once or later, refused, cancelled).
 *
 * Kept apart from grpc_test.cc, whose calls run on grpc's threads: these run
 * under ThreadSanitizer too.
 */
#include "host/grpc/grpc.h"
#include "host/testing/grpc_scripted.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "host/core/logger.h"
#include "host/core/metrics.h"
#include "host/core/obj2.h"
#include "tests/support/grpc_calls.h"
#include "tests/support/metrics_text.h"

namespace {

using namespace std::chrono_literals;
using tarq_test::Answer;
using tarq_test::call;
using tarq_test::Client;
using tarq_test::Promise;
using tarq_test::wait;

// Each row pairs the arguments with the exact target string that creation must build, or with
// nullptr where no client may come back. Port 0 and an empty host still make a client, so creation
// alone does not show that a target can be reached.
TEST(GrpcClient, CreateMakesATargetOrNothing)
{
	tarq::log::Capture log;
	static const struct {
		const char *host;
		uint16_t port;
		const char *target; /* nullptr: no client */
	} cases[] = {
		{"127.0.0.1", 8181, "127.0.0.1:8181"},
		{"localhost", 1, "localhost:1"},
		{"sensor-1.example", 65535, "sensor-1.example:65535"},
		{"::1", 443, "[::1]:443"},
		{"[fe80::1]", 443, "[fe80::1]:443"},
		{"unix", 8181, "unix:8181"},
		{"", 8181, ":8181"}, /* its calls fail, and say why */
		{"127.0.0.1", 0, "127.0.0.1:0"},
		{nullptr, 8181, nullptr},
		{"two words", 8181, nullptr},
		{"host/path", 8181, nullptr},
		{"unix:/tmp/socket", 8181, nullptr},
	};
	for (const auto &t : cases) {
		const char *name = t.host != nullptr ? t.host : "(null)";
		Client c(tarq_grpc_client_create(t.host, t.port));
		if (t.target != nullptr) {
			// A bare IPv6 address gains brackets, "::1" with 443 giving "[::1]:443", while one
			// already bracketed is not bracketed again.
			EXPECT_EQ(tarq::grpc::target(c.handle), t.target) << name;
		} else {
			EXPECT_EQ(c.handle, nullptr) << name << " port " << t.port;
		}
	}
}

// Each call has one bad argument among good ones, so a null result can be put down to that
// argument alone.
TEST(GrpcClient, BadArgumentsStartNoCall)
{
	tarq::log::Capture log;
	tarq::grpc::ScriptedTransport transport;
	Client c(tarq_grpc_client_create("127.0.0.1", 1));
	tarq_grpc_request req{"x", 1};
	// A length without data: unlike `req`, whose one byte exists, this claims 3 bytes behind a
	// null pointer.
	tarq_grpc_request no_data{nullptr, 3};
	EXPECT_EQ(tarq_grpc_client_call(nullptr, "a.B/C", &req, 5, 5), nullptr);
	EXPECT_EQ(tarq_grpc_client_call(c.handle, nullptr, &req, 5, 5), nullptr);
	EXPECT_EQ(tarq_grpc_client_call(c.handle, "", &req, 5, 5), nullptr);
	EXPECT_EQ(tarq_grpc_client_call(c.handle, "a.B/C", nullptr, 5, 5), nullptr);
	EXPECT_EQ(tarq_grpc_client_call(c.handle, "a.B/C", &no_data, 5, 5), nullptr);
	// The transport records even the calls it refuses, so a count of zero shows that the client
	// turned these down before reaching it.
	EXPECT_EQ(transport.call_count(), 0u);
	EXPECT_EQ(tarq_grpc_client_set_certificate_key(nullptr, "a", "b"), -1);
	EXPECT_EQ(tarq_grpc_client_set_certificate_key_files(nullptr, "a", "b"), -1);
	EXPECT_EQ(tarq_grpc_client_set_verbose(nullptr, 1), -1);
}

/* ---- the scripted transport ---- */

TEST(ScriptedTransport, RecordsCallsAndAnswersThemAtOnce)
{
	tarq::grpc::ScriptedTransport transport;
	// The handler runs for each call, and the reply it returns completes the promise at once. The
	// reply's three fields come back below as the answer's data, code and text.
	transport.on_call(
		[](const tarq::grpc::ScriptedCall &call) -> std::optional<tarq::grpc::ScriptedReply> {
			if (call.method == "a.B/Fail") {
				return tarq::grpc::ScriptedReply{"", 5, ""};
			}
			return tarq::grpc::ScriptedReply{"re:" + call.request, 0, ""};
		});
	Client c(tarq_grpc_client_create("127.0.0.1", 1));
	// The explicit length keeps the NUL inside the string; built from the literal alone it would
	// end after "r". The echo must then be the six bytes of "re:" and the request, which shows
	// that lengths are carried, not guessed.
	std::string request("r\0q", 3);
	// 7 and 3 differ so that swapping the deadline and the connect timeout on the way to the
	// record would be noticed.
	Promise ok = call(c.handle, "a.B/Echo", request, 7, 3);
	Promise failed = call(c.handle, "a.B/Fail", "", 5, 5);

	// A wait of zero succeeds only if the answer is already there, which is what proves "at once".
	Answer a = wait(ok.get(), 0s);
	ASSERT_EQ(a.rc, 0);
	EXPECT_EQ(a.code, 0);
	EXPECT_EQ(a.text, "");
	EXPECT_EQ(a.data, "re:" + request);
	a = wait(failed.get(), 0s);
	ASSERT_EQ(a.rc, 0);
	EXPECT_EQ(a.code, 5);
	EXPECT_EQ(a.text, "NOT_FOUND") << "a failure without a text names its code";

	auto calls = transport.calls();
	ASSERT_EQ(calls.size(), 2u);
	EXPECT_EQ(calls[0].method, "a.B/Echo");
	EXPECT_EQ(calls[0].request, request);
	EXPECT_EQ(calls[0].deadline_s, 7);
	EXPECT_EQ(calls[0].connect_timeout_s, 3);
	EXPECT_EQ(calls[1].method, "a.B/Fail");
}

/* Each answered call counts once per target and status code, and once in the target's latency. */
TEST(ScriptedTransport, AnsweredCallsCountPerTargetAndCode)
{
	// The rendered metrics are not tied to one transport or client. Ports 50101 and 50102 are used
	// by no other test here, so the exact counts below stay free of calls made to port 1.
	tarq::grpc::ScriptedTransport transport;
	static const struct {
		const char *host;
		uint16_t port;
		int code;
		int calls;
	} cases[] = {
		{"127.0.0.1", 50101, 0, 3},
		{"127.0.0.1", 50101, 14, 2},
		{"::1", 50102, 4, 1},
	};
	// The method name carries the status wanted: in "a.B/14" the slash is at 3, so the text from 4
	// on, "14", becomes code 14.
	transport.on_call(
		[](const tarq::grpc::ScriptedCall &call) -> std::optional<tarq::grpc::ScriptedReply> {
			return tarq::grpc::ScriptedReply{"",
				std::stoi(call.method.substr(call.method.find('/') + 1)), ""};
		});
	for (const auto &c : cases) {
		// Every row makes its own client, so the first two rows reach one target through two
		// clients and their calls must still add up under it.
		Client client(tarq_grpc_client_create(c.host, c.port));
		for (int i = 0; i < c.calls; ++i) {
			const std::string method = "a.B/" + std::to_string(c.code);
			Promise p = call(client.handle, method.c_str(), "", 5, 5);
			ASSERT_EQ(wait(p.get(), 0s).code, c.code);
		}
	}
	const std::string text = tarq::metrics::render();
	using tarq::test::sample;
	EXPECT_EQ(sample(text, "tarq_grpc_calls_total{target=\"127.0.0.1:50101\",code=\"OK\"}"), 3) << text;
	EXPECT_EQ(sample(text, "tarq_grpc_calls_total{target=\"127.0.0.1:50101\",code=\"UNAVAILABLE\"}"), 2)
		<< text;
	EXPECT_EQ(sample(text, "tarq_grpc_calls_total{target=\"[::1]:50102\",code=\"DEADLINE_EXCEEDED\"}"), 1)
		<< text;
	// The latency has no code label, so the 3 OK and 2 UNAVAILABLE calls to this target make 5.
	EXPECT_EQ(sample(text, "tarq_grpc_call_duration_seconds_count{target=\"127.0.0.1:50101\"}"), 5)
		<< text;
	EXPECT_EQ(sample(text, "tarq_grpc_call_duration_seconds_count{target=\"[::1]:50102\"}"), 1) << text;
}

TEST(ScriptedTransport, PendingCallResolvedFromAnotherThread)
{
	tarq::grpc::ScriptedTransport transport;
	Client c(tarq_grpc_client_create("127.0.0.1", 1));
	Promise p = call(c.handle, "a.B/C", "q");
	ASSERT_TRUE(p);
	// With no handler set the call stays pending. A wait that runs out reports ETIMEDOUT and
	// leaves the promise usable, as the second wait on it below shows.
	EXPECT_EQ(wait(p.get(), 0s).error, ETIMEDOUT);

	std::thread resolver([&] {
		// ASSERT_TRUE leaves only this lambda when it fails; the call then stays unresolved and
		// the main thread's wait runs to its limit.
		ASSERT_TRUE(transport.wait_for_calls(1, 10s));
		EXPECT_TRUE(transport.resolve(0, {"late", 0, ""}));
	});
	Answer a = wait(p.get(), 60s);
	// The join comes before any ASSERT, because a failed one returns from the test and destroying
	// a thread still joinable ends the whole process.
	resolver.join();
	ASSERT_EQ(a.rc, 0);
	EXPECT_EQ(a.data, "late");
	EXPECT_FALSE(transport.resolve(0, {"again", 0, ""})) << "answered once only";
	EXPECT_FALSE(transport.resolve(9, {})) << "no such call";
}

TEST(ScriptedTransport, RefusedCallsGiveNoPromise)
{
	tarq::grpc::ScriptedTransport transport;
	transport.on_call([](const tarq::grpc::ScriptedCall &) {
		return tarq::grpc::ScriptedReply{"ok", 0, ""};
	});
	// Refusal takes precedence over the handler for the next two calls; the third reaches the
	// handler and gets "ok".
	transport.refuse_calls(2);
	Client c(tarq_grpc_client_create("127.0.0.1", 1));
	EXPECT_FALSE(call(c.handle, "a.B/C", ""));
	EXPECT_FALSE(call(c.handle, "a.B/C", ""));
	Promise third = call(c.handle, "a.B/C", "");
	ASSERT_TRUE(third);
	EXPECT_EQ(wait(third.get(), 0s).data, "ok");
	EXPECT_EQ(transport.call_count(), 3u) << "refused calls are recorded too";
	// Refused calls take an index as well: 0 and 1 are the refused ones here, and the answered
	// call is 2.
	EXPECT_FALSE(transport.resolve(0, {})) << "a refused call is never pending";
}

TEST(ScriptedTransport, PendingCallsEndCancelled)
{
	static const struct {
		const char *name;
		bool destroy_client_first;
	} cases[] = {
		{"transport destroyed", false},
		{"client destroyed", true},
	};
	for (const auto &t : cases) {
		// The promise is declared outside the inner scope so that it outlives both client and
		// transport and its answer can still be read.
		Promise p;
		{
			tarq::grpc::ScriptedTransport transport;
			Client c(tarq_grpc_client_create("127.0.0.1", 1));
			p = call(c.handle, "a.B/C", "");
			if (t.destroy_client_first) {
				tarq_grpc_client_destroy(&c.handle);
				EXPECT_FALSE(transport.resolve(0, {})) << t.name;
			}
			// rc tells the rows apart: 0 means the call has already ended with its client, -1 that
			// it is still pending while both exist.
			EXPECT_EQ(wait(p.get(), 0s).rc, t.destroy_client_first ? 0 : -1) << t.name;
		}
		Answer a = wait(p.get(), 0s);
		ASSERT_EQ(a.rc, 0) << t.name;
		// Code 1 is CANCELLED in gRPC's status codes.
		EXPECT_EQ(a.code, 1) << t.name;
		EXPECT_NE(a.text, "") << t.name;
	}
}

TEST(ScriptedTransport, NewerTransportHidesTheOlderUntilItGoes)
{
	tarq::grpc::ScriptedTransport outer;
	Client c(tarq_grpc_client_create("127.0.0.1", 1));
	{
		tarq::grpc::ScriptedTransport inner;
		// The client was made while only `outer` existed, yet its call goes to `inner`: the
		// transport is chosen when a call is made, not when the client is created.
		Promise p = call(c.handle, "a.B/Inner", "");
		EXPECT_EQ(inner.call_count(), 1u);
	}
	Promise p = call(c.handle, "a.B/Outer", "");
	// A count of one also shows that the call made to `inner` never reached this one.
	ASSERT_EQ(outer.call_count(), 1u);
	EXPECT_EQ(outer.calls()[0].method, "a.B/Outer");
}

} // namespace
