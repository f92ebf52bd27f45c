/*
 * The probe's outcomes against onyx-sim over mutual TLS: each row gives the
 * probe parameters (and a fault the server is told to make), and checks the
 * error text, whether an item came back, the error and warning lines of the
 * log, and how many status calls the server got.
 *
 * The probe runs on the test's thread; the server answers on grpc's.
 */
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/core/logger.h"
#include "host/core/obj2.h"
#include "host/core/utils.h"
#include "tarq/discovery.h"
#include "tarq/logger.h"
#include "tarq/obj2.h"
#include "tarq/utils.h"

#include "probe_fixture.h"
#include "sintela.h"

namespace {

using zentrop_test::credentials;
using zentrop_test::make_category;
using zentrop_test::Params;
using zentrop_test::pki;

struct Outcome {
	std::optional<std::string> error; /* the text handed out */
	bool item = false;
	std::string interface;        /* the item's */
	std::vector<std::string> log; /* the probe's own error and warning lines */
};

Outcome outcome_of(tarq_discovery_item *item, char *error)
{
	Outcome out;
	if (error)
		out.error = error;
	tarq_free(error);
	if (item) {
		out.item = true;
		out.interface = item->interface;
	}
	ao2_cleanup(item);
	return out;
}

Outcome probe(const Params &params)
{
	tarq::log::Capture capture;
	auto cfg = make_category(params);
	char *error = nullptr;
	tarq_discovery_item *item = sintela_sensor_probe(cfg.get(), &error);
	Outcome out = outcome_of(item, error);
	for (const auto &line : capture.lines()) {
		const bool own =
			line.file.size() >= 8 && line.file.compare(line.file.size() - 8, 8, "probe.cc") == 0;
		if (own && line.level >= TARQ_LOG_WARNING)
			out.log.push_back(line.message);
	}
	return out;
}

class Probe : public zentrop_test::ProbeServer {};

TEST_F(Probe, Outcomes)
{
	const std::string cert = pki("client.pem"), key = pki("client.key");
	const std::string host = "127.0.0.1";
	const std::string both = credentials(cert, key);
	const std::string long_message(400, 'm');
	const std::string wrapped_port = std::to_string(server_->port() + 65536);

	const struct Case {
		const char *name;
		Params params;
		std::optional<onyx_sim::Fault> fault;
		std::optional<std::string> error; /* nullopt: none; a text ending in '*' is a prefix */
		bool item;
		size_t calls; /* status calls the server got */
		std::vector<std::string> log = {};
	} cases[] = {
		{"files",
			{{"host", host}, {"port", port_}, {"certificate_file", cert},
				{"privatekey_file", key}},
			{}, {}, true, 1},
		{"JSON and files: the JSON's texts",
			{{"host", host}, {"port", port_}, {"credentials", both},
				{"certificate_file", "/nonexistent/client.pem"},
				{"privatekey_file", "/nonexistent/client.key"}},
			{}, {}, true, 1},
		{"JSON certificate only: the files",
			{{"host", host}, {"port", port_},
				{"credentials", credentials(pki("other-client.pem"), "")},
				{"certificate_file", cert}, {"privatekey_file", key}},
			{}, {}, true, 1},
		{"JSON private key only: the files",
			{{"host", host}, {"port", port_},
				{"credentials", credentials("", pki("other-client.key"))},
				{"certificate_file", cert}, {"privatekey_file", key}},
			{}, {}, true, 1},
		{"only privatekey_file: no certificate, the server refuses",
			{{"host", host}, {"port", port_}, {"privatekey_file", key}}, {}, "Error. Code: *",
			true, 0},
		{"port with trailing letters",
			{{"host", host}, {"port", port_ + "abc"}, {"credentials", both}}, {}, {}, true, 1},
		{"port above 65535: its low 16 bits",
			{{"host", host}, {"port", wrapped_port}, {"credentials", both}}, {}, {}, true, 1,
			{"Probe: port '" + wrapped_port + "' is outside 1 to 65535; using port " + port_}},
		{"empty credentials, files too",
			{{"host", host}, {"port", port_}, {"credentials", ""}, {"certificate_file", cert},
				{"privatekey_file", key}},
			{}, {}, false, 0, {"Failed to parse 'CREDS' attribute"}},
		{"credentials an array", {{"host", host}, {"port", port_}, {"credentials", R"(["a","b"])"}},
			{}, {}, false, 0, {"Failed to parse 'CREDS' attribute"}},
		{"credentials without either member",
			{{"host", host}, {"port", port_}, {"credentials", R"({"certificate":1,"key":"k"})"}},
			{}, {}, false, 0, {"Wrong data in 'CREDS' attribute"}},
		{"no credentials", {{"host", host}, {"port", port_}}, {}, "Credentials were not provided",
			true, 0},
		{"no host", {{"port", port_}, {"credentials", both}}, {}, "Host was not provided", true, 0},
		{"no port", {{"host", host}, {"credentials", both}}, {}, "Port was not provided", true, 0},
		{"no host and no port: host first", {{"credentials", both}}, {}, "Host was not provided",
			true, 0},
		/* the credentials are judged before host and port are looked at */
		{"no host, no port, no credentials", {}, {}, "Credentials were not provided", true, 0},
		{"no host, empty credentials", {{"port", port_}, {"credentials", ""}}, {}, {}, false, 0,
			{"Failed to parse 'CREDS' attribute"}},
		{"no port, credentials without either member", {{"host", host}, {"credentials", "{}"}}, {},
			{}, false, 0, {"Wrong data in 'CREDS' attribute"}},
		{"no host, files", {{"port", port_}, {"certificate_file", cert}, {"privatekey_file", key}},
			{}, "Host was not provided", true, 0},
		{"host no client takes", {{"host", "no such host!"}, {"port", port_}, {"credentials", both}},
			{}, "Internal memory error", true, 0},
		{"status error", {{"host", host}, {"port", port_}, {"credentials", both}},
			onyx_sim::Fault::error(7, "not for you"), "Error. Code: 7 (not for you)", true, 1},
		{"status error without a message: the host's status text",
			{{"host", host}, {"port", port_}, {"credentials", both}},
			onyx_sim::Fault::error(9, ""), "Error. Code: 9 (FAILED_PRECONDITION)", true, 1},
		{"error text cut at 255", {{"host", host}, {"port", port_}, {"credentials", both}},
			onyx_sim::Fault::error(13, long_message),
			("Error. Code: 13 (" + long_message).substr(0, 255), true, 1},
		{"answer that does not decode", {{"host", host}, {"port", port_}, {"credentials", both}},
			onyx_sim::Fault::malformed_message(), "Response decoding failed: *", true, 1},
		{"answer cut short", {{"host", host}, {"port", port_}, {"credentials", both}},
			onyx_sim::Fault::truncated_message(), "Response decoding failed: *", true, 1},
	};
	for (const auto &c : cases) {
		server_->clear_faults();
		if (c.fault)
			server_->fault_next(onyx_sim::Method::status, *c.fault);
		const size_t calls_before = status_calls();
		const Outcome out = probe(c.params);
		if (!c.error) {
			EXPECT_FALSE(out.error) << c.name << ": " << *out.error;
		} else if (!out.error) {
			ADD_FAILURE() << c.name << ": no error text";
		} else if (c.error->back() == '*') {
			EXPECT_EQ(out.error->rfind(c.error->substr(0, c.error->size() - 1), 0), 0u)
				<< c.name << ": " << *out.error;
			EXPECT_GT(out.error->size(), c.error->size() - 1)
				<< c.name << ": the reason is empty";
		} else {
			EXPECT_EQ(*out.error, *c.error) << c.name;
		}
		EXPECT_EQ(out.item, c.item) << c.name;
		if (out.item) {
			EXPECT_EQ(out.interface, c.error ? "" : "Sintela") << c.name;
		}
		EXPECT_EQ(out.log, c.log) << c.name;
		EXPECT_EQ(status_calls() - calls_before, c.calls) << c.name;
	}
}

/* Probes share nothing: several at once each get their own answer. */
TEST_F(Probe, ProbesAtTheSameTime)
{
	const Params params = {{"host", "127.0.0.1"}, {"port", port_},
		{"certificate_file", pki("client.pem")}, {"privatekey_file", pki("client.key")}};
	constexpr int kProbes = 4;
	std::vector<Outcome> outcomes(kProbes);
	std::vector<std::thread> threads;
	auto cfg = make_category(params); /* read by every probe, changed by none */
	for (int i = 0; i < kProbes; ++i)
		threads.emplace_back([&, i] {
			char *error = nullptr;
			tarq_discovery_item *item = sintela_sensor_probe(cfg.get(), &error);
			outcomes[i] = outcome_of(item, error);
		});
	for (auto &t : threads)
		t.join();
	for (int i = 0; i < kProbes; ++i) {
		EXPECT_FALSE(outcomes[i].error) << "probe " << i << ": " << *outcomes[i].error;
		EXPECT_EQ(outcomes[i].interface, "Sintela") << "probe " << i;
	}
	EXPECT_EQ(status_calls(), static_cast<size_t>(kProbes));
}

} // namespace
