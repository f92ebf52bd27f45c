/*
 * The CREDENTIALS attribute end to end: a device made by init from the test
 * PKI's client certificate and key, in each way the attribute may write its
 * line breaks, calls an onyx-sim server on 127.0.0.1 that requires a client
 * certificate. Only real line breaks make PEM texts that TLS accepts, so a
 * call that succeeds shows what init handed to the client; a certificate or
 * a key alone presents no client certificate, and the server refuses.
 *
 * The calls resolve on grpc's threads; the test waits on each promise with a
 * bound.
 */
#include <memory>
#include <string>
#include <sys/time.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host/core/config.h"
#include "host/core/logger.h"
#include "onyx_sim.h"
#include "tarq/config.h"
#include "tarq/grpc.h"
#include "tarq/obj2.h"
#include "tarq/promise.h"
#include "tests/support/pki.h"

#include "sintela.h"

namespace {

using tarq_test::pki;
using tarq_test::slurp;

/* text with each line break written as escape, for a JSON string */
std::string escaped(std::string text, const std::string &escape)
{
	for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += escape.size())
		text.replace(at, 1, escape);
	return text;
}

struct CategoryDestroy {
	void operator()(tarq_category *category) const { tarq_category_destroy(category); }
};

class Credentials : public ::testing::Test {
protected:
	void SetUp() override
	{
		onyx_sim::ServerOptions options;
		options.cert_file = pki("server.pem");
		options.key_file = pki("server.key");
		options.ca_file = pki("ca.pem");
		std::string error;
		server_ = onyx_sim::Server::start(std::move(options), &error);
		ASSERT_TRUE(server_) << error;
		tarq::config::set_grpc_ca_file(pki("ca.pem"));
		certificate_ = slurp(pki("client.pem"));
		private_key_ = slurp(pki("client.key"));
		ASSERT_NE(certificate_.find("\n"), std::string::npos);
		ASSERT_NE(private_key_.find("\n"), std::string::npos);
	}
	void TearDown() override
	{
		tarq::config::set_grpc_ca_file("");
		server_.reset();
	}

	/* The status code of one call through the client of a device made from creds. */
	int call_with(const std::string &creds, const std::string &name, int deadline_s)
	{
		std::unique_ptr<tarq_category, CategoryDestroy> cfg(tarq_category_new("", "", -1));
		tarq_variable_append(cfg.get(), tarq_variable_new("DEVIP", "127.0.0.1", ""));
		tarq_variable_append(cfg.get(),
			tarq_variable_new("HTTP_PORT", std::to_string(server_->port()).c_str(), ""));
		tarq_variable_append(cfg.get(), tarq_variable_new("CREDENTIALS", creds.c_str(), ""));
		void *impl = nullptr;
		if (sintela_sensor_init(cfg.get(), "1f", &impl) != 0) {
			ADD_FAILURE() << name << ": init failed";
			return -1;
		}
		auto *sensor = static_cast<sintela_sensor *>(impl);
		const tarq_grpc_request request{nullptr, 0}; /* an empty status request */
		tarq_promise *promise = tarq_grpc_client_call(sensor->client,
			"api.Onyx/GetOnyxSoftwareStatus", &request, deadline_s, deadline_s);
		int code = -1;
		if (!promise) {
			ADD_FAILURE() << name << ": the call did not start";
		} else {
			void *value = nullptr;
			const timeval bound{10, 0};
			if (tarq_promise_get(promise, &value, &bound) != 0 || !value)
				ADD_FAILURE() << name << ": no answer within the bound";
			else
				code = static_cast<tarq_grpc_response *>(value)->result.code;
			ao2_ref(promise, -1);
		}
		sintela_sensor_destroy(impl);
		return code;
	}

	/* A body line of the key, which no log line may show. */
	std::string key_line() const
	{
		const size_t begin = private_key_.find('\n') + 1;
		return private_key_.substr(begin, private_key_.find('\n', begin) - begin);
	}

	std::unique_ptr<onyx_sim::Server> server_;
	std::string certificate_;
	std::string private_key_;
};

TEST_F(Credentials, LineBreaksReachTheClientAsRealLineBreaks)
{
	tarq::log::Capture log;
	const std::string twice = "\\\\n"; /* backslash, backslash, n */
	const std::string once = "\\n";
	const struct {
		const char *name;
		std::string creds;
		bool accepted;
	} cases[] = {
		{"escaped twice",
			R"({"certificate":")" + escaped(certificate_, twice) + R"(","privatekey":")" +
				escaped(private_key_, twice) + R"("})",
			true},
		{"escaped once",
			R"({"certificate":")" + escaped(certificate_, once) + R"(","privatekey":")" +
				escaped(private_key_, once) + R"("})",
			true},
		{"certificate only", R"({"certificate":")" + escaped(certificate_, twice) + R"("})", false},
		{"private key only", R"({"privatekey":")" + escaped(private_key_, twice) + R"("})", false},
	};
	for (const auto &c : cases) {
		/* a refusal only needs to come within a short deadline */
		const int code = call_with(c.creds, c.name, c.accepted ? 10 : 1);
		if (c.accepted)
			EXPECT_EQ(code, 0) << c.name;
		else
			EXPECT_GT(code, 0) << c.name << ": the server took a client without a certificate";
	}
	EXPECT_EQ(log.count(key_line()), 0u) << "the private key reached the log";
}

} // namespace
