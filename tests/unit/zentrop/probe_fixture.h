/*
 * What the probe's tests share: an onyx-sim server on 127.0.0.1 that asks for
 * a client certificate from the test PKI's CA (and whose own certificate the
 * host's client checks against that CA), probe parameters made into a
 * category, the client's PEM texts as a "credentials" value, and a console
 * connection that the handler prints to.
 *
 * Threads: the server answers on grpc's threads; everything else runs on the
 * test's.
 */
#ifndef ZENTROP_TEST_PROBE_FIXTURE_H
#define ZENTROP_TEST_PROBE_FIXTURE_H

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host/core/config.h"
#include "host/core/logger.h"
#include "onyx_sim.h"
#include "tarq/config.h"
#include "tests/support/pki.h"

namespace zentrop_test {

using tarq_test::pki;
using tarq_test::slurp;

struct CategoryDestroy {
	void operator()(tarq_category *category) const { tarq_category_destroy(category); }
};
using Category = std::unique_ptr<tarq_category, CategoryDestroy>;
using Params = std::vector<std::pair<std::string, std::string>>;

inline Category make_category(const Params &params)
{
	Category cfg(tarq_category_new("", "", -1));
	for (const auto &[name, value] : params)
		tarq_variable_append(cfg.get(), tarq_variable_new(name.c_str(), value.c_str(), ""));
	return cfg;
}

/* A "credentials" value: the PEM files' texts with each line break written as backslash, backslash, n. */
inline std::string credentials(const std::string &certificate_file, const std::string &key_file)
{
	auto escaped = [](std::string text) {
		for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 3)
			text.replace(at, 1, "\\\\n");
		return text;
	};
	std::string json = "{";
	if (!certificate_file.empty())
		json += R"("certificate":")" + escaped(slurp(certificate_file)) + "\"";
	if (!key_file.empty())
		json += std::string(certificate_file.empty() ? "" : ",") + R"("privatekey":")" +
			escaped(slurp(key_file)) + "\"";
	return json + "}";
}

class ProbeServer : public ::testing::Test {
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
		port_ = std::to_string(server_->port());
	}
	void TearDown() override
	{
		tarq::config::set_grpc_ca_file("");
		server_.reset();
	}

	size_t status_calls() const { return server_->call_count(onyx_sim::Method::status); }

	std::unique_ptr<onyx_sim::Server> server_;
	std::string port_;
};

/* The console connection: the handler writes, the test reads what is there. */
class Console {
public:
	Console()
	{
		if (pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0)
			fds_[0] = fds_[1] = -1;
	}
	~Console()
	{
		for (int fd : fds_)
			if (fd >= 0)
				close(fd);
	}
	Console(const Console &) = delete;
	Console &operator=(const Console &) = delete;

	int fd() const { return fds_[1]; }
	std::string read_all()
	{
		std::string text;
		char buf[512];
		for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;)
			text.append(buf, static_cast<size_t>(n));
		return text;
	}

private:
	int fds_[2];
};

} // namespace zentrop_test

#endif /* ZENTROP_TEST_PROBE_FIXTURE_H */
