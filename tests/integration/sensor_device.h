/*
 * What the sensor-device integration tests share: the test PKI, a device's
 * CREDENTIALS made from it, scenario helpers, and a fixture that gives each
 * test a scratch var_dir with a running audit log, zentrop.so loaded through
 * the host's loader, one onyx-sim server and a device runner.
 *
 * Everything runs on the test's thread except what the runner, the host's
 * gRPC client and the server start themselves.
 */
#ifndef TARQ_TESTS_INTEGRATION_SENSOR_DEVICE_H
#define TARQ_TESTS_INTEGRATION_SENSOR_DEVICE_H

#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host/audit/auditlog.h"
#include "host/core/config.h"
#include "host/core/module.h"
#include "host/devices/device_runner.h"
#include "onyx_sim.h"
#include "tarq/config.h"

namespace sensor_device {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

inline const std::string kPki = TARQ_BUILD_DIR "/test-pki";
inline const std::string kObjid = "0000001f";

inline std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

/* The PEM text as a JSON string body: line breaks written as \n. */
inline std::string json_text(const std::string &pem)
{
	std::string out;
	for (char c : pem) {
		if (c == '\n')
			out += "\\n";
		else if (c == '"' || c == '\\')
			out += std::string("\\") + c;
		else
			out += c;
	}
	return out;
}

inline std::string credentials(const std::string &name)
{
	return "{\"certificate\": \"" + json_text(read_file(kPki + "/" + name + ".pem")) +
		"\", \"privatekey\": \"" + json_text(read_file(kPki + "/" + name + ".key")) + "\"}";
}

inline std::string fixed6(double v)
{
	char text[64];
	std::snprintf(text, sizeof(text), "%.6f", v);
	return text;
}

/* {"value":"x"} -> x */
inline std::string value_of(const std::optional<std::string> &json)
{
	if (!json)
		return "(none)";
	const std::string mark = "\"value\":\"";
	auto at = json->find(mark);
	if (at == std::string::npos)
		return *json;
	auto begin = at + mark.size();
	return json->substr(begin, json->find('"', begin) - begin);
}

inline onyx_sim::Target standing(std::string id, std::string classification, double lat, double lng)
{
	onyx_sim::Target t;
	t.id = std::move(id);
	t.classification = std::move(classification);
	t.path = {{lat, lng}};
	t.duration = std::chrono::hours(1);
	return t;
}

/*
 * A scenario whose updates fall 0.9 s into each second. A request asks up to
 * the current whole second, so an update is in reach from the next whole
 * second until the target's next update: with the default origin (the
 * server's start, any fraction of a second) that can be a sliver of each
 * second, and a device could poll for long without seeing an update.
 */
inline onyx_sim::Scenario late_in_the_second()
{
	onyx_sim::Scenario s;
	auto now = std::chrono::time_point_cast<std::chrono::seconds>(onyx_sim::Clock::now());
	s.origin = now - 100ms;
	return s;
}

/* Polls until pred holds or timeout passes; returns pred's last answer. */
template <typename Pred>
bool eventually(Pred pred, milliseconds timeout)
{
	auto deadline = std::chrono::steady_clock::now() + timeout;
	for (;;) {
		if (pred())
			return true;
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
		std::this_thread::sleep_for(20ms);
	}
}

class SensorDeviceTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		char dir[] = "/tmp/tarq-sensor-XXXXXX";
		ASSERT_TRUE(mkdtemp(dir)) << std::strerror(errno);
		dir_ = dir;
		tarq::config::set_var_dir(dir_);
		tarq::config::set_grpc_ca_file(kPki + "/ca.pem");
		std::string error;
		ASSERT_TRUE(tarq::auditlog::start(dir_ + "/audit.db", &error)) << error;
		ASSERT_TRUE(tarq::modules::load(TARQ_BUILD_DIR "/modules/zentrop.so", &error)) << error;
	}

	void TearDown() override
	{
		runner_.reset(); /* stop, join, destroy */
		tarq::config::reset();
		tarq::auditlog::stop();
		tarq::modules::unload_all();
		server_.reset();
		std::error_code ec;
		std::filesystem::remove_all(dir_, ec);
	}

	onyx_sim::ServerOptions server_options(onyx_sim::Scenario scenario, int port = 0)
	{
		onyx_sim::ServerOptions o;
		o.port = port;
		o.cert_file = kPki + "/server.pem";
		o.key_file = kPki + "/server.key";
		o.ca_file = kPki + "/ca.pem";
		o.scenario = std::move(scenario);
		return o;
	}

	void start_server(onyx_sim::Scenario scenario, int port = 0)
	{
		std::string error;
		server_ = onyx_sim::Server::start(server_options(std::move(scenario), port), &error);
		ASSERT_TRUE(server_) << error;
	}

	/* Configures the device and starts it with the runner. */
	void start_device(const std::string &client = "client", tarq::RunnerTimings timings = {})
	{
		tarq_category *cfg = tarq_category_new(("device:" + kObjid).c_str(), "", 0);
		ASSERT_TRUE(cfg);
		const std::pair<const char *, std::string> attrs[] = {
			{"interface", "Sintela"},
			{"DEVIP", "127.0.0.1"},
			{"HTTP_PORT", std::to_string(server_->port())},
			{"CREDENTIALS", credentials(client)},
		};
		for (const auto &[name, value] : attrs)
			tarq_variable_append(cfg, tarq_variable_new(name, value.c_str(), ""));
		ASSERT_TRUE(tarq::config::add_device(kObjid, "Sintela", cfg));
		runner_ = std::make_unique<tarq::DeviceRunner>(std::move(timings));
		ASSERT_EQ(runner_->start_all(), 1u);
	}

	static tarq::RunnerTimings quick_restarts()
	{
		tarq::RunnerTimings t;
		t.first_pause = 100ms;
		t.max_pause = 400ms;
		return t;
	}

	/* The stored events of the device, after a flush. */
	static std::vector<tarq::auditlog::Entry> stored()
	{
		EXPECT_TRUE(tarq::auditlog::flush(10s));
		tarq::auditlog::Query q;
		q.objid = kObjid;
		std::string error;
		auto entries = tarq::auditlog::read(q, &error);
		EXPECT_EQ(error, "");
		return entries;
	}

	static std::map<std::string, size_t> per_target(const std::vector<tarq::auditlog::Entry> &entries)
	{
		std::map<std::string, size_t> counts;
		for (const auto &e : entries)
			counts[value_of(e.classifier("GEO-Sintela-id"))]++;
		return counts;
	}

	static std::string describe(const std::map<std::string, size_t> &counts)
	{
		std::string text;
		for (const auto &[id, n] : counts)
			text += (text.empty() ? "" : ", ") + id + ": " + std::to_string(n);
		return text.empty() ? "none" : text;
	}

	bool restarted(unsigned n, milliseconds timeout)
	{
		return runner_->wait_for(
			kObjid, [n](const tarq::DeviceStatus &s) { return s.restarts >= n; }, timeout);
	}

	std::string dir_;
	std::unique_ptr<onyx_sim::Server> server_;
	std::unique_ptr<tarq::DeviceRunner> runner_;
};

} // namespace sensor_device

#endif /* TARQ_TESTS_INTEGRATION_SENSOR_DEVICE_H */
