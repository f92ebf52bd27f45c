/*
 * The configuration as one table: each kind's forms and bounds, every row's
 * default in its own form, the [snapshots], [http] and [mqtt] keys through
 * the file, one quoting rule for every message, and the caller's checks.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/camera/camera_config.h"
#include "host/core/config.h"
#include "host/core/config_kinds.h"
#include "host/core/options.h"

namespace {

using tarq::config::Key;
using tarq::config::Kind;
using tarq::config::Value;

class ConfigTable : public testing::Test {
protected:
	ConfigTable()
	{
		char pattern[] = "/tmp/tarq-config-table-XXXXXX";
		dir_ = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
	}
	~ConfigTable() override
	{
		tarq::config::reset();
		std::error_code ignored;
		std::filesystem::remove_all(dir_, ignored);
	}

	std::string write(const std::string &text)
	{
		const std::string path = dir_ + "/tarq.conf";
		std::ofstream(path) << text;
		return path;
	}

	tarq::options::Scoped options_; /* load() sets the debug options */
	std::string dir_;
};

TEST(ConfigKinds, EachKindTakesItsFormsWithinItsBounds)
{
	const Key integer{"s", "k", Kind::integer, nullptr, -5, 10, nullptr};
	const Key seconds{"s", "k", Kind::seconds, nullptr, 1, 3600, nullptr};
	const Key decimal{"s", "k", Kind::decimal_seconds, nullptr, 100, 3600000, nullptr};
	const Key bytes{"s", "k", Kind::bytes, nullptr, 1024, 1LL << 30, nullptr};
	const Key reserve{"s", "k", Kind::bytes_or_percent, nullptr, 0, 1LL << 40, nullptr};
	const Key yes_no{"s", "k", Kind::yes_no, nullptr, 0, 0, nullptr};
	const Key choice{"s", "k", Kind::choice, nullptr, 0, 0, "tcp udp"};
	const Key endpoint{"s", "k", Kind::host_port, nullptr, 0, 0, nullptr};
	const Key url{"s", "k", Kind::url, nullptr, 0, 0, "mqtt mqtts"};
	const Key topic{"s", "k", Kind::topic, nullptr, 0, 0, nullptr};
	static const struct {
		const char *name;
		const Key &key;
		const char *text;
		bool accepted;
		long long number; /* when accepted */
		double percent;   /* when accepted; -1 for none */
		const char *host; /* when accepted */
	} cases[] = {
		{"integer", integer, "10", true, 10, -1, ""},
		{"negative integer", integer, "-5", true, -5, -1, ""},
		{"integer above the bound", integer, "11", false, 0, -1, ""},
		{"integer below the bound", integer, "-6", false, 0, -1, ""},
		{"integer with a unit", integer, "3x", false, 0, -1, ""},
		{"integer with a blank", integer, " 3", false, 0, -1, ""},
		{"integer past long long", integer, "99999999999999999999", false, 0, -1, ""},
		{"seconds", seconds, "3600", true, 3600, -1, ""},
		{"no seconds", seconds, "0", false, 0, -1, ""},
		{"seconds with a fraction", seconds, "1.5", false, 0, -1, ""},
		{"decimal seconds", decimal, "2", true, 2000, -1, ""},
		{"a fraction of a second", decimal, "0.25", true, 250, -1, ""},
		{"three decimals", decimal, "1.125", true, 1125, -1, ""},
		{"four decimals", decimal, "1.1255", false, 0, -1, ""},
		{"below the decimal bound", decimal, "0.05", false, 0, -1, ""},
		{"a bare dot", decimal, "1.", false, 0, -1, ""},
		{"negative seconds", decimal, "-1", false, 0, -1, ""},
		{"bytes", bytes, "2048", true, 2048, -1, ""},
		{"kibibytes", bytes, "64K", true, 65536, -1, ""},
		{"lower-case suffix", bytes, "64k", true, 65536, -1, ""},
		{"mebibytes", bytes, "3M", true, 3 << 20, -1, ""},
		{"gibibytes at the bound", bytes, "1G", true, 1LL << 30, -1, ""},
		{"above the byte bound", bytes, "2G", false, 0, -1, ""},
		{"below the byte bound", bytes, "1023", false, 0, -1, ""},
		{"a unit alone", bytes, "K", false, 0, -1, ""},
		{"a unit written out", bytes, "64KB", false, 0, -1, ""},
		{"an overflowing size", bytes, "99999999999G", false, 0, -1, ""},
		{"a percentage", reserve, "5%", true, 0, 5, ""},
		{"a decimal percentage", reserve, "2.5%", true, 0, 2.5, ""},
		{"a whole disk", reserve, "100%", true, 0, 100, ""},
		{"more than a disk", reserve, "101%", false, 0, -1, ""},
		{"a size for a reserve", reserve, "64M", true, 64 << 20, -1, ""},
		{"a percent sign alone", reserve, "%", false, 0, -1, ""},
		{"yes", yes_no, "On", true, 0, -1, ""},
		{"not yes or no", yes_no, "maybe", false, 0, -1, ""},
		{"a choice", choice, "udp", true, 0, -1, ""},
		{"a choice in another case", choice, "UDP", false, 0, -1, ""},
		{"a part of a choice", choice, "tc", false, 0, -1, ""},
		{"an address and port", endpoint, "127.0.0.1:8080", true, 8080, -1, "127.0.0.1"},
		{"a name and any port", endpoint, "localhost:0", true, 0, -1, "localhost"},
		{"IPv6 in brackets", endpoint, "[::1]:443", true, 443, -1, "::1"},
		{"IPv6 without brackets", endpoint, "::1:443", false, 0, -1, ""},
		{"no port", endpoint, "localhost", false, 0, -1, ""},
		{"no host", endpoint, ":8080", false, 0, -1, ""},
		{"a port too high", endpoint, "h:65536", false, 0, -1, ""},
		{"a port with junk", endpoint, "h:80x", false, 0, -1, ""},
		{"a URL", url, "mqtt://broker:1883", true, 1883, -1, "broker"},
		{"a TLS URL without a port", url, "mqtts://broker.site/x", true, 0, -1, "broker.site"},
		{"a URL with IPv6", url, "mqtt://[fe80::1]:1883", true, 1883, -1, "fe80::1"},
		{"another scheme", url, "http://broker", false, 0, -1, ""},
		{"no scheme", url, "broker:1883", false, 0, -1, ""},
		{"no host in the URL", url, "mqtt://:1883", false, 0, -1, ""},
		{"port 0 in a URL", url, "mqtt://broker:0", false, 0, -1, ""},
		{"a password in the URL", url, "mqtt://u:secret@broker", false, 0, -1, ""},
		{"a topic", topic, "site/north", true, 0, -1, ""},
		{"a topic with a wildcard", topic, "site/#", false, 0, -1, ""},
		{"a topic with a blank", topic, "my site", false, 0, -1, ""},
	};
	for (const auto &c : cases) {
		Value value;
		ASSERT_EQ(tarq::config::parse_value(c.key, c.text, &value), c.accepted) << c.name;
		if (c.accepted) {
			EXPECT_EQ(value.number, c.number) << c.name;
			EXPECT_EQ(value.percent, c.percent) << c.name;
			EXPECT_EQ(value.host, c.host) << c.name;
		}
	}
}

TEST(ConfigKinds, EveryDefaultIsInItsOwnForm)
{
	for (const auto &table : {tarq::config::keys(), tarq::camera::keys()}) {
		for (const Key &key : table) {
			if (key.fallback == nullptr) {
				continue;
			}
			Value value;
			EXPECT_TRUE(tarq::config::parse_value(key, key.fallback, &value))
				<< "[" << key.section << "] " << key.name << " = " << key.fallback;
		}
	}
}

TEST_F(ConfigTable, TheSiteKeysHaveTheirDefaults)
{
	std::string error;
	ASSERT_TRUE(tarq::config::load(write("[general]\nvar_dir = " + dir_ + "/var\n"), &error)) << error;
	EXPECT_EQ(tarq::config::snapshots_max_age(), std::chrono::milliseconds(2000));
	EXPECT_EQ(tarq::config::snapshots_min_free().percent, 5.0);
	EXPECT_EQ(tarq::config::snapshots_max_bytes(), 1ull << 30);
	EXPECT_EQ(tarq::config::snapshots_keep_days(), 30);
	EXPECT_EQ(tarq::config::snapshots_dir(), dir_ + "/var/snapshots") << "under the var dir";
	EXPECT_FALSE(tarq::config::http_listen().has_value()) << "HTTP is off";
	EXPECT_EQ(tarq::config::http_token_file(), "");
	EXPECT_EQ(tarq::config::http_max_connections(), 64);
	EXPECT_EQ(tarq::config::http_connection_timeout(), std::chrono::seconds(30));
	EXPECT_EQ(tarq::config::http_max_request_bytes(), 64u << 10);
	EXPECT_EQ(tarq::config::mqtt_url(), "") << "MQTT is off";
	EXPECT_EQ(tarq::config::mqtt_topic_prefix(), "tarq");
	char host[256] = {};
	ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
	EXPECT_EQ(tarq::config::mqtt_client_id(), std::string("tarq-") + host);
}

TEST_F(ConfigTable, TheSiteKeysAreReadFromTheFile)
{
	const std::string path = write("[snapshots]\n"
				       "max_age = 0.5\n"
				       "min_free = 64M\n"
				       "max_bytes = 10M\n"
				       "keep_days = 0\n"
				       "dir = /srv/pictures\n"
				       "[http]\n"
				       "listen = [::1]:8443\n"
				       "token_file = /etc/tarq/token\n"
				       "certificate_file = /etc/tarq/cert.pem\n"
				       "privatekey_file = /etc/tarq/key.pem\n"
				       "max_connections = 8\n"
				       "connection_timeout = 5\n"
				       "max_request_bytes = 1M\n"
				       "[mqtt]\n"
				       "url = mqtts://broker.site:8883\n"
				       "topic_prefix = site/north\n"
				       "username = tarq\n"
				       "password_file = /etc/tarq/mqtt.pw\n"
				       "ca_file = /etc/tarq/ca.pem\n"
				       "client_id = north-1\n");
	std::string error;
	ASSERT_TRUE(tarq::config::load(path, &error)) << error;
	EXPECT_EQ(tarq::config::snapshots_max_age(), std::chrono::milliseconds(500));
	EXPECT_EQ(tarq::config::snapshots_min_free().bytes, 64u << 20);
	EXPECT_EQ(tarq::config::snapshots_min_free().percent, -1);
	EXPECT_EQ(tarq::config::snapshots_max_bytes(), 10u << 20);
	EXPECT_EQ(tarq::config::snapshots_keep_days(), 0);
	EXPECT_EQ(tarq::config::snapshots_dir(), "/srv/pictures");
	ASSERT_TRUE(tarq::config::http_listen().has_value());
	EXPECT_EQ(tarq::config::http_listen()->host, "::1");
	EXPECT_EQ(tarq::config::http_listen()->port, 8443);
	EXPECT_EQ(tarq::config::http_token_file(), "/etc/tarq/token");
	EXPECT_EQ(tarq::config::http_certificate_file(), "/etc/tarq/cert.pem");
	EXPECT_EQ(tarq::config::http_privatekey_file(), "/etc/tarq/key.pem");
	EXPECT_EQ(tarq::config::http_max_connections(), 8);
	EXPECT_EQ(tarq::config::http_connection_timeout(), std::chrono::seconds(5));
	EXPECT_EQ(tarq::config::http_max_request_bytes(), 1u << 20);
	EXPECT_EQ(tarq::config::mqtt_url(), "mqtts://broker.site:8883");
	EXPECT_EQ(tarq::config::mqtt_topic_prefix(), "site/north");
	EXPECT_EQ(tarq::config::mqtt_username(), "tarq");
	EXPECT_EQ(tarq::config::mqtt_password_file(), "/etc/tarq/mqtt.pw");
	EXPECT_EQ(tarq::config::mqtt_ca_file(), "/etc/tarq/ca.pem");
	EXPECT_EQ(tarq::config::mqtt_client_id(), "north-1");

	ASSERT_TRUE(tarq::config::load(write("[http]\nlisten =\n[mqtt]\nurl =\n"), &error)) << error;
	EXPECT_FALSE(tarq::config::http_listen().has_value()) << "an empty key without a default is off";
	EXPECT_EQ(tarq::config::mqtt_url(), "");
}

/* Every message of every section and of a camera goes through one rule: only short values are quoted. */
TEST_F(ConfigTable, RefusedValuesAreNamedByOneRule)
{
	const std::string secret = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSj";
	static const struct {
		const char *name;
		std::string text;
		std::string error; /* after "<path>:" */
	} cases[] = {
		{"a long audit value", "[audit]\nqueue_limit = " + secret + "\n",
			"2: [audit] queue_limit (40 characters, not shown) is not a number of MiB from 1 to 1000000"},
		{"a short audit value", "[audit]\nstop_timeout = 2s\n",
			"2: [audit] stop_timeout '2s' is not a number of seconds from 0 to 1000000"},
		{"a long audit key", "[audit]\n" + secret + " = 1\n",
			"2: unknown key (40 characters, not shown) in [audit]"},
		{"a long camera value",
			"[device:cam]\ninterface = Camera\nURL = a.mp4\nLOOP = " + secret + "\n",
			"4: [device:cam] LOOP (40 characters, not shown) is not yes or no"},
		{"a long camera key", "[device:cam]\ninterface = Camera\nURL = a.mp4\n" + secret + " = 1\n",
			"4: [device:cam] unknown camera key (40 characters, not shown)"},
		{"a snapshot age", "[snapshots]\nmax_age = 0.01\n",
			"2: [snapshots] max_age '0.01' is not a number of seconds from 0.1 to 3600"},
		{"a reserve", "[snapshots]\nmin_free = 5 %\n",
			"2: [snapshots] min_free '5 %' is not a size from 0 to 1024T (a number of bytes, or of K, M, G or T) or a percentage from 0% to 100%"},
		{"a cap", "[snapshots]\nmax_bytes = 0\n",
			"2: [snapshots] max_bytes '0' is not a size from 1 to 1024T (a number of bytes, or of K, M, G or T)"},
		{"days", "[snapshots]\nkeep_days = -1\n",
			"2: [snapshots] keep_days '-1' is not a number of days from 0 to 36500"},
		{"a listen address", "[http]\nlisten = 8080\n",
			"2: [http] listen '8080' is not host:port (a name or an address, IPv6 in brackets, and a port from 0 to 65535)"},
		{"connections", "[http]\nmax_connections = 0\n",
			"2: [http] max_connections '0' is not a number of connections from 1 to 65536"},
		{"a request size", "[http]\nmax_request_bytes = 1\n",
			"2: [http] max_request_bytes '1' is not a size from 1K to 1G (a number of bytes, or of K, M, G or T)"},
		{"a broker", "[mqtt]\nurl = tcp://broker\n",
			"2: [mqtt] url 'tcp://broker' is not a URL mqtt or mqtts://host[:port] without a user or password"},
		{"a topic", "[mqtt]\ntopic_prefix = a/+/b\n",
			"2: [mqtt] topic_prefix 'a/+/b' is not a topic without '+', '#' or blanks"},
		{"an unknown key of a new section", "[mqtt]\nhost = broker\n",
			"2: unknown key 'host' in [mqtt]"},
	};
	for (const auto &c : cases) {
		const std::string path = write(c.text);
		std::string error;
		EXPECT_FALSE(tarq::config::load(path, &error, {{}, {tarq::camera::config_check()}}))
			<< c.name;
		EXPECT_EQ(error, path + ":" + c.error) << c.name;
		EXPECT_EQ(error.find(secret.substr(0, 8)), std::string::npos) << c.name;
	}
}

TEST_F(ConfigTable, TheCallersChecksSeeTheFileBeforeItTakesEffect)
{
	int camera_checks = 0;
	tarq::config::Checks checks;
	/* A check of two keys together: here, a listen address needs a token file. */
	checks.settings.push_back([](const tarq::config::View &view, std::string *why, int *line) {
		const Value &listen = view.get("http", "listen");
		if (listen.given && !listen.text.empty() && view.get("http", "token_file").text.empty()) {
			*why = "[http] listen needs token_file";
			*line = listen.line;
			return false;
		}
		return true;
	});
	/* One about the file as a whole names no line. */
	checks.settings.push_back([](const tarq::config::View &view, std::string *why, int *line) {
		if (view.get("mqtt", "client_id").text == "taken") {
			*why = "[mqtt] client_id is taken";
			*line = 0;
			return false;
		}
		return true;
	});
	checks.devices.push_back(tarq::config::DeviceCheck{"Camera",
		[&camera_checks](const tarq_category *category, std::string *why, int *line) {
			++camera_checks;
			if (tarq_variable_find(category, "URL") == nullptr) {
				*why = "no URL";
				*line = 0;
				return false;
			}
			return true;
		}});
	static const struct {
		const char *name;
		const char *text;
		const char *error; /* after "<path>:"; nullptr: loads */
		int camera_checks;
	} cases[] = {
		{"both keys", "[http]\nlisten = 127.0.0.1:0\ntoken_file = /t\n", nullptr, 0},
		{"a key the other needs", "[general]\n[http]\nlisten = 127.0.0.1:0\n",
			"3: [http] listen needs token_file", 0},
		{"a fault of no line", "[mqtt]\nclient_id = taken\n", " [mqtt] client_id is taken", 0},
		{"a device of another interface", "[device:s]\ninterface = Sintela\n", nullptr, 0},
		{"a good camera", "[device:c]\ninterface = Camera\nURL = a.mp4\n", nullptr, 1},
		{"a camera refused at its section",
			"[device:a]\ninterface = Camera\nURL = a\n"
			"[device:b]\n\ninterface = Camera\n",
			"6: [device:b] no URL", 2},
	};
	for (const auto &c : cases) {
		camera_checks = 0;
		const std::string path = write(c.text);
		std::string error;
		const bool loaded = tarq::config::load(path, &error, checks);
		EXPECT_EQ(loaded, c.error == nullptr) << c.name << ": " << error;
		if (c.error != nullptr) {
			EXPECT_EQ(error, path + ":" + c.error) << c.name;
			EXPECT_TRUE(tarq::config::devices().empty()) << c.name << ": nothing took effect";
		}
		EXPECT_EQ(camera_checks, c.camera_checks) << c.name;
		tarq::config::reset();
	}
}

} // namespace
