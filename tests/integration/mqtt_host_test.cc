/*
 * tarq-host with [mqtt] against a real broker: the host says it is online,
 * publishes its devices' states, and says offline when it stops; a host
 * killed without a stop is said offline by the broker (its last will).
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/mosquitto_broker.h"
#include "tests/support/rtsp_server.h"

namespace {

using namespace std::chrono_literals;
using tarq::test::Child;
using tarq_test::Broker;
using tarq_test::Subscriber;

bool has(const std::vector<Subscriber::Message> &messages, const std::string &topic,
	const std::string &payload)
{
	return std::any_of(messages.begin(), messages.end(),
		[&](const auto &m) { return m.topic == topic && (payload.empty() || m.payload == payload); });
}

/* The last payload on site/available, or empty. */
std::string availability(const std::vector<Subscriber::Message> &messages)
{
	std::string last;
	for (const auto &m : messages) {
		if (m.topic == "site/available") {
			last = m.payload;
		}
	}
	return last;
}

TEST(MqttHost, SaysOnlineItsDevicesStatesAndOfflineAtAStopOrThroughItsWill)
{
	char pattern[] = "/tmp/tarq-mqtt-host-XXXXXX";
	ASSERT_NE(mkdtemp(pattern), nullptr);
	const std::string dir = pattern;
	Broker broker;
	ASSERT_TRUE(broker.start());
	Subscriber sub(broker, "site/#");
	ASSERT_TRUE(sub.wait_subscribed(1, 20s));
	const std::string conf = dir + "/tarq.conf";
	std::ofstream(conf) << "[general]\nmodules =\nvar_dir = " << dir << "/var\nlog_file = " << dir
			    << "/host.log\n"
			    << "[mqtt]\nurl = " << broker.url()
			    << "\ntopic_prefix = site\nusername = " << Broker::kUser
			    << "\npassword_file = " << broker.password_file() << "\n"
			    << "[device:cam-1]\ninterface = Camera\nURL = " << dir << "/no-such-clip.mp4\n";
	for (const int signal : {SIGTERM, SIGKILL}) {
		Child host(std::vector<std::string>{TARQ_BUILD_DIR "/host/tarq-host", "-c", conf});
		ASSERT_TRUE(host.running());
		EXPECT_TRUE(sub.wait_for([](const auto &m) { return availability(m) == "online"; }, 20s))
			<< "signal " << signal;
		EXPECT_TRUE(sub.wait_for([](const auto &m) { return has(m, "site/cam-1/state", ""); }, 20s));
		ASSERT_TRUE(host.stop(signal));
		EXPECT_TRUE(sub.wait_for([](const auto &m) { return availability(m) == "offline"; }, 30s))
			<< "signal " << signal;
	}
	std::filesystem::remove_all(dir);
}

} // namespace
