/*
 * The gRPC client against a small grpc++ server on loopback with mutual TLS
 * (the test PKI).
 *
 * The server's methods: "/test.Echo/Echo" answers "echo:" and the request,
 * "/test.Echo/Hold" answers only when the test releases it (or the call is
 * cancelled), anything else is UNIMPLEMENTED. Every test also checks that no
 * log line carries key material.
 *
 * Labelled notsan: libgrpc, libabsl and libssl are not built with
 * ThreadSanitizer, so it cannot see their synchronisation and reports every
 * hand-over between grpc's threads (hundreds per run, none between two
 * accesses of our own code).
 */
#include "host/grpc/grpc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "host/core/config.h"
#include "host/core/logger.h"
#include "host/core/obj2.h"
#include "host/grpc/grpc_queue.h"
#include "tests/support/grpc_calls.h"
#include "tests/support/pki.h"

namespace {

using namespace std::chrono_literals;
using tarq_test::Answer;
using tarq_test::call;
using tarq_test::Client;
using tarq_test::pki;
using tarq_test::Promise;
using tarq_test::slurp;
using tarq_test::wait;

/* ---- the test server ---- */

class TestServer {
public:
	struct Options {
		std::string certificate = "server"; /* <name>.pem and <name>.key of the PKI */
		bool require_client_certificate = true;
		std::string address = "127.0.0.1:0";
	};

	explicit TestServer(const Options &o)
	{
		::grpc::SslServerCredentialsOptions ssl(o.require_client_certificate
				? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
				: GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
		ssl.pem_root_certs = slurp(pki("ca.pem"));
		ssl.pem_key_cert_pairs.push_back(
			{slurp(pki(o.certificate + ".key")), slurp(pki(o.certificate + ".pem"))});
		::grpc::ServerBuilder builder;
		builder.AddListeningPort(o.address, ::grpc::SslServerCredentials(ssl), &port_);
		builder.RegisterCallbackGenericService(&service_);
		server_ = builder.BuildAndStart();
	}

	~TestServer()
	{
		if (server_) {
			server_->Shutdown(std::chrono::system_clock::now() + 5s);
			server_->Wait();
		}
	}

	bool running() const { return server_ && port_ > 0; }
	uint16_t port() const { return static_cast<uint16_t>(port_); }

	/* Waits until n calls of Hold are held. */
	bool wait_held(size_t n)
	{
		std::unique_lock lock(mutex_);
		return changed_.wait_for(lock, 10s, [&] { return held_.size() >= n; });
	}

	/* Answers every held call with data. */
	void release_held(const std::string &data);

	/* Waits until no call is held: each was answered or cancelled. */
	bool wait_none_held()
	{
		std::unique_lock lock(mutex_);
		return changed_.wait_for(lock, 10s, [&] { return held_.empty(); });
	}

	/* The time each call had left when it arrived, in seconds (a huge value: no deadline). */
	std::vector<double> time_left()
	{
		std::lock_guard lock(mutex_);
		return time_left_;
	}

	/* Waits until the server saw n held calls cancelled. */
	bool wait_cancelled(size_t n)
	{
		std::unique_lock lock(mutex_);
		return changed_.wait_for(lock, 10s, [&] { return cancelled_ >= n; });
	}

private:
	class Reactor;

	class Service : public ::grpc::CallbackGenericService {
	public:
		explicit Service(TestServer *s) : server_(s) {}
		::grpc::ServerGenericBidiReactor *CreateReactor(
			::grpc::GenericCallbackServerContext *ctx) override;

	private:
		TestServer *server_;
	};

	std::mutex mutex_;
	std::condition_variable changed_;
	std::set<Reactor *> held_;
	size_t cancelled_ = 0;
	std::vector<double> time_left_;
	Service service_{this};
	int port_ = 0;
	std::unique_ptr<::grpc::Server> server_;
};

class TestServer::Reactor : public ::grpc::ServerGenericBidiReactor {
public:
	Reactor(TestServer *server, std::string method) : server_(server), method_(std::move(method))
	{
		StartRead(&in_);
	}

	void OnReadDone(bool ok) override
	{
		if (!ok) {
			Finish(::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "no request"));
			return;
		}
		std::vector<::grpc::Slice> slices;
		in_.Dump(&slices);
		std::string request;
		for (const auto &s : slices) {
			request.append(reinterpret_cast<const char *>(s.begin()), s.size());
		}
		if (method_ == "/test.Echo/Echo") {
			reply("echo:" + request);
		} else if (method_ == "/test.Echo/Large") {
			/* As many bytes as the request asks, each its offset's low byte. */
			std::string data(std::stoul(request), '\0');
			for (size_t i = 0; i < data.size(); i++) {
				data[i] = static_cast<char>(i & 0xff);
			}
			reply(data);
		} else if (method_ == "/test.Echo/Hold") {
			std::lock_guard lock(server_->mutex_);
			if (cancelled_) {
				/* Cancelled before it was held: nobody else will finish it. */
				Finish(::grpc::Status::CANCELLED);
				return;
			}
			server_->held_.insert(this);
			server_->changed_.notify_all();
		} else {
			Finish(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED,
				"unknown method " + method_));
		}
	}

	void reply(const std::string &data)
	{
		::grpc::Slice slice(data);
		out_ = ::grpc::ByteBuffer(&slice, 1);
		StartWriteAndFinish(&out_, ::grpc::WriteOptions(), ::grpc::Status::OK);
	}

	void OnCancel() override
	{
		std::lock_guard lock(server_->mutex_);
		cancelled_ = true;
		if (server_->held_.erase(this) != 0u) {
			++server_->cancelled_;
			server_->changed_.notify_all();
			Finish(::grpc::Status::CANCELLED);
		}
	}

	void OnWriteDone(bool) override {}
	void OnDone() override { delete this; }

private:
	TestServer *server_;
	std::string method_;
	bool cancelled_ = false; /* under the server's mutex */
	::grpc::ByteBuffer in_;
	::grpc::ByteBuffer out_;
};

::grpc::ServerGenericBidiReactor *TestServer::Service::CreateReactor(
	::grpc::GenericCallbackServerContext *ctx)
{
	{
		std::lock_guard lock(server_->mutex_);
		server_->time_left_.push_back(
			std::chrono::duration<double>(ctx->deadline() - std::chrono::system_clock::now())
				.count());
	}
	return new Reactor(server_, ctx->method());
}

void TestServer::release_held(const std::string &data)
{
	std::lock_guard lock(mutex_);
	for (Reactor *r : held_) {
		r->reply(data);
	}
	held_.clear();
}

/* ---- client side helpers ---- */

/* A client of the test PKI: our CA (configured), and the named client certificate. */
class GrpcTest : public testing::Test {
protected:
	void SetUp() override { tarq::config::set_grpc_ca_file(pki("ca.pem")); }

	void TearDown() override
	{
		tarq::config::set_grpc_ca_file("");
		tarq::config::set_grpc_target_name_override("");
		/* Key material never reaches a log line: look for the body of every key. */
		for (const char *name : {"client.key", "other-client.key"}) {
			std::istringstream key(slurp(pki(name)));
			std::string line;
			while (std::getline(key, line)) {
				if (line.empty() || line.starts_with("-----")) {
					continue;
				}
				EXPECT_FALSE(log_.contains(line)) << name << " leaked into the log";
			}
			EXPECT_FALSE(log_.contains("PRIVATE KEY"));
		}
	}

	tarq_grpc_client *client(uint16_t port, const char *certificate = "client",
		const char *host = "127.0.0.1")
	{
		clients_.push_back(std::make_unique<Client>(tarq_grpc_client_create(host, port)));
		tarq_grpc_client *c = clients_.back()->handle;
		if (c != nullptr && certificate != nullptr) {
			std::string pem = slurp(pki(std::string(certificate) + ".pem"));
			std::string key = slurp(pki(std::string(certificate) + ".key"));
			EXPECT_EQ(tarq_grpc_client_set_certificate_key(c, pem.c_str(), key.c_str()), 0);
		}
		return c;
	}

	tarq::log::Capture log_;
	/* Destroyed first (last declared): every client ends before its test's checks. */
	std::vector<std::unique_ptr<Client>> clients_;
};

TEST_F(GrpcTest, CallResolvesWithTheServersBytes)
{
	TestServer server({});
	ASSERT_TRUE(server.running());
	auto *c = client(server.port());
	ASSERT_NE(c, nullptr);

	std::string request("req\0uest", 8);
	tarq_grpc_request req{request.data(), request.size()};
	Promise p(tarq_grpc_client_call(c, "test.Echo/Echo", &req, 5, 5));
	ASSERT_TRUE(p);
	request.assign(request.size(), 'x'); /* the caller reuses its buffer at once */

	Answer a = wait(p.get(), 10s);
	ASSERT_EQ(a.rc, 0);
	EXPECT_EQ(a.code, 0) << a.text;
	EXPECT_EQ(a.text, "");
	EXPECT_EQ(a.data, std::string("echo:req\0uest", 13));

	/* An empty request is a request too. */
	Promise empty = call(c, "test.Echo/Echo", "");
	a = wait(empty.get(), 10s);
	EXPECT_EQ(a.code, 0) << a.text;
	EXPECT_EQ(a.data, "echo:");
}

TEST_F(GrpcTest, AnAnswerOfManyWindowsArrivesWhole)
{
	TestServer server({});
	ASSERT_TRUE(server.running());
	auto *c = client(server.port());
	/* Larger than the client's flow-control window and the server's default message limit. */
	const size_t size = 9 * 1024 * 1024 + 7;
	Promise p = call(c, "test.Echo/Large", std::to_string(size));
	Answer a = wait(p.get(), 30s);
	ASSERT_EQ(a.code, 0) << a.text;
	ASSERT_EQ(a.data.size(), size);
	for (size_t i = 0; i < size; i += 4093) {
		ASSERT_EQ(static_cast<unsigned char>(a.data[i]), i & 0xff) << "at " << i;
	}
	EXPECT_EQ(static_cast<unsigned char>(a.data.back()), (size - 1) & 0xff);
}

TEST_F(GrpcTest, CredentialsFromFilesAreReadWhenTheChannelIsMade)
{
	TestServer server({});
	ASSERT_TRUE(server.running());
	auto *c = client(server.port(), nullptr);
	ASSERT_EQ(tarq_grpc_client_set_certificate_key_files(c, pki("client.pem").c_str(),
			  pki("client.key").c_str()),
		0);
	Promise p = call(c, "test.Echo/Echo", "f");
	Answer a = wait(p.get(), 10s);
	EXPECT_EQ(a.code, 0) << a.text;
	EXPECT_EQ(a.data, "echo:f");
}

TEST_F(GrpcTest, VerboseLogsMethodSizesStatusAndDuration)
{
	TestServer server({});
	ASSERT_TRUE(server.running());
	auto *c = client(server.port());
	Promise quiet = call(c, "test.Echo/Echo", "abc");
	ASSERT_EQ(wait(quiet.get(), 10s).code, 0);
	EXPECT_FALSE(log_.contains("/test.Echo/Echo"));

	ASSERT_EQ(tarq_grpc_client_set_verbose(c, 1), 0);
	Promise loud = call(c, "test.Echo/Echo", "abc");
	ASSERT_EQ(wait(loud.get(), 10s).code, 0);
	Promise unknown = call(c, "test.Echo/Nope", "");
	ASSERT_EQ(wait(unknown.get(), 10s).code, 12);

	std::vector<std::string> verbose;
	for (const auto &line : log_.lines()) {
		if (line.level == -1) {
			verbose.push_back(line.message);
		}
	}
	ASSERT_EQ(verbose.size(), 2u);
	EXPECT_NE(verbose[0].find("/test.Echo/Echo"), std::string::npos) << verbose[0];
	EXPECT_NE(verbose[0].find("request 3 bytes, response 8 bytes, status 0 (OK)"), std::string::npos)
		<< verbose[0];
	EXPECT_NE(verbose[0].find(" ms"), std::string::npos) << verbose[0];
	EXPECT_NE(verbose[1].find("status 12 (UNIMPLEMENTED"), std::string::npos) << verbose[1];
}

TEST_F(GrpcTest, TimedOutWaitIsRepeatedUntilTheResponseComes)
{
	TestServer server({});
	ASSERT_TRUE(server.running());
	auto *c = client(server.port());
	Promise p = call(c, "test.Echo/Hold", "");
	ASSERT_TRUE(server.wait_held(1));

	timeval ten_ms{0, 10000};
	int marker = 0;
	void *value = &marker;
	errno = 0;
	EXPECT_EQ(tarq_promise_get(p.get(), &value, &ten_ms), -1);
	EXPECT_EQ(errno, ETIMEDOUT);
	EXPECT_EQ(value, &marker);

	server.release_held("late");
	Answer a = wait(p.get(), 10s);
	ASSERT_EQ(a.rc, 0);
	EXPECT_EQ(a.code, 0) << a.text;
	EXPECT_EQ(a.data, "late");
}

TEST_F(GrpcTest, UnknownMethodGivesItsCodeAndText)
{
	TestServer server({});
	ASSERT_TRUE(server.running());
	auto *c = client(server.port());
	Promise p = call(c, "test.Echo/Nope", "x");
	Answer a = wait(p.get(), 10s);
	ASSERT_EQ(a.rc, 0);
	EXPECT_EQ(a.code, 12); /* UNIMPLEMENTED */
	EXPECT_EQ(a.text, "unknown method /test.Echo/Nope");
	EXPECT_EQ(a.data, "");
}

TEST_F(GrpcTest, TlsChecksBothSides)
{
	static const struct {
		const char *name;
		const char *server_certificate;
		bool require_client_certificate;
		const char *client_certificate; /* nullptr: none */
		const char *target_name_override;
		bool ok;
	} cases[] = {
		{"trusted server and client", "server", true, "client", "", true},
		{"server signed by another CA", "other-server", false, "client", "", false},
		{"no client certificate where one is required", "server", true, nullptr, "", false},
		{"client signed by another CA", "server", true, "other-client", "", false},
		{"no client certificate where none is asked for", "server", false, nullptr, "", true},
		{"target name override that the certificate names", "server", true, "client", "localhost",
			true},
		{"target name override that it does not name", "server", true, "client", "wrong.example",
			false},
	};
	for (const auto &t : cases) {
		tarq::config::set_grpc_target_name_override(t.target_name_override);
		TestServer server({t.server_certificate, t.require_client_certificate});
		ASSERT_TRUE(server.running()) << t.name;
		Client c(tarq_grpc_client_create("127.0.0.1", server.port()));
		if (t.client_certificate != nullptr) {
			std::string pem = slurp(pki(std::string(t.client_certificate) + ".pem"));
			std::string key = slurp(pki(std::string(t.client_certificate) + ".key"));
			tarq_grpc_client_set_certificate_key(c.handle, pem.c_str(), key.c_str());
		}
		/* No connect wait: a refused handshake ends the call at once. */
		Promise p = call(c.handle, "test.Echo/Echo", "t", 5, 0);
		ASSERT_TRUE(p) << t.name;
		Answer a = wait(p.get(), 10s);
		ASSERT_EQ(a.rc, 0) << t.name;
		if (t.ok) {
			EXPECT_EQ(a.code, 0) << t.name << ": " << a.text;
			EXPECT_EQ(a.data, "echo:t") << t.name;
		} else {
			EXPECT_NE(a.code, 0) << t.name;
			EXPECT_EQ(a.data, "") << t.name;
		}
	}
}

TEST_F(GrpcTest, UnreadableFilesAreNamedAndTheCallIsNotStarted)
{
	TestServer server({});
	ASSERT_TRUE(server.running());
	const std::string missing = TARQ_BUILD_DIR "/test-pki/no-such-file.pem";
	static const struct {
		const char *name;
		bool missing_ca;
		bool missing_certificate;
		bool missing_key;
	} cases[] = {
		{"CA file", true, false, false},
		{"certificate file", false, true, false},
		{"private key file", false, false, true},
	};
	for (const auto &t : cases) {
		tarq::config::set_grpc_ca_file(t.missing_ca ? missing : pki("ca.pem"));
		Client c(tarq_grpc_client_create("127.0.0.1", server.port()));
		tarq_grpc_client_set_certificate_key_files(c.handle,
			(t.missing_certificate ? missing : pki("client.pem")).c_str(),
			(t.missing_key ? missing : pki("client.key")).c_str());
		size_t before = log_.count(missing);
		Promise p = call(c.handle, "test.Echo/Echo", "x");
		EXPECT_FALSE(p) << t.name;
		EXPECT_EQ(log_.count(missing), before + 1) << t.name;
	}
}

/* A port on loopback that refuses connections: bound, never listening. */
class RefusingPort {
public:
	RefusingPort()
	{
		fd_ = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in a{};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t size = sizeof a;
		if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), size) == 0 &&
			getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &size) == 0) {
			port_ = ntohs(a.sin_port);
		}
	}
	~RefusingPort()
	{
		if (fd_ >= 0) {
			close(fd_);
		}
	}
	RefusingPort(const RefusingPort &) = delete;
	RefusingPort &operator=(const RefusingPort &) = delete;
	uint16_t port() const { return port_; }

private:
	int fd_ = -1;
	uint16_t port_ = 0;
};

TEST_F(GrpcTest, NoServerGivesAnErrorWithinTheWaitsAsked)
{
	RefusingPort nobody;
	ASSERT_NE(nobody.port(), 0);
	static const struct {
		const char *name;
		const char *host;
		int port; /* -1: the refusing port */
		int deadline_s;
		int connect_timeout_s;
		int answered_within_s; /* what the arguments promise, with room for a slow machine */
	} cases[] = {
		{"no connect wait", "127.0.0.1", -1, 5, 0, 5},
		{"connect wait as long as the deadline", "127.0.0.1", -1, 2, 2, 4},
		{"connect wait shorter than the deadline", "127.0.0.1", -1, 60, 1, 10},
		{"port 0", "127.0.0.1", 0, 5, 0, 5},
		{"empty host", "", 8181, 5, 0, 5},
	};
	for (const auto &t : cases) {
		auto *c =
			client(t.port < 0 ? nobody.port() : static_cast<uint16_t>(t.port), "client", t.host);
		ASSERT_NE(c, nullptr) << t.name;
		Promise p = call(c, "test.Echo/Echo", "x", t.deadline_s, t.connect_timeout_s);
		ASSERT_TRUE(p) << t.name;
		Answer a = wait(p.get(), std::chrono::seconds(t.answered_within_s));
		ASSERT_EQ(a.rc, 0) << t.name << ": no answer in time";
		EXPECT_TRUE(a.code == 14 || a.code == 4) << t.name << ": " << a.code << " " << a.text;
		EXPECT_NE(a.text, "") << t.name;
	}
}

TEST_F(GrpcTest, DestroyCancelsACallInFlight)
{
	TestServer server({});
	ASSERT_TRUE(server.running());
	tarq_grpc_client *c = tarq_grpc_client_create("127.0.0.1", server.port());
	std::string pem = slurp(pki("client.pem")), key = slurp(pki("client.key"));
	tarq_grpc_client_set_certificate_key(c, pem.c_str(), key.c_str());
	Promise p = call(c, "test.Echo/Hold", "");
	ASSERT_TRUE(server.wait_held(1));

	tarq_grpc_client_destroy(&c);
	EXPECT_EQ(c, nullptr);
	/* destroy returned only after the completion ran: the answer is there now. */
	Answer a = wait(p.get(), 0s);
	ASSERT_EQ(a.rc, 0);
	EXPECT_EQ(a.code, 1); /* CANCELLED */
	EXPECT_NE(a.text, "");
	EXPECT_TRUE(server.wait_cancelled(1));
	tarq_grpc_client_destroy(&c); /* NULL handle accepted */
	tarq_grpc_client_destroy(nullptr);
}

TEST_F(GrpcTest, ReleasingThePromiseCancelsItsCall)
{
	TestServer server({});
	ASSERT_TRUE(server.running());
	auto *c = client(server.port());
	Promise p = call(c, "test.Echo/Hold", "");
	ASSERT_TRUE(server.wait_held(1));
	p.reset();
	EXPECT_TRUE(server.wait_cancelled(1)) << "the server still holds the call";
	/* Nothing of the call is left (the test main checks), and the client goes on. */
	Promise next = call(c, "test.Echo/Echo", "y");
	EXPECT_EQ(wait(next.get(), 10s).data, "echo:y");
}

/* The call's deadline outlasts every caller's wait (10 s of polling, 15 s of probing). */
TEST_F(GrpcTest, DeadlineIsLongerThanAnyCallersWait)
{
	static const struct {
		const char *name;
		int deadline_s;
		double at_least_s; /* what the server sees left, with room for a slow machine */
		double at_most_s;
	} cases[] = {
		{"the callers' 5", 5, 50, 62},
		{"longer than the least", 120, 110, 122},
		{"none", 0, 1e6, 1e300},
	};
	TestServer server({});
	ASSERT_TRUE(server.running());
	auto *c = client(server.port());
	for (const auto &t : cases) {
		Promise p = call(c, "test.Echo/Echo", t.name, t.deadline_s, 5);
		ASSERT_EQ(wait(p.get(), 10s).code, 0) << t.name;
	}
	auto left = server.time_left();
	ASSERT_EQ(left.size(), std::size(cases));
	for (size_t i = 0; i < left.size(); i++) {
		EXPECT_GE(left[i], cases[i].at_least_s) << cases[i].name;
		EXPECT_LE(left[i], cases[i].at_most_s) << cases[i].name;
	}
}

/*
 * A connection that cannot be made says why, with a connect wait and
 * without: grpc's reason in words, and grpc's own log lines in the host's
 * log at their level.
 */
TEST_F(GrpcTest, ConnectFailureNamesItsCause)
{
	RefusingPort nobody;
	ASSERT_NE(nobody.port(), 0);
	static const struct {
		const char *name;
		const char *server_certificate; /* nullptr: no server */
		const char *client_certificate;
		const char *cause;
		const char *grpc_line; /* a line grpc itself logs at error level, or nullptr */
	} cases[] = {
		{"server certificate of another CA", "other-server", "client",
			"the server's certificate failed verification", "certificate verify failed"},
		{"nobody listening", nullptr, "client", "the server could not be reached", nullptr},
		{"client certificate of another CA", "server", "other-client",
			"it refused the client certificate", nullptr},
	};
	for (int connect_timeout_s : {0, 1}) {
		for (const auto &t : cases) {
			std::string name =
				std::string(t.name) + ", connect wait " + std::to_string(connect_timeout_s);
			std::unique_ptr<TestServer> server;
			if (t.server_certificate != nullptr) {
				server = std::make_unique<TestServer>(
					TestServer::Options{t.server_certificate, true});
				ASSERT_TRUE(server->running()) << name;
			}
			log_.clear();
			Client c(tarq_grpc_client_create("127.0.0.1",
				server ? server->port() : nobody.port()));
			std::string pem = slurp(pki(std::string(t.client_certificate) + ".pem"));
			std::string key = slurp(pki(std::string(t.client_certificate) + ".key"));
			tarq_grpc_client_set_certificate_key(c.handle, pem.c_str(), key.c_str());
			Promise p = call(c.handle, "test.Echo/Echo", "x", 5, connect_timeout_s);
			Answer a = wait(p.get(), 10s);
			ASSERT_EQ(a.rc, 0) << name;
			EXPECT_EQ(a.code, 14) << name << ": " << a.text;
			EXPECT_NE(a.text.find(t.cause), std::string::npos) << name << ": " << a.text;
			for (const auto &other : cases) {
				if (&other != &t) {
					EXPECT_EQ(a.text.find(other.cause), std::string::npos)
						<< name << ": " << a.text;
				}
			}
			if (t.grpc_line != nullptr) {
				auto lines = log_.lines();
				EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
					[&](const tarq::log::Line &l) {
						return l.level == TARQ_LOG_ERROR && l.function == "grpc" &&
							l.message.find(t.grpc_line) != std::string::npos;
					}))
					<< name << ": grpc's own line is not in the host's log";
			}
		}
	}
}

/* The number of this process's threads with this name. */
size_t threads_named(const std::string &name)
{
	size_t n = 0;
	for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
		std::ifstream comm(task.path() / "comm");
		std::string line;
		if (std::getline(comm, line) && line == name) {
			n++;
		}
	}
	return n;
}

/*
 * Clients made, called and destroyed while their calls are in flight, some
 * held by the server, some still connecting, some promises released first:
 * when destroy returns, every promise is resolved and no call or channel of
 * the client is left; the server is left holding nothing, the process goes
 * on making calls, and the queue's thread ends with the last client.
 */
TEST_F(GrpcTest, ClientsDestroyedWithCallsInFlight)
{
	std::string pem = slurp(pki("client.pem")), key = slurp(pki("client.key"));
	{
		TestServer server({});
		ASSERT_TRUE(server.running());
		for (int i = 0; i < 40; i++) {
			tarq_grpc_client *c = tarq_grpc_client_create("127.0.0.1", server.port());
			ASSERT_NE(c, nullptr);
			tarq_grpc_client_set_certificate_key(c, pem.c_str(), key.c_str());
			Promise held = call(c, "test.Echo/Hold", "");
			Promise released = call(c, "test.Echo/Hold", "");
			Promise echo = call(c, "test.Echo/Echo", "e");
			ASSERT_TRUE(held && released && echo) << i;
			if (i % 2 == 0) {
				ASSERT_TRUE(server.wait_held(1))
					<< i; /* else destroy may find them connecting */
			}
			if (i % 3 == 0) {
				released.reset();
			}
			tarq_grpc_client_destroy(&c);
			EXPECT_EQ(tarq::grpc::live_grpc_objects(), 0u)
				<< i << ": a call or channel outlived its client";
			for (tarq_promise *p : {held.get(), released.get(), echo.get()}) {
				if (p == nullptr) {
					continue;
				}
				Answer a = wait(p, 0s);
				ASSERT_EQ(a.rc, 0) << i << ": a promise unresolved after destroy";
				EXPECT_TRUE(a.code == 0 || a.code == 1)
					<< i << ": " << a.code << " " << a.text;
			}
			EXPECT_EQ(wait(held.get(), 0s).code, 1) << i;
		}
		EXPECT_TRUE(server.wait_none_held());

		Client after(tarq_grpc_client_create("127.0.0.1", server.port()));
		tarq_grpc_client_set_certificate_key(after.handle, pem.c_str(), key.c_str());
		Promise p = call(after.handle, "test.Echo/Echo", "on");
		EXPECT_EQ(wait(p.get(), 10s).data, "echo:on");
		EXPECT_EQ(threads_named(tarq::grpc::kQueueThreadName), 1u)
			<< "one queue thread for every client";
	}
	EXPECT_EQ(threads_named(tarq::grpc::kQueueThreadName), 0u)
		<< "the queue's thread outlived the last client";
}

TEST_F(GrpcTest, AnIpv6LiteralReachesTheServerWithOrWithoutBrackets)
{
	TestServer server({.address = "[::1]:0"});
	if (!server.running()) {
		GTEST_SKIP() << "no IPv6 loopback here";
	}
	for (const char *host : {"::1", "[::1]"}) {
		auto *c = client(server.port(), "client", host);
		ASSERT_NE(c, nullptr) << host;
		EXPECT_EQ(tarq::grpc::target(c), "[::1]:" + std::to_string(server.port())) << host;
		Promise p = call(c, "test.Echo/Echo", "6");
		Answer a = wait(p.get(), 10s);
		EXPECT_EQ(a.code, 0) << host << ": " << a.text;
		EXPECT_EQ(a.data, "echo:6") << host;
	}
}

} // namespace
