/*
 * Tests of reading a request's raw path and query: the routes, what is
 * refused before any route is looked at, and the query's numbers.
 */
#include <gtest/gtest.h>

#include <string>

#include "host/http/http_request.h"

namespace {

using tarq::http::Endpoint;

// Each row is either routed, with status 0, or refused, and a refused row's last three values are
// filler that the loop skips. The edges sit side by side: 9223372036854775807, the largest signed
// 64-bit number, is a good event id, and one more gives 400. Names are compared after decoding, so
// "%31%32-0.jpg" must come out as "12-0.jpg". Dot segments, escaped slashes and broken escapes
// give 400.
TEST(HttpRequest, PathsRouteToTheirEndpointOrAreRefused)
{
	static const struct {
		const char *path;
		int status; /* 0: routed */
		Endpoint endpoint;
		long long id;
		const char *name;
	} cases[] = {
		{"/", 0, Endpoint::page, 0, ""},
		{"/metrics", 0, Endpoint::metrics, 0, ""},
		{"/api/events", 0, Endpoint::events, 0, ""},
		{"/api/events/live", 0, Endpoint::live, 0, ""},
		{"/api/events/42", 0, Endpoint::event, 42, ""},
		{"/api/events/9223372036854775807", 0, Endpoint::event, 9223372036854775807LL, ""},
		{"/api/devices", 0, Endpoint::devices, 0, ""},
		{"/api/cameras", 0, Endpoint::cameras, 0, ""},
		{"/api/cameras/cam-1/latest.jpg", 0, Endpoint::camera_latest, 0, "cam-1"},
		{"/api/cameras/cam%201/latest.jpg", 0, Endpoint::camera_latest, 0, "cam 1"},
		{"/snapshots/12-0.jpg", 0, Endpoint::snapshot, 0, "12-0.jpg"},
		{"/snapshots/%31%32-0.jpg", 0, Endpoint::snapshot, 0, "12-0.jpg"},
		{"/api/events/9223372036854775808", 400, Endpoint::page, 0, ""},
		{"/api/events/0", 400, Endpoint::page, 0, ""},
		{"/api/events/+1", 400, Endpoint::page, 0, ""},
		{"/api/events/", 400, Endpoint::page, 0, ""},
		{"/api/cameras//latest.jpg", 404, Endpoint::page, 0, ""},
		{"/snapshots/..", 400, Endpoint::page, 0, ""},
		{"/snapshots/%2e%2e", 400, Endpoint::page, 0, ""},
		{"/snapshots/%2e", 400, Endpoint::page, 0, ""},
		{"/snapshots/a%2fb.jpg", 400, Endpoint::page, 0, ""},
		{"/snapshots/a%5Cb.jpg", 400, Endpoint::page, 0, ""},
		{"/snapshots/a\\b.jpg", 400, Endpoint::page, 0, ""},
		{"/snapshots/a%00.jpg", 400, Endpoint::page, 0, ""},
		{"/snapshots/a%2", 400, Endpoint::page, 0, ""},
		{"/snapshots/a%", 400, Endpoint::page, 0, ""},
		{"/snapshots/.x.jpg", 404, Endpoint::page, 0, ""},
		{"/snapshots/x.jpeg", 404, Endpoint::page, 0, ""},
		{"/snapshots/.jpg", 404, Endpoint::page, 0, ""},
		{"/snapshots/a b.jpg", 404, Endpoint::page, 0, ""},
		{"/api/../metrics", 400, Endpoint::page, 0, ""},
		{"/api/events/live/", 404, Endpoint::page, 0, ""},
		{"//", 404, Endpoint::page, 0, ""},
		{"", 400, Endpoint::page, 0, ""},
		{"api/events", 400, Endpoint::page, 0, ""},
		{"http://h/api/events", 400, Endpoint::page, 0, ""},
	};
	for (const auto &c : cases) {
		// Made anew for each row, so a message left by an earlier refusal cannot pass for this
		// one's.
		tarq::http::Refusal refusal;
		const auto r = tarq::http::route(c.path, &refusal);
		// A refused row ends here, because r is empty and must not be dereferenced below.
		if (c.status) {
			EXPECT_FALSE(r) << c.path;
			EXPECT_EQ(refusal.status, c.status) << c.path << ": " << refusal.message;
			EXPECT_FALSE(refusal.message.empty()) << c.path;
			continue;
		}
		// Fatal, since the next lines read through r. It ends the whole test, so the rows after a
		// failing one do not run.
		ASSERT_TRUE(r) << c.path << ": " << refusal.message;
		EXPECT_EQ(r->endpoint, c.endpoint) << c.path;
		EXPECT_EQ(r->id, c.id) << c.path;
		EXPECT_EQ(r->name, c.name) << c.path;
	}
}

// A missing after counts as 0 and a missing limit as kDefaultLimit. Values are decoded before they
// are read, so "after=%35" is 5, while a sign, an exponent or an escaped NUL refuses the whole
// query. The limit's accepted range is pinned at its upper edge by 1000 and 1001. Rows with ok
// false carry zeros that are not compared.
TEST(HttpRequest, TheEventsQueryTakesAfterAndABoundedLimit)
{
	static const struct {
		const char *query;
		bool ok;
		long long after;
		size_t limit;
	} cases[] = {
		{"", true, 0, tarq::http::kDefaultLimit},
		{"after=5&limit=10", true, 5, 10},
		{"limit=1000", true, 0, 1000},
		{"after=%35", true, 5, tarq::http::kDefaultLimit},
		{"other=x&after=2", true, 2, tarq::http::kDefaultLimit},
		{"&&after=3&", true, 3, tarq::http::kDefaultLimit},
		{"limit=1001", false, 0, 0},
		{"limit=0", false, 0, 0},
		{"limit", false, 0, 0},
		{"after=", false, 0, 0},
		{"after=-1", false, 0, 0},
		{"after=1e3", false, 0, 0},
		{"after=+3", false, 0, 0},
		{"after=1%00", false, 0, 0},
		{"after=%zz", false, 0, 0},
	};
	for (const auto &c : cases) {
		tarq::http::Refusal refusal;
		// Two steps: split_query takes the raw text apart, and events_query checks the values and
		// fills in the refusal.
		const auto q = tarq::http::events_query(tarq::http::split_query(c.query), &refusal);
		ASSERT_EQ(q.has_value(), c.ok) << c.query << ": " << refusal.message;
		if (q) {
			EXPECT_EQ(q->after, c.after) << c.query;
			EXPECT_EQ(q->limit, c.limit) << c.query;
		} else {
			EXPECT_EQ(refusal.status, 400) << c.query;
		}
	}
}

/* A name encoded for a link routes back to the same name, whatever its bytes. */
TEST(HttpRequest, AnEncodedCameraNameRoutesBackToItself)
{
	// "%2e" is the telling name. It must come back as those three characters, which works when the
	// percent sign is itself escaped and the path is decoded once; a second decoding would turn it
	// into "." and refuse it.
	for (const std::string name :
		{"cam-1", "cam 1", "a/b", "..", ".", "%2e", "k\\x", "caméra", "a?b#c"}) {
		const std::string path = "/api/cameras/" + tarq::http::percent_encode(name) + "/latest.jpg";
		tarq::http::Refusal refusal;
		const auto r = tarq::http::route(path, &refusal);
		// These names stay refused even when encoded, since the check is on the decoded name: of
		// the list, "a/b", "..", "." and "k\x" end here.
		if (name == ".." || name == "." || name.find('/') != std::string::npos ||
			name.find('\\') != std::string::npos) {
			EXPECT_FALSE(r) << name << " as " << path;
			continue;
		}
		ASSERT_TRUE(r) << name << " as " << path << ": " << refusal.message;
		EXPECT_EQ(r->name, name) << path;
	}
}

} // namespace
