/*
 * URIs: what tarq_uri_parse_http accepts and the host, port and path it
 * keeps, what it refuses, and the URI's reference count.
 */
#include <gtest/gtest.h>

#include <string>

#include "host/core/obj2.h"
#include "tarq/obj2.h"
#include "tarq/uri.h"

namespace {

using Uri = tarq::obj2::Ref<tarq_uri>;

// Quotes a text but leaves a null pointer as bare NULL, so a missing port and an empty one compare
// as different and std::string is never built from null.
std::string or_null(const char *text)
{
	return text != nullptr ? "'" + std::string(text) + "'" : "NULL";
}

TEST(Uri, ParsesHttpUrls)
{
	static const struct {
		const char *text;
		const char *host;
		const char *port; /* nullptr: none */
		const char *path;
	} cases[] = {
		{"https://192.168.10.20:8181", "192.168.10.20", "8181", ""},
		{"http://onyx.example.net:80/api/v1?x=1#top", "onyx.example.net", "80", "/api/v1"},
		{"HTTPS://Sensor-1:8181/", "Sensor-1", "8181", "/"},
		{"https://[::1]:8181/status", "[::1]", "8181", "/status"},
		{"https://[2001:db8::7]", "[2001:db8::7]", nullptr, ""},
		{"https://sensor.local", "sensor.local", nullptr, ""},
		{"https://sensor.local:", "sensor.local", nullptr, ""},
		{"https://sensor.local:/x", "sensor.local", nullptr, "/x"},
		{"https://operator@10.0.0.5:8181/a", "10.0.0.5", "8181", "/a"},
		{"https://10.0.0.5:70000", "10.0.0.5", "70000", ""},
		{"https://10.0.0.5:0", "10.0.0.5", "0", ""},
		{"https://h:8181?q", "h", "8181", ""},
	};
	for (const auto &c : cases) {
		Uri uri(tarq_uri_parse_http(c.text));
		ASSERT_TRUE(uri) << c.text;
		// The accessors' texts belong to the URI object, so uri has to stay in scope until the
		// comparisons are done.
		EXPECT_EQ(or_null(tarq_uri_host(uri.get())), or_null(c.host)) << c.text;
		EXPECT_EQ(or_null(tarq_uri_port(uri.get())), or_null(c.port)) << c.text;
		EXPECT_EQ(or_null(tarq_uri_path(uri.get())), or_null(c.path)) << c.text;
	}
}

TEST(Uri, RefusesAllButWholeHttpUrls)
{
	static const char *const cases[] = {
		"",
		"192.168.10.20:8181",
		"//192.168.10.20:8181",
		"/etc/tarq/keys/client.pem",
		"ftp://192.168.10.20:8181",
		"rtsp://camera:554/stream",
		"https:",
		"https://",
		"https:///path",
		"https://host:8181abc",
		"https://ho st:8181",
		"https://host:8181 ",
		" https://host:8181",
		"https://[::1:8181",
		"https://::1:8181",
		"https://host:-1",
	};
	for (const char *text : cases) {
		EXPECT_FALSE(Uri(tarq_uri_parse_http(text))) << "'" << text << "'";
	}
	EXPECT_EQ(tarq_uri_parse_http(nullptr), nullptr);
}

TEST(Uri, AccessorsTakeNull)
{
	EXPECT_EQ(tarq_uri_host(nullptr), nullptr);
	EXPECT_EQ(tarq_uri_port(nullptr), nullptr);
	EXPECT_EQ(tarq_uri_path(nullptr), nullptr);
}

TEST(Uri, TextsLiveAsLongAsTheLastReference)
{
	tarq_uri *uri = tarq_uri_parse_http("https://10.1.2.3:8181/x");
	ASSERT_NE(uri, nullptr);
	// ao2_ref returns the count from before the change, so the expected 1, 2 and 1 mean the count
	// goes 1 to 2, back to 1, then to 0.
	EXPECT_EQ(ao2_ref(uri, +1), 1);
	EXPECT_EQ(ao2_ref(uri, -1), 2);
	// Read after one reference is gone and before the last is dropped, since the text goes with
	// the object.
	EXPECT_STREQ(tarq_uri_host(uri), "10.1.2.3");
	EXPECT_EQ(ao2_ref(uri, -1), 1); /* the last: the test main sees nothing left */
}

} // namespace
