/*
 * Tests of the metrics registry: its text, checked by promtool (the format's
 * own checker), and the names and clashes it refuses.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "host/core/metrics.h"

namespace {

namespace metrics = tarq::metrics;

/* promtool's verdict on text: empty when it passes, else what it said. */
std::string promtool(const std::string &text)
{
	// mkstemp fills in the X characters and creates the file; the descriptor is closed at once
	// because the text is written by name.
	char templ[] = "/tmp/tarq-metrics-XXXXXX";
	const int fd = mkstemp(templ);
	if (fd < 0) {
		return "mkstemp failed";
	}
	close(fd);
	// The stream closes at the end of the statement, so the whole text is on disk before the shell
	// opens it.
	std::ofstream(templ) << text;
	// Error output is joined to the pipe, so promtool's complaints end up in the returned text.
	FILE *p = popen(("promtool check metrics < " + std::string(templ) + " 2>&1").c_str(), "r");
	std::string out;
	char buf[256];
	while (p && fgets(buf, sizeof buf, p)) {
		out += buf;
	}
	// pclose waits for the command and gives its wait status; -1 stands for a pipe that never
	// opened.
	const int status = p ? pclose(p) : -1;
	unlink(templ);
	return status == 0 ? "" : "status " + std::to_string(status) + ": " + out;
}

TEST(Metrics, EveryTypeRendersAsPromtoolAccepts)
{
	metrics::Counter *c = metrics::counter("tarq_test_things_total", "Things \\ counted\nover lines",
		{{"kind", "a \"quoted\" \\ value\n"}});
	metrics::Gauge *g = metrics::gauge("tarq_test_level", "A level");
	metrics::Histogram *h = metrics::histogram("tarq_test_latency_seconds", "Latency", {0.001, 0.01, 0.1},
		{{"call", "Poll"}});
	ASSERT_TRUE(c && g && h);
	c->inc(3);
	g->set(-7);
	// Buckets are cumulative. One value is at most 0.001, the two of 0.005 bring the next bucket
	// to 3, and 0.05 brings the third to 4. The value 5.0 exceeds the largest bound, so it appears
	// only in +Inf and the count, which are 5.
	for (double v : {0.0005, 0.005, 0.005, 0.05, 5.0}) {
		h->observe(v);
	}
	ASSERT_TRUE(metrics::gauge_callback("tarq_test_stored", "Read at rendering", {}, [](double *v) {
		*v = 42;
		return true;
	}));
	const std::string text = metrics::render();
	EXPECT_EQ(promtool(text), "") << text;
	static const char *const lines[] = {
		"# HELP tarq_test_things_total Things \\\\ counted\\nover lines\n",
		"tarq_test_things_total{kind=\"a \\\"quoted\\\" \\\\ value\\n\"} 3\n",
		"tarq_test_level -7\n",
		"tarq_test_latency_seconds_bucket{call=\"Poll\",le=\"0.001\"} 1\n",
		"tarq_test_latency_seconds_bucket{call=\"Poll\",le=\"0.01\"} 3\n",
		"tarq_test_latency_seconds_bucket{call=\"Poll\",le=\"0.1\"} 4\n",
		"tarq_test_latency_seconds_bucket{call=\"Poll\",le=\"+Inf\"} 5\n",
		"tarq_test_latency_seconds_count{call=\"Poll\"} 5\n",
		"tarq_test_stored 42\n",
	};
	for (const char *line : lines) {
		EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
	}
	metrics::remove_callback("tarq_test_stored", {});
	// The sample must be gone from the next rendering once its callback is removed.
	EXPECT_EQ(metrics::render().find("tarq_test_stored 42"), std::string::npos);
}

TEST(Metrics, TheSameSeriesIsReturnedAgainAndClashesAreRefused)
{
	metrics::Counter *a = metrics::counter("tarq_test_same_total", "Same", {{"code", "200"}});
	EXPECT_EQ(metrics::counter("tarq_test_same_total", "Same", {{"code", "200"}}), a);
	EXPECT_NE(metrics::counter("tarq_test_same_total", "Same", {{"code", "404"}}), a);
	static const struct {
		const char *name;
		bool made;
	} cases[] = {
		{"tarq_test_same_total", false}, /* another help */
		{"tarq_test_no_suffix", false},  /* a counter must end in _total */
		{"9starts_with_digit_total", false},
		{"has-dash_total", false},
		{"", false},
		{"tarq_test_fine_total", true},
	};
	for (const auto &c : cases) {
		// The first row reuses a name registered above with the help "Same", so a different help
		// text is a clash.
		EXPECT_EQ(metrics::counter(c.name, "Other help") != nullptr, c.made) << c.name;
	}
	// The name already belongs to a counter, and one name cannot have two types.
	EXPECT_FALSE(metrics::gauge("tarq_test_same_total", "Same"));
	// The label le is reserved for histogram bounds, and names starting with two underscores are
	// reserved as well.
	EXPECT_FALSE(metrics::counter("tarq_test_labels_total", "L", {{"le", "1"}}));
	EXPECT_FALSE(metrics::counter("tarq_test_labels_total", "L", {{"__x", "1"}}));
	// Bucket bounds have to be given in ascending order.
	EXPECT_FALSE(metrics::histogram("tarq_test_unsorted", "U", {1.0, 0.5}));
}

} // namespace
