/*
 * onyx-sim over mutual TLS on loopback: grpc++ clients with the test PKI call
 * both methods; clients it must not trust are refused; GetDetections honours
 * its window; each fault does what it says, on the calls it names; and the
 * program serves, prints its port and stops on SIGTERM.
 *
 * The in-process server runs on a fixed clock (kNow), so every detection's
 * last update time is known exactly. Every call carries a deadline.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "onyx/onyx.grpc.pb.h"
#include "onyx_sim.h"

namespace {

using namespace std::chrono_literals;
using onyx_sim::Clock;
using onyx_sim::Fault;
using onyx_sim::Method;

// The trailing slash matters: file names are appended to this directly, as in kPki + "ca.pem".
const std::string kPki = TARQ_BUILD_DIR "/test-pki/";
// A whole second, so at(n) for a whole n has zero nanoseconds. Tests that copy only the seconds
// field of such a stamp rely on this.
const Clock::time_point kOrigin = Clock::time_point(std::chrono::seconds(1700000000));
const Clock::time_point kNow = kOrigin + 100s;
constexpr auto kDeadline = 10s;

// Reads a whole file in binary mode. An unreadable file gives an empty string and no error, so a
// missing PKI file shows up only later, in the start or call that uses it.
std::string slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

// Rounds to the nearest clock tick instead of truncating. A value such as 30.000000001 has no
// exact double, and truncation could drop the very nanosecond that a window test depends on.
Clock::duration seconds(double s)
{
	return std::chrono::round<Clock::duration>(std::chrono::duration<double>(s));
}

// Turns seconds after kOrigin into a stamp; fractions and negative values both work, so at(70.75)
// is 70 s and 750000000 ns past the origin.
onyx_sim::Stamp at(double seconds_after_origin)
{
	return onyx_sim::Stamp::from(kOrigin + seconds(seconds_after_origin));
}

// Builds a target that stands still, since its path has a single point. The update interval keeps
// its default, which the update counts expected below take to be one second.
onyx_sim::Target target(std::string id, double start_s, double duration_s,
	int severity = onyx_sim::kSeverityLow)
{
	onyx_sim::Target t;
	t.id = std::move(id);
	t.classification = "person";
	t.severity = severity;
	t.start = seconds(start_s);
	t.duration = seconds(duration_s);
	t.path = {{55.9, -3.3}};
	return t;
}

/*
 * At kNow (origin + 100 s) the last updates are: a 30 s (ended on a tick),
 * e 40 s (high), c 70.75 s (ended between ticks), b 100 s (active),
 * walker 50 s (halfway along a meridian path); late has not begun.
 */
onyx_sim::Scenario scenario()
{
	onyx_sim::Scenario s;
	s.origin = kOrigin;
	s.targets = {target("a", 0, 30), target("b", 10, 200), target("c", 50.5, 20.25),
		target("e", 0, 40, onyx_sim::kSeverityHigh), target("late", 200, 10)};
	onyx_sim::Target walker = target("walker", 0, 50, onyx_sim::kSeverityMedium);
	walker.path = {{0.0, 0.0}, {0.01, 0.0}};
	// 0.01 degrees of latitude on a sphere of radius 6371008.8 m is about 1112 m, so the speed is
	// about 11.12 m/s. The target ends after 50 s of the 100 s it would need, which leaves it at
	// latitude 0.005.
	walker.speed_mps =
		0.01 * 6371008.8 * 3.14159265358979323846 / 180 / 100; /* the whole path in 100 s */
	// Differs from the other targets so that the update count depends on the interval: 0, 5, ...
	// 50 s makes 11 updates, where one-second ticks would make 51.
	walker.update_interval = 5s;
	s.targets.push_back(walker);
	s.status.sitename = "test site";
	s.status.software_version = "9.9.9";
	s.status.num_system_errors = 3;
	// 8589934592 does not fit in 32 bits, so a field narrowed on the way to the client would fail
	// the comparison.
	s.status.database_size = 1LL << 33;
	return s;
}

// What a client presents when it connects: the three values after trusted are the ones the server
// has to refuse.
enum class Credentials {
	trusted,
	no_certificate,
	other_ca,
	plaintext
};

// Creating a channel does not wait for a connection, so bad credentials raise no error here. A
// refusal appears as the status of the first call made on the channel.
std::shared_ptr<grpc::Channel> channel_to(const std::string &target, Credentials which)
{
	if (which == Credentials::plaintext) {
		return grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
	}
	grpc::SslCredentialsOptions ssl;
	// Every TLS client trusts the test CA, including those the server must refuse. The client
	// therefore accepts the server's certificate, and what differs between the cases is the
	// client's own certificate. With no_certificate neither branch below applies and none is set.
	ssl.pem_root_certs = slurp(kPki + "ca.pem");
	if (which == Credentials::trusted) {
		ssl.pem_cert_chain = slurp(kPki + "client.pem");
		ssl.pem_private_key = slurp(kPki + "client.key");
	} else if (which == Credentials::other_ca) {
		ssl.pem_cert_chain = slurp(kPki + "other-client.pem");
		ssl.pem_private_key = slurp(kPki + "other-client.key");
	}
	return grpc::CreateChannel(target, grpc::SslCredentials(ssl));
}

// Turns a relative time into the absolute wall-clock deadline that gRPC expects. It has to run
// before the call starts, because the context is read at that point.
void set_deadline(grpc::ClientContext *ctx, std::chrono::milliseconds d = kDeadline)
{
	ctx->set_deadline(std::chrono::system_clock::now() + d);
}

struct RawReply {
	grpc::Status status;
	std::string bytes;
};

/* A call through the generic stub, to see exactly which bytes came back. */
RawReply raw_call(const std::shared_ptr<grpc::Channel> &channel, const std::string &method,
	const std::string &request, std::chrono::milliseconds deadline = kDeadline)
{
	// The generic stub sends and returns unparsed bytes, so malformed requests can be sent and
	// malformed answers looked at without protobuf rejecting them first.
	grpc::GenericStub stub(channel);
	grpc::ClientContext ctx;
	set_deadline(&ctx, deadline);
	grpc::Slice slice(request);
	grpc::ByteBuffer in(&slice, 1), out;
	std::promise<grpc::Status> done;
	// The callback runs on a gRPC thread and refers to done, while the call itself uses ctx, in
	// and out. All of them live on this stack frame, so the function must not return before the
	// callback has run.
	stub.UnaryCall(&ctx, method, grpc::StubOptions(), &in, &out,
		[&](grpc::Status s) { done.set_value(s); });
	auto result = done.get_future();
	// The five extra seconds let gRPC report DEADLINE_EXCEEDED itself; running past them counts as
	// a test failure. Even then the call is cancelled and waited for, because returning early
	// would leave it using dead locals.
	if (result.wait_for(deadline + 5s) != std::future_status::ready) {
		ADD_FAILURE() << method << " did not end by its deadline";
		ctx.TryCancel();
		result.wait();
	}
	RawReply reply{result.get(), {}};
	std::vector<grpc::Slice> slices;
	// The answer buffer is read only after an OK status; for a failed call bytes stays empty.
	if (reply.status.ok() && out.Dump(&slices).ok()) {
		// A message may arrive in several slices, so they are joined in order to give the complete
		// bytes.
		for (const grpc::Slice &s : slices) {
			reply.bytes.append(reinterpret_cast<const char *>(s.begin()), s.size());
		}
	}
	return reply;
}

// Serialises a request whose bounds are seconds after kOrigin. An absent bound leaves its field
// unset, which is different from a bound of zero. With no bounds and no severities the result is
// an empty string, the same request as the "" that other tests send.
std::string window(std::optional<double> since, std::optional<double> until, std::vector<int> severities = {})
{
	api::DetectionsRequest r;
	if (since) {
		r.mutable_since_time()->set_seconds(at(*since).seconds);
		r.mutable_since_time()->set_nanos(at(*since).nanos);
	}
	if (until) {
		r.mutable_until_time()->set_seconds(at(*until).seconds);
		r.mutable_until_time()->set_nanos(at(*until).nanos);
	}
	for (int s : severities) {
		// The cast lets a test send any number, including 0, which no target in the scenario has
		// as its severity.
		r.add_severities(static_cast<api::DetectionSeverity>(s));
	}
	return r.SerializeAsString();
}

// gRPC method paths have the form /package.Service/Method. The generic stub needs them spelled
// out, and the server records the same string for each request.
const std::string kDetections = "/api.Onyx/GetDetections";
const std::string kStatus = "/api.Onyx/GetOnyxSoftwareStatus";

class OnyxSim : public ::testing::Test {
protected:
	// Each test gets its own server, so faults, call counts and recorded requests do not carry
	// over. A failed ASSERT here makes gtest skip the test body, so the tests can use server
	// without checking it.
	void SetUp() override
	{
		onyx_sim::ServerOptions options;
		options.cert_file = kPki + "server.pem";
		options.key_file = kPki + "server.key";
		options.ca_file = kPki + "ca.pem";
		options.scenario = scenario();
		// Time stands still for the scenario, so repeating a request gives the same bytes. The
		// fault tests depend on this when they compare an answer with an earlier one.
		options.clock = [] { return kNow; };
		std::string error;
		server = onyx_sim::Server::start(std::move(options), &error);
		ASSERT_TRUE(server) << error;
		channel = channel_to(server->target(), Credentials::trusted);
		stub = api::Onyx::NewStub(channel);
	}

	// Sends bytes as they are and parses the answer. On an error status the parse is skipped and
	// an empty response comes back, so callers that expect detections should pass status and check
	// it.
	api::DetectionsResponse detections(const std::string &request_bytes, grpc::Status *status = nullptr)
	{
		RawReply r = raw_call(channel, kDetections, request_bytes);
		if (status) {
			*status = r.status;
		}
		api::DetectionsResponse response;
		EXPECT_TRUE(!r.status.ok() || response.ParseFromString(r.bytes)) << "the answer parses";
		return response;
	}

	// Members are destroyed in reverse order, so the stub and the channel are released before the
	// server they talk to.
	std::unique_ptr<onyx_sim::Server> server;
	std::shared_ptr<grpc::Channel> channel;
	std::unique_ptr<api::Onyx::Stub> stub;
};

TEST_F(OnyxSim, AnswersBothMethodsOverMutualTls)
{
	grpc::ClientContext ctx;
	set_deadline(&ctx);
	api::DetectionsRequest request;
	// The window runs from 35 s to 45 s plus 7 ns. Of the last updates at 30, 40, 50, 70.75 and
	// 100 s it holds just the one at 40 s, which is e.
	request.mutable_since_time()->set_seconds(at(35).seconds);
	request.mutable_until_time()->set_seconds(at(45).seconds);
	// An odd nanosecond value that has no effect on the answer; it shows up in the recorded
	// request below and proves that nanos are read as well as seconds.
	request.mutable_until_time()->set_nanos(7);
	api::DetectionsResponse response;
	grpc::Status s = stub->GetDetections(&ctx, request, &response);
	ASSERT_TRUE(s.ok()) << s.error_message();
	ASSERT_EQ(response.detections_size(), 1);
	const api::Detection &e = response.detections(0);
	EXPECT_EQ(e.id(), "e");
	EXPECT_EQ(e.classification(), "person");
	EXPECT_EQ(e.severity(), api::DETECTION_SEVERITY_HIGH);
	EXPECT_EQ(e.start_time().seconds(), at(0).seconds);
	EXPECT_EQ(e.last_update_time().seconds(), at(40).seconds);
	EXPECT_EQ(e.last_update_time().nanos(), 0);
	EXPECT_DOUBLE_EQ(e.latest_position().latitude(), 55.9);
	EXPECT_DOUBLE_EQ(e.latest_position().longitude(), -3.3);

	// A ClientContext serves one call and cannot be reused, so the second call gets its own.
	grpc::ClientContext status_ctx;
	set_deadline(&status_ctx);
	api::OnyxSoftwareStatusResponse status;
	s = stub->GetOnyxSoftwareStatus(&status_ctx, api::OnyxSoftwareStatusRequest(), &status);
	ASSERT_TRUE(s.ok()) << s.error_message();
	EXPECT_EQ(status.sitename(), "test site");
	EXPECT_EQ(status.software_version(), "9.9.9");
	EXPECT_TRUE(status.has_software_uptime()); /* the clock stands still: 0 s */
	EXPECT_TRUE(status.has_sensor_data_uptime());
	EXPECT_EQ(status.num_system_errors(), 3);
	EXPECT_EQ(status.num_active_events(), 1) << "only b is active at 100 s";
	/* a 31 + e 41 + c 22 (21 ticks and its end) + b 91 + walker 11 updates */
	EXPECT_EQ(status.num_event_updates(), 31 + 41 + 22 + 91 + 11);
	EXPECT_EQ(status.database_size(), 1LL << 33);

	const std::vector<onyx_sim::Request> got = server->requests();
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0].method, Method::detections);
	EXPECT_EQ(got[0].path, kDetections);
	EXPECT_TRUE(got[0].parsed);
	EXPECT_EQ(got[0].call, 1u);
	EXPECT_EQ(got[0].since, (onyx_sim::Stamp{at(35).seconds, 0}));
	EXPECT_EQ(got[0].until, (onyx_sim::Stamp{at(45).seconds, 7}));
	EXPECT_TRUE(got[0].severities.empty());
	EXPECT_LE(got[0].arrival, Clock::now());
	EXPECT_LE(got[0].arrival, got[1].arrival);
	EXPECT_EQ(got[1].method, Method::status);
	// The call number counts per method: this is the second request overall but the first for
	// status.
	EXPECT_EQ(got[1].call, 1u);
	EXPECT_FALSE(got[1].since.has_value());
}

TEST_F(OnyxSim, RefusesClientsItCannotTrust)
{
	const struct {
		const char *name;
		Credentials credentials;
	} cases[] = {
		{"no client certificate", Credentials::no_certificate},
		{"a client certificate from another CA", Credentials::other_ca},
		{"no TLS at all", Credentials::plaintext},
	};
	for (const auto &c : cases) {
		// The call does not wait for the channel to become ready, so a failed connection ends it
		// with UNAVAILABLE before the deadline. A server that accepted the connection and stayed
		// silent would give DEADLINE_EXCEEDED instead.
		RawReply r = raw_call(channel_to(server->target(), c.credentials), kStatus, "", 5000ms);
		EXPECT_FALSE(r.status.ok()) << c.name;
		EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNAVAILABLE)
			<< c.name << ": " << r.status.error_message();
	}
	// Nothing was recorded, so the clients were turned away before any of their calls reached the
	// request handling.
	EXPECT_EQ(server->request_count(), 0u);
	EXPECT_TRUE(raw_call(channel, kStatus, "").status.ok()) << "the trusted client still gets through";
}

TEST_F(OnyxSim, AnswersTheDetectionsWhoseLastUpdateLiesInTheWindow)
{
	using onyx_sim::kSeverityHigh;
	using onyx_sim::kSeverityLow;
	using onyx_sim::kSeverityMedium;
	// Bounds are seconds after kOrigin and both are inclusive. The last updates are a 30, e 40,
	// walker 50, c 70.75 and b 100, so "since only" at 71 just misses c and leaves b. An empty
	// severity list means no filter, and a window that ends before it starts is answered with OK
	// and no detections.
	const struct {
		const char *name;
		std::optional<double> since, until;
		std::vector<int> severities;
		std::vector<std::string> ids; /* in order of last update */
	} cases[] = {
		{"everything so far", 0, 100, {}, {"a", "e", "walker", "c", "b"}},
		{"no window at all", {}, {}, {}, {"a", "e", "walker", "c", "b"}},
		{"both ends are inside", 30, 30, {}, {"a"}},
		{"a nanosecond after", 30.000000001, 39.999999999, {}, {}},
		{"an update between ticks", 70.75, 70.75, {}, {"c"}},
		{"until only", {}, 45, {}, {"a", "e"}},
		{"since only", 71, {}, {}, {"b"}},
		{"the future", 100.000000001, 1000, {}, {}},
		{"an empty window", 60, 50, {}, {}},
		{"before anything began", -100, -1, {}, {}},
		{"high only", 0, 100, {kSeverityHigh}, {"e"}},
		{"low and medium", 0, 100, {kSeverityLow, kSeverityMedium}, {"a", "walker", "c", "b"}},
		{"a severity nobody has", 0, 100, {0}, {}},
	};
	for (const auto &c : cases) {
		grpc::Status status;
		api::DetectionsResponse response =
			detections(window(c.since, c.until, c.severities), &status);
		ASSERT_TRUE(status.ok()) << c.name << ": " << status.error_message();
		std::vector<std::string> ids;
		for (const api::Detection &d : response.detections()) {
			ids.push_back(d.id());
		}
		// Compares the vectors as they are, without sorting, so the order of the answer is tested
		// too.
		EXPECT_EQ(ids, c.ids) << c.name;
	}
}

TEST_F(OnyxSim, ReportsEachTargetAtItsLastUpdate)
{
	const struct {
		const char *id;
		double last_update;
		double latitude;
	} expected[] = {
		{"a", 30, 55.9},
		{"e", 40, 55.9},
		{"walker", 50, 0.005}, /* halfway along its path */
		{"c", 70.75, 55.9},
		{"b", 100, 55.9},
	};
	api::DetectionsResponse response = detections(window({}, {}));
	// Has to stay an ASSERT, since the loop below indexes the response by the size of the expected
	// table.
	ASSERT_EQ(response.detections_size(), static_cast<int>(std::size(expected)));
	for (size_t i = 0; i < std::size(expected); ++i) {
		const api::Detection &d = response.detections(static_cast<int>(i));
		const onyx_sim::Stamp last = at(expected[i].last_update);
		EXPECT_EQ(d.id(), expected[i].id);
		EXPECT_EQ(d.last_update_time().seconds(), last.seconds) << d.id();
		EXPECT_EQ(d.last_update_time().nanos(), last.nanos) << d.id();
		// The position is computed in floating point, so it is compared within 1e-9 degrees, about
		// a tenth of a millimetre of latitude. The time stamps above are compared exactly.
		EXPECT_NEAR(d.latest_position().latitude(), expected[i].latitude, 1e-9) << d.id();
	}
}

/* What a fault makes of a call, seen from the client. */
struct FaultCase {
	const char *name;
	// The full gRPC path; the test derives the request body and the Method value from it.
	std::string method;
	Fault fault;
	// For a fault that never answers, the test waits this long, so those cases use 300 ms; the
	// others get time to spare.
	std::chrono::milliseconds deadline;
	// normal holds the bytes of the same call made without the fault. The checks return void
	// because gtest's ASSERT macros need that; a failed ASSERT leaves just the check, and the
	// caller carries on.
	void (*check)(const char *name, const RawReply &reply, const std::string &normal);
};

// 14 is the number of UNAVAILABLE, which gRPC also reports for a lost connection. The message is
// what shows that the status came from the fault.
void is_error_14(const char *name, const RawReply &r, const std::string &)
{
	EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNAVAILABLE) << name;
	EXPECT_EQ(r.status.error_message(), "maintenance") << name;
}

void is_normal(const char *name, const RawReply &r, const std::string &normal)
{
	ASSERT_TRUE(r.status.ok()) << name << ": " << r.status.error_message();
	EXPECT_EQ(r.bytes, normal) << name;
}

void is_deadline(const char *name, const RawReply &r, const std::string &)
{
	EXPECT_EQ(r.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << name;
}

void is_raw(const char *name, const RawReply &r, const std::string &)
{
	ASSERT_TRUE(r.status.ok()) << name;
	// These are the bytes given to the fault in the case table, so the two literals must change
	// together.
	EXPECT_EQ(r.bytes, std::string("\x0a\x05\x0a\x03raw", 7)) << name;
}

void is_unparsable(const char *name, const RawReply &r, const std::string &)
{
	ASSERT_TRUE(r.status.ok()) << name;
	// Empty bytes are a valid protobuf message with no fields set, so an empty answer would not
	// count as malformed.
	EXPECT_FALSE(r.bytes.empty()) << name;
	google::protobuf::UnknownFieldSet fields; /* takes any message there is, of whatever type */
	EXPECT_FALSE(fields.ParseFromString(r.bytes)) << name;
}

void is_normal_cut_short(const char *name, const RawReply &r, const std::string &normal)
{
	is_unparsable(name, r, normal);
	// Exactly the last byte is missing and the rest is untouched. This runs even when an ASSERT in
	// is_unparsable fails, as that returns from the inner function alone.
	EXPECT_EQ(r.bytes, normal.substr(0, normal.size() - 1)) << name;
}

// Expects ids of exactly 128 bytes that still begin with the usual id, so "a" becomes "a" plus 127
// more bytes. Detections are matched by index, so the fault must also keep their number and order.
void has_long_ids(const char *name, const RawReply &r, const std::string &normal)
{
	ASSERT_TRUE(r.status.ok()) << name;
	api::DetectionsResponse got, usual;
	ASSERT_TRUE(got.ParseFromString(r.bytes) && usual.ParseFromString(normal)) << name;
	ASSERT_EQ(got.detections_size(), usual.detections_size()) << name;
	for (int i = 0; i < got.detections_size(); ++i) {
		const std::string &id = got.detections(i).id();
		EXPECT_EQ(id.size(), 128u) << name;
		EXPECT_EQ(id.substr(0, usual.detections(i).id().size()), usual.detections(i).id()) << name;
		EXPECT_EQ(got.detections(i).classification(), usual.detections(i).classification()) << name;
	}
}

void has_long_classifications(const char *name, const RawReply &r, const std::string &)
{
	ASSERT_TRUE(r.status.ok()) << name;
	api::DetectionsResponse got;
	ASSERT_TRUE(got.ParseFromString(r.bytes)) << name;
	ASSERT_GT(got.detections_size(), 0) << name;
	for (const api::Detection &d : got.detections()) {
		// The 300 must match the argument of long_classification in the case table. Ids have to
		// stay under 128 bytes, which shows that this fault leaves them alone.
		EXPECT_EQ(d.classification().size(), 300u) << name;
		EXPECT_LT(d.id().size(), 128u) << name;
	}
}

void has_unknown_fields(const char *name, const RawReply &r, const std::string &normal)
{
	ASSERT_TRUE(r.status.ok()) << name;
	// The response type is told from the normal answer: a status contains the site name that
	// scenario() sets. Changing that name there without changing it here would make a status be
	// parsed as detections.
	const bool is_status = normal.find("test site") != std::string::npos;
	std::unique_ptr<google::protobuf::Message> got, usual;
	if (is_status) {
		got = std::make_unique<api::OnyxSoftwareStatusResponse>();
		usual = std::make_unique<api::OnyxSoftwareStatusResponse>();
	} else {
		got = std::make_unique<api::DetectionsResponse>();
		usual = std::make_unique<api::DetectionsResponse>();
	}
	ASSERT_TRUE(got->ParseFromString(r.bytes) && usual->ParseFromString(normal)) << name;
	EXPECT_GT(got->GetReflection()->GetUnknownFields(*got).field_count(), 0) << name;
	if (!is_status) {
		auto *d = static_cast<api::DetectionsResponse *>(got.get());
		ASSERT_GT(d->detections_size(), 0) << name;
		for (const api::Detection &one : d->detections()) {
			// Looks inside each detection as well, because an unknown field on the outer message
			// would not show that the nested ones carry any.
			EXPECT_GT(one.GetReflection()->GetUnknownFields(one).field_count(), 0)
				<< name << " " << one.id();
		}
	}
	// Discards unknown fields in nested messages too. What remains must serialise exactly like the
	// normal answer, so the fault may add fields but not change known ones.
	got->DiscardUnknownFields();
	EXPECT_EQ(got->SerializeAsString(), usual->SerializeAsString())
		<< name << ": the known fields are as usual";
}

TEST_F(OnyxSim, EachFaultDoesWhatItSays)
{
	const FaultCase cases[] = {
		{"error status", kDetections, Fault::error(14, "maintenance"), 5000ms, is_error_14},
		{"error status on the status method", kStatus, Fault::error(14, "maintenance"), 5000ms,
			is_error_14},
		{"delay", kDetections, Fault::delayed(200ms), 5000ms, is_normal},
		{"no answer", kDetections, Fault::silence(), 300ms, is_deadline},
		{"no answer to the status method", kStatus, Fault::silence(), 300ms, is_deadline},
		{"raw bytes", kDetections, Fault::raw_bytes(std::string("\x0a\x05\x0a\x03raw", 7)), 5000ms,
			is_raw},
		{"malformed", kDetections, Fault::malformed_message(), 5000ms, is_unparsable},
		{"malformed status", kStatus, Fault::malformed_message(), 5000ms, is_unparsable},
		{"truncated", kDetections, Fault::truncated_message(), 5000ms, is_normal_cut_short},
		{"truncated status", kStatus, Fault::truncated_message(), 5000ms, is_normal_cut_short},
		{"ids of 128 bytes", kDetections, Fault::long_id(), 5000ms, has_long_ids},
		{"classifications of 300 bytes", kDetections, Fault::long_classification(300), 5000ms,
			has_long_classifications},
		{"unknown fields", kDetections, Fault::unknown_fields(), 5000ms, has_unknown_fields},
		{"unknown fields in the status", kStatus, Fault::unknown_fields(), 5000ms,
			has_unknown_fields},
	};
	const std::string request = window(0, 100);
	for (const FaultCase &c : cases) {
		const std::string body = c.method == kDetections ? request : "";
		const Method method = c.method == kDetections ? Method::detections : Method::status;
		// Removes whatever an earlier case left behind, so that the call after it gives a true
		// baseline.
		server->clear_faults();
		RawReply normal = raw_call(channel, c.method, body);
		ASSERT_TRUE(normal.status.ok()) << c.name;
		// Taken before the faulty call is sent, so the measured time covers the whole call and
		// cannot come out shorter than the delay.
		const auto started = std::chrono::steady_clock::now();
		server->fault_next(method, c.fault);
		c.check(c.name, raw_call(channel, c.method, body, c.deadline), normal.bytes);
		if (c.fault.kind == Fault::Kind::delay) {
			EXPECT_GE(std::chrono::steady_clock::now() - started, c.fault.delay)
				<< c.name << ": not before the delay";
		}
		// fault_next affects a single call, so the next one must match the baseline again, even
		// after a call that ended at its deadline.
		is_normal(c.name, raw_call(channel, c.method, body), normal.bytes); /* one call only */
	}
}

TEST(OnyxSimFaults, EachFaultHitsTheCallsItNames)
{
	// The calls go out as detections 1, detections 2, status, detections 3, detections 4. For
	// Method::any the status call is therefore number 3, which is why "any counts every call"
	// fails status alone, and "from the fourth on" hits detections 3 and 4.
	const struct {
		const char *name;
		onyx_sim::FaultRule rule;
		std::vector<bool> fails; /* detections calls 1.., a status call after the second */
		bool status_fails;
	} cases[] = {
		{"the second call only", {Method::detections, 2, false, Fault::error(14, "x")},
			{false, true, false, false}, false},
		{"from the second call on", {Method::detections, 2, true, Fault::error(14, "x")},
			{false, true, true, true}, false},
		{"status faults spare detections", {Method::status, 1, true, Fault::error(14, "x")},
			{false, false, false, false}, true},
		{"any counts every call", {Method::any, 3, false, Fault::error(14, "x")},
			{false, false, false, false}, true},
		{"any from the fourth on", {Method::any, 4, true, Fault::error(14, "x")},
			{false, false, true, true}, false},
	};
	for (const auto &c : cases) {
		// Each case needs a new server, because rules are matched against call numbers that have
		// to start from one.
		onyx_sim::ServerOptions options;
		options.cert_file = kPki + "server.pem";
		options.key_file = kPki + "server.key";
		options.ca_file = kPki + "ca.pem";
		options.faults = {c.rule};
		std::string error;
		auto fresh = onyx_sim::Server::start(std::move(options), &error);
		ASSERT_TRUE(fresh) << error;
		auto ch = channel_to(fresh->target(), Credentials::trusted);
		std::vector<bool> fails;
		bool status_fails = false;
		for (size_t i = 0; i < c.fails.size(); ++i) {
			fails.push_back(!raw_call(ch, kDetections, "").status.ok());
			// Index 1 is the second detections call, which places the status call third overall.
			if (i == 1) {
				status_fails = !raw_call(ch, kStatus, "").status.ok();
			}
		}
		EXPECT_EQ(fails, c.fails) << c.name;
		EXPECT_EQ(status_fails, c.status_fails) << c.name;
		// Calls that a fault made fail are counted too: four detections calls, and five in all
		// with the status call.
		EXPECT_EQ(fresh->call_count(Method::detections), c.fails.size()) << c.name;
		EXPECT_EQ(fresh->call_count(Method::any), c.fails.size() + 1) << c.name;
	}
}

TEST_F(OnyxSim, AnswersOtherCallsWhileOneWaits)
{
	server->fault_next(Method::detections, Fault::silence());
	grpc::GenericStub held_stub(channel);
	grpc::ClientContext held;
	set_deadline(&held);
	grpc::Slice slice(window(0, 100));
	grpc::ByteBuffer in(&slice, 1), out;
	std::promise<grpc::Status> done;
	// The held call keeps using held, in, out and done until its callback runs, so they must
	// outlive it; the wait on the future below sees to that.
	held_stub.UnaryCall(&held, kDetections, grpc::StubOptions(), &in, &out,
		[&](grpc::Status s) { done.set_value(s); });
	// The held request must have arrived before the next detections call is sent. Otherwise that
	// call could be the one to take the silence fault.
	EXPECT_TRUE(server->wait_for_requests(1, 5000ms));

	EXPECT_TRUE(raw_call(channel, kDetections, window(0, 100)).status.ok());
	EXPECT_TRUE(raw_call(channel, kStatus, "").status.ok());

	server->stop(); /* ends the held call at once, long before its deadline */
	auto result = done.get_future();
	ASSERT_EQ(result.wait_for(kDeadline + 5s), std::future_status::ready);
	// A call ended by its own deadline would report DEADLINE_EXCEEDED, so UNAVAILABLE shows that
	// stop() ended it.
	EXPECT_EQ(result.get().error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST_F(OnyxSim, RefusesRequestsItCannotParseAndMethodsItLacks)
{
	RawReply bad = raw_call(channel, kDetections, std::string("\x0f\x01", 2));
	EXPECT_EQ(bad.status.error_code(), grpc::StatusCode::INTERNAL);
	RawReply unknown = raw_call(channel, "/api.Onyx/GetSystemStatus", "");
	EXPECT_EQ(unknown.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
	// Refused calls are recorded as well: an unparsable request with parsed false, and an unknown
	// method as Method::any with the path it asked for.
	const std::vector<onyx_sim::Request> got = server->requests();
	ASSERT_EQ(got.size(), 2u);
	EXPECT_FALSE(got[0].parsed);
	EXPECT_EQ(got[1].method, Method::any);
	EXPECT_EQ(got[1].path, "/api.Onyx/GetSystemStatus");
}

TEST(OnyxSimStart, SaysWhyItCannotStart)
{
	const struct {
		const char *name;
		std::string cert, key, ca;
		// A part of the error text that must appear, so the wording around it may change. For the
		// missing file it is the file's name.
		std::string says;
	} cases[] = {
		{"no certificate", "", kPki + "server.key", kPki + "ca.pem", "needs a certificate"},
		{"a missing key file", kPki + "server.pem", kPki + "nothing.key", kPki + "ca.pem",
			"nothing.key"},
		{"a key that does not match", kPki + "server.pem", kPki + "client.key", kPki + "ca.pem",
			"cannot listen"},
	};
	for (const auto &c : cases) {
		onyx_sim::ServerOptions options;
		options.cert_file = c.cert;
		options.key_file = c.key;
		options.ca_file = c.ca;
		std::string error;
		EXPECT_FALSE(onyx_sim::Server::start(std::move(options), &error)) << c.name;
		EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
	}
}

TEST(OnyxSimStart, ServesOnIpv6Loopback)
{
	onyx_sim::ServerOptions options;
	options.address = "::1";
	options.cert_file = kPki + "server.pem";
	options.key_file = kPki + "server.key";
	options.ca_file = kPki + "ca.pem";
	std::string error;
	auto server = onyx_sim::Server::start(std::move(options), &error);
	ASSERT_TRUE(server) << error;
	// The brackets keep the colons of the IPv6 address apart from the one before the port.
	EXPECT_EQ(server->target(), "[::1]:" + std::to_string(server->port()));
	// gRPC's TLS client checks the host it dials against the server certificate, so server.pem has
	// to cover ::1 for this to succeed.
	RawReply r = raw_call(channel_to(server->target(), Credentials::trusted), kStatus, "");
	EXPECT_TRUE(r.status.ok()) << r.status.error_message();
}

/* The program, as the demo runs it. */
class Program {
public:
	// A constructor cannot report failure through a return value, so a failed pipe or spawn leaves
	// pid_ at -1 and callers must check started() first.
	explicit Program(std::vector<std::string> args)
	{
		int out[2];
		// Close-on-exec keeps both pipe ends out of the new program; the dup2 below gives it a
		// copy as descriptor 1, which does not carry the flag.
		if (pipe2(out, O_CLOEXEC) != 0) {
			return;
		}
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_adddup2(&actions, out[1], 1);
		args.insert(args.begin(), TARQ_BUILD_DIR "/tools/onyx-sim/onyx-sim");
		std::vector<char *> argv;
		// The pointers refer to the strings in args, a by-value copy that lives until the
		// constructor ends. They are taken after the insert above, since inserting moves the
		// strings; the list must end with a null pointer.
		for (std::string &a : args) {
			argv.push_back(a.data());
		}
		argv.push_back(nullptr);
		if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
			// posix_spawn returns an error number and may leave the pid unspecified on failure, so
			// it is set back to the value that means no process.
			pid_ = -1;
		}
		posix_spawn_file_actions_destroy(&actions);
		// The parent gives up its write end; if it stayed open, first_line would never see end of
		// file after the program exits.
		close(out[1]);
		stdout_ = out[0];
	}
	~Program()
	{
		// The check is essential: kill with pid -1 signals every process the caller may signal. It
		// also skips a program that wait_exit has already reaped.
		if (pid_ > 0) {
			kill(pid_, SIGKILL);
			// Collects the killed child so that no zombie stays behind; SIGKILL cannot be ignored,
			// so the wait ends.
			waitpid(pid_, nullptr, 0);
		}
		if (stdout_ >= 0) {
			close(stdout_);
		}
	}
	// A copy would kill the same process and close the same descriptor a second time.
	Program(const Program &) = delete;
	Program &operator=(const Program &) = delete;

	/* Its stdout up to the first newline, waiting at most `timeout`. */
	std::string first_line(std::chrono::milliseconds timeout)
	{
		std::string line;
		const auto end = std::chrono::steady_clock::now() + timeout;
		while (line.find('\n') == std::string::npos) {
			// Worked out again on each pass, so output that arrives in small pieces cannot stretch
			// the total wait beyond the timeout.
			auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
				end - std::chrono::steady_clock::now());
			pollfd p{stdout_, POLLIN, 0};
			if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
				break;
			}
			char buf[256];
			ssize_t n = read(stdout_, buf, sizeof buf);
			// Zero means the program closed its stdout, usually by exiting, so no newline can
			// follow.
			if (n <= 0) {
				break;
			}
			line.append(buf, static_cast<size_t>(n));
		}
		// Without a newline find gives npos and substr returns everything read so far, so a
		// timeout yields a partial or empty line. Anything read after the newline is dropped.
		return line.substr(0, line.find('\n'));
	}

	// Call this only between a successful start and wait_exit. With pid_ at -1 the signal would go
	// to every process the caller may signal.
	void signal(int sig) { kill(pid_, sig); }

	/* Its exit status, or -1 if it has not ended within `timeout`. */
	int wait_exit(std::chrono::milliseconds timeout)
	{
		// A pidfd becomes readable when the process ends, so poll can wait for that with a
		// timeout, which waitpid does not offer.
		const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
		if (pidfd < 0) {
			return -1;
		}
		pollfd p{pidfd, POLLIN, 0};
		const bool ended = poll(&p, 1, static_cast<int>(timeout.count())) == 1;
		close(pidfd);
		int status = 0;
		// Once poll has reported the end, waitpid returns without blocking. On a timeout pid_ is
		// kept, so the destructor still kills and reaps the program.
		if (!ended || waitpid(pid_, &status, 0) != pid_) {
			return -1;
		}
		// After reaping, the system may give the number to another process, so it must not be
		// signalled again.
		pid_ = -1;
		// Follows the shell's convention for death by signal: an unhandled SIGTERM (15) gives 143,
		// which cannot be mistaken for a normal exit with 0.
		return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	}

	bool started() const { return pid_ > 0; }

private:
	pid_t pid_ = -1;
	int stdout_ = -1;
};

TEST(OnyxSimProgram, ServesTheDemoScenarioAndStopsOnSignal)
{
	for (int sig : {SIGTERM, SIGINT}) {
		// Port 0 lets the system choose a free port, so the test has to learn it from the
		// program's first line.
		Program p({"--port", "0", "--cert", kPki + "server.pem", "--key", kPki + "server.key", "--ca",
			kPki + "ca.pem", "--scenario", TARQ_SOURCE_DIR "/etc/onyx-demo-scenario.json",
			"--fault", "detections@2=status:14:busy"});
		ASSERT_TRUE(p.started());
		const std::string line = p.first_line(10000ms);
		// atoi gives 0 when the line does not start with a number, including the empty line left
		// by a timeout, and the assertion below then shows what was printed.
		const int port = std::atoi(line.c_str());
		ASSERT_GT(port, 0) << "first line: \"" << line << "\"";

		auto ch = channel_to("127.0.0.1:" + std::to_string(port), Credentials::trusted);
		RawReply status = raw_call(ch, kStatus, "");
		ASSERT_TRUE(status.status.ok()) << status.status.error_message();
		api::OnyxSoftwareStatusResponse s;
		ASSERT_TRUE(s.ParseFromString(status.bytes));
		// This name comes from the demo scenario file, so changing it there breaks this test.
		EXPECT_EQ(s.sitename(), "demo-fibre-north");
		EXPECT_TRUE(raw_call(ch, kDetections, "").status.ok());
		// The option names the second detections call. The status call above does not count
		// towards it, so the first detections call succeeds and this one fails.
		EXPECT_EQ(raw_call(ch, kDetections, "").status.error_message(), "busy")
			<< "the --fault option";

		p.signal(sig);
		// Zero requires the program to handle the signal and exit by itself; dying from it would
		// give 143 for SIGTERM or 130 for SIGINT.
		EXPECT_EQ(p.wait_exit(10000ms), 0) << strsignal(sig);
	}
}

TEST(OnyxSimProgram, BadFlagsAreRefusedWithTheirReason)
{
	// Bad or missing flags exit with 2, while valid flags naming a scenario that cannot be loaded
	// exit with 1. The cases with --plaintext need no certificates; without it they could exit
	// with 2 for that reason and never reach the flag under test.
	const struct {
		const char *name;
		std::vector<std::string> args;
		int exit_code;
	} cases[] = {
		{"help", {"--help"}, 0},
		{"no certificates", {"--port", "0"}, 2},
		{"a port out of range", {"--plaintext", "--port", "70000"}, 2},
		{"an unknown fault", {"--plaintext", "--fault", "detections@1=flood"}, 2},
		{"call 0", {"--plaintext", "--fault", "detections@0=hang"}, 2},
		{"an unknown flag", {"--plaintext", "--colour"}, 2},
		{"a scenario that is not there", {"--plaintext", "--scenario", "/nonexistent.json"}, 1},
	};
	for (const auto &c : cases) {
		Program p(c.args);
		ASSERT_TRUE(p.started()) << c.name;
		// A program that wrongly starts serving does not end in time and gives -1, which matches
		// none of the expected codes.
		EXPECT_EQ(p.wait_exit(10000ms), c.exit_code) << c.name;
	}
}

} // namespace
