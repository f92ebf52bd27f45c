/*
 * Tests of the HTTP door against real clients: curl and raw sockets on
 * 127.0.0.1 port 0, the real audit store behind it. Each refusal, the
 * traversal attempts on the snapshot folder, the token, TLS, the limits, the
 * live stream, the latest pictures and the metrics.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "host/audit/auditlog.h"
#include "host/camera/camera.h"
#include "host/core/metrics.h"
#include "host/http/http_server.h"
#include "host/media/frame.h"
#include "tarq/auditlog.h"
#include "tarq/config.h"
#include "tarq/obj2.h"
#include "tests/support/pki.h"
#include "tests/unit/host/http/http_client.h"

namespace {

namespace audit = tarq::auditlog;
using namespace std::chrono_literals;
using tarq_test::get;
using tarq_test::raw_request;
using tarq_test::RawConnection;

// Drops one reference, so a Json must hold a value the test owns, such as the root from
// json_loads. What json_object_get and json_array_get return is borrowed from that root and must
// not be wrapped.
struct JsonDeleter {
	void operator()(json_t *v) const { json_decref(v); }
};
using Json = std::unique_ptr<json_t, JsonDeleter>;

// JSON_DECODE_ANY lets the top level be any JSON value, not just an object or array. Text that
// does not parse gives an empty Json, and the jansson getters then answer null or 0, so the checks
// fail without a crash.
Json parse(const std::string &text)
{
	return Json(json_loads(text.c_str(), JSON_DECODE_ANY, nullptr));
}

/* A video frame of stream 1 with a 4:2:0 picture of one grey level. */
tarq_frame *picture_frame(int width, int height, int luma)
{
	tarq::frames::Info info;
	info.codec = TARQ_CODEC_H264;
	info.width = width;
	info.height = height;
	tarq_frame *frame = tarq::frames::create(info, nullptr);
	AVFrame *p = av_frame_alloc();
	p->format = AV_PIX_FMT_YUVJ420P;
	p->width = width;
	p->height = height;
	// Format, width and height must be set before this call, which sizes the planes from them.
	av_frame_get_buffer(p, 0);
	// Plane 0 is brightness at full size, and the two colour planes are half as wide and half as
	// high: for 64x48, 48 rows of 64 bytes and then twice 24 rows of 32. The value 128 means no
	// colour. Rows are filled one by one because linesize may be larger than the visible width.
	for (int plane = 0; plane < 3; ++plane) {
		for (int y = 0; y < (plane ? height / 2 : height); ++y) {
			memset(p->data[plane] + y * p->linesize[plane], plane ? 128 : luma,
				plane ? width / 2 : width);
		}
	}
	// The frame gets the picture here, and p is neither used nor freed by this function
	// afterwards.
	tarq_frame_set_data(frame, TARQ_FRAMEDATA_DECODED, p, 0, nullptr);
	return frame;
}

// The mode is set with chmod after the write, so the umask does not alter it.
void write_file(const std::string &path, const std::string &text, mode_t mode = 0600)
{
	// The unnamed stream is destroyed at the end of this statement, which flushes and closes the
	// file before anyone reads it.
	std::ofstream(path, std::ios::binary) << text;
	chmod(path.c_str(), mode);
}

// Reads one sample out of the metrics text; a series that is not there counts as 0. The newline
// before and the space after make the name match a whole series at the start of a line, not a
// longer name or a comment line. For series "a" in "\na 5" the match is at 0, and 0 + 1 + 2 points
// at the 5.
std::uint64_t metric_value(const std::string &text, const std::string &series)
{
	const std::size_t at = text.find("\n" + series + " ");
	return at == std::string::npos ? 0
				       : std::strtoull(text.c_str() + at + series.size() + 2, nullptr, 10);
}

// Each test gets a folder, an audit store and settings of its own, but no running server: a test
// changes settings_ first and then calls start(), or tries Server::start itself when it expects a
// refusal.
class HttpServer : public ::testing::Test {
protected:
	void SetUp() override
	{
		char templ[] = "/tmp/tarq-http-XXXXXX";
		// mkdtemp writes the chosen name over the X's, so templ has to be a writable array.
		ASSERT_NE(mkdtemp(templ), nullptr);
		dir_ = templ;
		std::filesystem::create_directory(dir_ + "/snapshots");
		std::string error;
		ASSERT_TRUE(audit::start(dir_ + "/audit.db", &error)) << error;
		// Port 0 lets the kernel pick a free port, so tests do not clash over a fixed one; port()
		// and url() tell which it was.
		settings_.listen = "127.0.0.1:0";
		settings_.snapshot_dir = dir_ + "/snapshots";
		// A short poll, so that the live stream tests see new events quickly.
		settings_.live_poll = 20ms;
	}
	// The order matters: the server answers from the store and the cameras, so it goes first, and
	// the cameras go before the categories they were created from. The folder is removed last,
	// after the store in it has stopped. GoogleTest runs this even when the test body stopped at a
	// failed ASSERT.
	void TearDown() override
	{
		server_.reset();
		audit::stop();
		cameras_.clear();
		for (tarq_category *c : categories_) {
			tarq_category_destroy(c);
		}
		std::filesystem::remove_all(dir_);
	}

	// Call it after the last change to settings_. Until it has run, server_ is null and port()
	// must not be used.
	void start()
	{
		std::string error;
		server_ = tarq::http::Server::start(settings_, &error);
		ASSERT_TRUE(server_) << error;
	}
	int port() const { return server_->port(); }

	/* Stores an event of device "fibre-1" in track ctx at lat, lng, asking one snapshot of camera. */
	void store(const std::string &ctx, double lat, double lng, const char *camera = nullptr)
	{
		// Fixed, so the time in the answer can be compared exactly: these seconds and microseconds
		// are 2025-12-25T22:00:00.123456Z.
		timeval created{1766700000, 123456};
		tarq_auditentry *e = tarq_auditentry_alloc2("fibre-1", TARQ_AUDIT_SOURCE_SENSOR, 81,
			ctx.c_str(), &created);
		// The coordinate is stored as text, 51.5 becoming {"value":"51.500000"}, while the events
		// test expects a JSON number back.
		tarq_auditentry_add_classifier2(e, "GEO-lat", "{\"value\":\"%.6f\"}", lat);
		tarq_auditentry_add_classifier2(e, "GEO-lng", "{\"value\":\"%.6f\"}", lng);
		tarq_auditentry_add_classifier2(e, "GEO-Sintela-class", "{\"value\":\"%s\"}", "vehicle");
		tarq_auditentry_add_classifier2(e, "GEO-Sintela-id", "{\"value\":\"%s\"}", "t-7");
		if (camera) {
			tarq_auditentry_add_witness(e, camera);
			tarq_auditentry_add_snapshot_w_retry(e, camera, 0);
		}
		// The result is kept and checked after the reference is dropped, so a failed push does not
		// leak the entry.
		const int pushed = tarq_auditlog_push(e);
		ao2_ref(e, -1);
		ASSERT_EQ(pushed, 0);
		// Waits until the event is written, so a request sent after store() can find it. The tests
		// also rely on ids then following the order of the calls: 1, 2, 3.
		ASSERT_TRUE(audit::flush(10s));
	}

	// The returned pointer is borrowed: cameras_ owns the camera until TearDown. It stays valid
	// when more cameras are added, because the vector moves the unique_ptrs and not the cameras.
	tarq::camera::Camera *camera(const char *objid)
	{
		tarq_category *cfg = tarq_category_new(objid, "", -1);
		// There is no such file; the pictures in these tests are the ones a test pushes into the
		// sink.
		tarq_variable_append(cfg, tarq_variable_new("URL", "/nonexistent.mp4", ""));
		categories_.push_back(cfg);
		cameras_.push_back(tarq::camera::Camera::create(cfg, objid));
		return cameras_.back().get();
	}

	std::string dir_;
	tarq::http::Settings settings_;
	std::unique_ptr<tarq::http::Server> server_;
	// Raw pointers, destroyed by hand in TearDown once the cameras are gone.
	std::vector<tarq_category *> categories_;
	std::vector<std::unique_ptr<tarq::camera::Camera>> cameras_;
};

TEST_F(HttpServer, EventsComeInIdOrderWithTheirFieldsAndAreBoundedByLimit)
{
	start();
	store("track-a", 51.5, -0.12, "cam-1");
	store("track-a", 51.6, -0.13);
	store("track-b", 52.0, 1.0);

	std::string body;
	// url() ends in a slash, so the path is added without one. The single quotes keep the shell
	// from reading the & as its own.
	ASSERT_EQ(tarq_test::curl("'" + server_->url() + "api/events?after=1&limit=5'", &body), 200) << body;
	Json all = parse(body);
	ASSERT_TRUE(all) << body;
	EXPECT_EQ(json_integer_value(json_object_get(all.get(), "last_id")), 3);
	json_t *events = json_object_get(all.get(), "events");
	// The array is borrowed from all, which must outlive it. Of ids 1 to 3, after=1 leaves out 1
	// itself, so two remain although the limit is 5.
	ASSERT_EQ(json_array_size(events), 2u) << body;
	EXPECT_EQ(json_integer_value(json_object_get(json_array_get(events, 0), "id")), 2);
	EXPECT_EQ(json_integer_value(json_object_get(json_array_get(events, 1), "id")), 3);

	// With no after, reading starts at the oldest event, so a limit of 1 gives id 1, the one
	// stored with a camera.
	ASSERT_EQ(tarq_test::curl("'" + server_->url() + "api/events?limit=1'", &body), 200);
	Json one = parse(body);
	json_t *first = json_array_get(json_object_get(one.get(), "events"), 0);
	ASSERT_TRUE(first) << body;
	EXPECT_EQ(json_array_size(json_object_get(one.get(), "events")), 1u);
	EXPECT_STREQ(json_string_value(json_object_get(first, "time")), "2025-12-25T22:00:00.123456Z");
	EXPECT_STREQ(json_string_value(json_object_get(first, "device")), "fibre-1");
	EXPECT_STREQ(json_string_value(json_object_get(first, "context")), "track-a");
	EXPECT_STREQ(json_string_value(json_object_get(first, "target")), "t-7");
	EXPECT_STREQ(json_string_value(json_object_get(first, "class")), "vehicle");
	EXPECT_DOUBLE_EQ(json_real_value(json_object_get(first, "lat")), 51.5);
	EXPECT_DOUBLE_EQ(json_real_value(json_object_get(first, "lng")), -0.12);
	EXPECT_STREQ(json_string_value(json_array_get(json_object_get(first, "witnesses"), 0)), "cam-1");
	json_t *snap = json_array_get(json_object_get(first, "snapshots"), 0);
	EXPECT_STREQ(json_string_value(json_object_get(snap, "device")), "cam-1");
	// Nothing in this test takes the picture that the event asked for, so its snapshot is still
	// waiting.
	EXPECT_TRUE(json_is_true(json_object_get(snap, "pending"))) << body;

	ASSERT_EQ(tarq_test::curl("'" + server_->url() + "api/events/3'", &body), 200);
	Json third = parse(body);
	EXPECT_STREQ(json_string_value(json_object_get(third.get(), "context")), "track-b");
	// Ids end at 3, so 4 is well formed but unknown: 404, not 400.
	EXPECT_EQ(tarq_test::curl("'" + server_->url() + "api/events/4'", &body), 404) << body;
}

TEST_F(HttpServer, DevicesCamerasPageAndMetricsAnswer)
{
	camera("cam-1");
	start();
	std::string body;
	ASSERT_EQ(tarq_test::curl("'" + server_->url() + "api/cameras'", &body), 200);
	Json cams = parse(body);
	ASSERT_EQ(json_array_size(cams.get()), 1u) << body;
	EXPECT_STREQ(json_string_value(json_object_get(json_array_get(cams.get(), 0), "latest")),
		"/api/cameras/cam-1/latest.jpg");
	ASSERT_EQ(tarq_test::curl("'" + server_->url() + "api/devices'", &body), 200);
	// The unnamed Json lives until the end of the full expression, so the borrowed pointer is
	// still good while it is tested.
	EXPECT_TRUE(json_is_array(parse(body).get())) << body;
	ASSERT_EQ(tarq_test::curl("'" + server_->url() + "'", &body), 200);
	EXPECT_NE(body.find("<html"), std::string::npos);
	/* HEAD: the same headers, no body. */
	const tarq_test::Reply head =
		raw_request(port(), "HEAD / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
	EXPECT_EQ(head.status, 200);
	EXPECT_NE(head.head.find("Content-Type: text/html"), std::string::npos) << head.head;
	// raw_request reads until the server closes, so a body sent by mistake would show up here.
	EXPECT_EQ(head.body, "");
	ASSERT_EQ(tarq_test::curl("'" + server_->url() + "metrics'", &body), 200);
	EXPECT_NE(body.find("# TYPE tarq_http_requests_total counter"), std::string::npos) << body;
}

/* Each refusal: its status, and a body that says why. */
TEST_F(HttpServer, EveryRefusalHasItsStatusAndAReason)
{
	// Lowered so that the 2000 bytes of big go past it, whether they come as a header, a body or a
	// chunk. The chunk's size line, 7d0, is 2000 in hexadecimal. The length near 2^64 is 2^64 - 1,
	// which would wrap round if anything were added to it before the comparison.
	settings_.max_request_bytes = 1024;
	start();
	const std::string big(2000, 'x');
	static const struct {
		const char *name;
		// A string and not a char pointer, because some requests are put together with big.
		std::string request;
		int status;
		const char *reason;
	} cases[] = {
		{"unknown path", "GET /nothing HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 404,
			"no such page"},
		{"bad event id", "GET /api/events/x1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 400,
			"event id"},
		{"event id zero", "GET /api/events/0 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 400,
			"event id"},
		{"limit too big",
			"GET /api/events?limit=1001 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 400,
			"limit must be"},
		{"limit zero", "GET /api/events?limit=0 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
			400, "limit must be"},
		{"after negative",
			"GET /api/events?after=-1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 400,
			"after must be"},
		{"after overflows",
			"GET /api/events?after=99999999999999999999 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
			400, "after must be"},
		{"bad escape", "GET /api/%zzevents HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 400,
			"bad escape"},
		{"NUL escape", "GET /api/events%00 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 400,
			"bad escape"},
		{"POST",
			"POST /api/events HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
			405, "only GET and HEAD"},
		{"DELETE", "DELETE /api/events/1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 405,
			"only GET and HEAD"},
		{"header too large",
			"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + big + "\r\nConnection: close\r\n\r\n", 413,
			"larger than 1024"},
		{"body too large",
			"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 2000\r\nConnection: close\r\n\r\n" +
				big,
			413, "larger than 1024"},
		{"a length near 2^64",
			"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 18446744073709551615\r\nConnection: close\r\n\r\n",
			413, "larger than 1024"},
		{"chunked body too large",
			"GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n7d0\r\n" +
				big + "\r\n0\r\n\r\n",
			413, "larger than 1024"},
	};
	for (const auto &c : cases) {
		// A connection for each case, so what one refusal does to its connection cannot touch the
		// next.
		const tarq_test::Reply r = raw_request(port(), c.request);
		EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.head;
		EXPECT_NE(r.body.find(c.reason), std::string::npos) << c.name << ": " << r.body;
		// HTTP requires a 405 to name the methods that are allowed.
		if (c.status == 405) {
			EXPECT_NE(r.head.find("Allow: GET, HEAD"), std::string::npos) << c.name;
		}
	}
}

/* Only plain files of the snapshot folder, by a plain name. */
TEST_F(HttpServer, SnapshotsServeOnlyPlainFilesOfTheirFolder)
{
	write_file(dir_ + "/snapshots/1-0.jpg", "JPEGBYTES");
	// Placed one level above the snapshot folder, just where a working ".." would lead.
	write_file(dir_ + "/secret.jpg", "SECRET");
	// The link and the folder below have names that pass the name rules, so they can be turned
	// away by what they are, not by how they are called.
	ASSERT_EQ(symlink((dir_ + "/secret.jpg").c_str(), (dir_ + "/snapshots/link.jpg").c_str()), 0);
	std::filesystem::create_directory(dir_ + "/snapshots/folder.jpg");
	start();

	const tarq_test::Reply ok = get(port(), "/snapshots/1-0.jpg");
	EXPECT_EQ(ok.status, 200);
	EXPECT_EQ(ok.body, "JPEGBYTES");
	EXPECT_NE(ok.head.find("Content-Type: image/jpeg"), std::string::npos);

	// Names that climb, hide a slash or carry a NUL give 400; names that are acceptable or merely
	// unknown but lead to no plain file give 404.
	static const struct {
		const char *target;
		int status;
	} cases[] = {
		{"/snapshots/../secret.jpg", 400},
		{"/snapshots/%2e%2e/secret.jpg", 400},
		{"/snapshots/%2E%2E/secret.jpg", 400},
		{"/snapshots/..%2fsecret.jpg", 400},
		{"/snapshots/..%2Fsecret.jpg", 400},
		{"/snapshots/..%5csecret.jpg", 400},
		{"/snapshots/.%2e/secret.jpg", 400},
		{"/snapshots/./1-0.jpg", 400},
		{"/snapshots/link.jpg", 404},
		{"/snapshots/folder.jpg", 404},
		{"/snapshots/missing.jpg", 404},
		{"/snapshots/.hidden.jpg", 404},
		{"/snapshots/audit.db", 404},
		{"/snapshots/1-0.jpg%00.png", 400},
		{"/snapshots/", 404},
		{"/snapshots/sub/1-0.jpg", 404},
	};
	for (const auto &c : cases) {
		// Sent over a raw socket because curl by default resolves "/../" itself before sending,
		// and the server would not see it.
		const tarq_test::Reply r = get(port(), c.target);
		EXPECT_EQ(r.status, c.status) << c.target << "\n" << r.head;
		// Checked apart from the status, so the file's content may not slip out in an error body
		// either.
		EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << c.target;
	}
}

// Three starts with the same address: with no token file it is refused, with a file of mode 0644
// it is refused again, and with mode 0600 it runs.
TEST_F(HttpServer, ANonLoopbackAddressNeedsATokenFile)
{
	settings_.listen = "0.0.0.0:0";
	std::string error;
	EXPECT_FALSE(tarq::http::Server::start(settings_, &error));
	EXPECT_NE(error.find("token_file"), std::string::npos) << error;

	// The file ends in a newline but the accepted header has none, so the newline must not count
	// as part of the token.
	write_file(dir_ + "/token", "s3cret\n", 0644);
	settings_.token_file = dir_ + "/token";
	EXPECT_FALSE(tarq::http::Server::start(settings_, &error));
	EXPECT_NE(error.find("readable by every user"), std::string::npos) << error;

	chmod(settings_.token_file.c_str(), 0600);
	start();
	static const struct {
		const char *name;
		const char *header;
		int status;
	} cases[] = {
		{"no header", "", 401},
		{"wrong token", "Authorization: Bearer s3creT\r\n", 401},
		{"a prefix of it", "Authorization: Bearer s3cre\r\n", 401},
		{"longer", "Authorization: Bearer s3cret2\r\n", 401},
		{"another scheme", "Authorization: Basic s3cret\r\n", 401},
		{"the token", "Authorization: Bearer s3cret\r\n", 200},
	};
	for (const auto &c : cases) {
		// One good path, one unknown and one malformed: without the token all three must give the
		// same 401, so a caller cannot learn from the status which paths exist.
		for (const char *target : {"/api/events", "/nothing", "/snapshots/../x.jpg"}) {
			const tarq_test::Reply r = get(port(), target, c.header);
			// With the right token each path gets its own status: 200 for the events, 404 for
			// "/nothing", which the 'n' after the slash picks out, and 400 for the climbing path.
			const int want = c.status == 200 ? (std::string(target) == "/api/events" ? 200
									   : target[1] == 'n'    ? 404
												 : 400)
							 : 401;
			EXPECT_EQ(r.status, want) << c.name << " " << target;
			if (want == 401) {
				EXPECT_NE(r.head.find("WWW-Authenticate: Bearer"), std::string::npos)
					<< c.name;
			}
		}
	}
}

TEST_F(HttpServer, BadSettingsAreRefusedWithTheirReason)
{
	static const struct {
		const char *listen;
		const char *cert;
		const char *key;
		const char *reason;
	} cases[] = {
		{"127.0.0.1", "", "", "not host:port"},
		{"127.0.0.1:99999", "", "", "port must be"},
		{"example.com:80", "", "", "IPv4 address"},
		{"[::1:80", "", "", "IPv4 address"},
		{"127.0.0.1:0", "/nonexistent.pem", "", "both certificate_file and privatekey_file"},
		{"127.0.0.1:0", "/nonexistent.pem", "/nonexistent.key", "cannot read '/nonexistent.pem'"},
	};
	// All three settings are written in every round, so nothing carries over from the row before.
	for (const auto &c : cases) {
		settings_.listen = c.listen;
		settings_.certificate_file = c.cert;
		settings_.privatekey_file = c.key;
		std::string error;
		EXPECT_FALSE(tarq::http::Server::start(settings_, &error)) << c.listen;
		EXPECT_NE(error.find(c.reason), std::string::npos) << c.listen << ": " << error;
	}
}

TEST_F(HttpServer, ServesOverTlsWithTheConfiguredCertificate)
{
	settings_.certificate_file = tarq_test::pki("server.pem");
	settings_.privatekey_file = tarq_test::pki("server.key");
	start();
	// rfind with position 0 can match just at the start, so this tests the prefix.
	EXPECT_EQ(server_->url().rfind("https://", 0), 0u);
	std::string body;
	// --cacert makes curl check the server's certificate against this CA, so a 200 also shows that
	// the configured certificate was the one presented.
	EXPECT_EQ(tarq_test::curl("--cacert " + tarq_test::pki("ca.pem") + " '" + server_->url() +
				  "api/events'",
			  &body),
		200)
		<< body;
	/* A client that trusts another CA gets no answer. */
	EXPECT_EQ(tarq_test::curl("--cacert " + tarq_test::pki("other-ca.pem") + " '" + server_->url() +
			  "api/events'"),
		0);
}

TEST_F(HttpServer, PastMaxConnectionsAnswers503AndAnIdleConnectionIsClosed)
{
	settings_.max_connections = 1;
	// Well below the 10 seconds that RawConnection waits for a read, so closed_by_peer() sees the
	// close and not its own time-out.
	settings_.connection_timeout = 1s;
	start();
	RawConnection first(port());
	// No "Connection: close", so the connection stays open after the answer and goes on holding
	// the one place.
	ASSERT_TRUE(first.send_all("GET /api/events HTTP/1.1\r\nHost: h\r\n\r\n"));
	// Reading the answer first makes sure the server has taken this connection before the second
	// one comes.
	ASSERT_NE(first.read_until("\"last_id\"").find("200 OK"), std::string::npos) << first.text();

	const tarq_test::Reply second = get(port(), "/api/events");
	EXPECT_EQ(second.status, 503) << second.head;
	EXPECT_NE(second.body.find("too many connections"), std::string::npos) << second.body;

	/* The first one, kept open and idle, is closed by the server's time-out. */
	EXPECT_TRUE(first.closed_by_peer());
	/*
	 * The server counts a connection gone a moment after the client sees it
	 * closed: a client that tries again gets in, within a bounded time.
	 */
	int status = 0;
	const auto deadline = std::chrono::steady_clock::now() + 10s;
	// A refused try returns at once with 503, so this simply asks again on a new connection until
	// it gets in or the 10 seconds are over.
	while (status != 200 && std::chrono::steady_clock::now() < deadline) {
		status = get(port(), "/api/events").status;
	}
	EXPECT_EQ(status, 200);
}

/* A HEAD answer has no body, even of an endless stream: the next answer on the connection is read as sent. */
TEST_F(HttpServer, AHeadOfTheLiveStreamLeavesTheConnectionInStep)
{
	start();
	RawConnection c(port());
	// Both requests go out together on one connection, so the second answer follows directly after
	// the first.
	ASSERT_TRUE(c.send_all("HEAD /api/events/live HTTP/1.1\r\nHost: h\r\n\r\n"
			       "GET /api/events HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
	// "last_id" belongs to the events answer, so the text holds both answers' heads by then.
	const std::string text = c.read_until("\"last_id\"");
	const std::size_t end = text.find("\r\n\r\n");
	ASSERT_NE(end, std::string::npos) << text;
	EXPECT_NE(text.substr(0, end).find("text/event-stream"), std::string::npos) << text;
	// The 12 characters after the first blank line must begin the second answer; a single stray
	// body byte would shift them.
	EXPECT_EQ(text.substr(end + 4, 12), "HTTP/1.1 200") << text;
}

TEST_F(HttpServer, TheLiveStreamSendsEachStoredEventAndResumesFromLastEventId)
{
	store("track-a", 51.0, 0.1);
	start();
	RawConnection live(port());
	ASSERT_TRUE(live.send_all("GET /api/events/live HTTP/1.1\r\nHost: h\r\n\r\n"));
	// Waiting for the retry line shows that the stream has begun. Events stored earlier than that
	// could fall before its starting point and not be sent.
	ASSERT_NE(live.read_until("retry: 2000").find("text/event-stream"), std::string::npos) << live.text();
	/* The first event was stored before the stream began: only the new ones come. */
	store("track-a", 51.1, 0.2);
	store("track-b", 51.2, 0.3);
	// The last event ends the wait, so ids 1 and 2 can be looked for in what came before it.
	const std::string text = live.read_until("id: 3\n");
	EXPECT_EQ(text.find("id: 1\n"), std::string::npos) << text;
	ASSERT_NE(text.find("id: 2\n"), std::string::npos) << text;
	ASSERT_NE(text.find("id: 3\n"), std::string::npos) << text;
	EXPECT_LT(text.find("id: 2\n"), text.find("id: 3\n"));
	EXPECT_NE(text.find("\"context\":\"track-b\""), std::string::npos) << text;

	RawConnection resumed(port());
	// The header names the last event the client has seen, so sending goes on after it: with 1,
	// ids 2 and 3 come and 1 does not.
	ASSERT_TRUE(resumed.send_all("GET /api/events/live HTTP/1.1\r\nHost: h\r\nLast-Event-ID: 1\r\n\r\n"));
	const std::string again = resumed.read_until("id: 3\n");
	EXPECT_NE(again.find("id: 2\n"), std::string::npos) << again;
	EXPECT_EQ(again.find("id: 1\n"), std::string::npos) << again;

	RawConnection from_start(port());
	// after=0 lies before the first id, so the stream starts with the events already stored.
	ASSERT_TRUE(from_start.send_all("GET /api/events/live?after=0 HTTP/1.1\r\nHost: h\r\n\r\n"));
	EXPECT_NE(from_start.read_until("id: 3\n").find("id: 1\n"), std::string::npos) << from_start.text();

	/* A stop ends the open streams rather than wait for their clients. */
	server_.reset();
	// Reads away what is still buffered and then needs a real close; a server that kept the stream
	// open would run into the read time-out and give false.
	EXPECT_TRUE(live.closed_by_peer());
	EXPECT_TRUE(from_start.closed_by_peer());
}

TEST_F(HttpServer, ACamerasLatestPictureIsEncodedOncePerPicture)
{
	tarq::camera::Camera *cam = camera("cam-1");
	camera("cam-dark");
	start();
	// The count is taken inside the process and compared as a difference, so encodings from other
	// tests do not matter.
	const auto encoded = [] {
		return metric_value(tarq::metrics::render(), "tarq_http_latest_pictures_encoded_total");
	};
	// The camera is known but has no picture yet, so 503; a name that no camera has gives 404.
	EXPECT_EQ(get(port(), "/api/cameras/cam-dark/latest.jpg").status, 503);
	EXPECT_EQ(get(port(), "/api/cameras/nobody/latest.jpg").status, 404);

	cam->sink()->push(picture_frame(64, 48, 200));
	const std::uint64_t before = encoded();
	const tarq_test::Reply a = get(port(), "/api/cameras/cam-1/latest.jpg");
	const tarq_test::Reply b = get(port(), "/api/cameras/cam-1/latest.jpg");
	ASSERT_EQ(a.status, 200);
	// The two bytes with which a JPEG file starts.
	EXPECT_EQ(a.body.substr(0, 2), "\xff\xd8");
	EXPECT_EQ(a.body, b.body);
	// Two requests for one picture add one, so the second was answered from the first's encoding.
	EXPECT_EQ(encoded(), before + 1);

	// Another grey level, so the new JPEG must differ from a; an answer kept from the old picture
	// would fail here and in the count.
	cam->sink()->push(picture_frame(64, 48, 30));
	const tarq_test::Reply c = get(port(), "/api/cameras/cam-1/latest.jpg");
	ASSERT_EQ(c.status, 200);
	EXPECT_NE(c.body, a.body);
	EXPECT_EQ(encoded(), before + 2);
	cam->sink()->clear();
}

TEST_F(HttpServer, MetricsCountTheAnswersByStatusAndPassPromtool)
{
	start();
	const auto count = [](int code) {
		return metric_value(tarq::metrics::render(),
			"tarq_http_requests_total{code=\"" + std::to_string(code) + "\"}");
	};
	// The starting counts, since other tests in the same process may already have added to them.
	const std::uint64_t not_found = count(404), bad = count(400);
	for (int i = 0; i < 3; ++i) {
		EXPECT_EQ(get(port(), "/missing").status, 404);
	}
	EXPECT_EQ(get(port(), "/api/events?limit=x").status, 400);
	EXPECT_EQ(count(404), not_found + 3);
	EXPECT_EQ(count(400), bad + 1);

	std::string body;
	ASSERT_EQ(tarq_test::curl("'" + server_->url() + "metrics'", &body), 200);
	const std::string file = dir_ + "/metrics.txt";
	write_file(file, body);
	// promtool reads the page on its standard input, and its complaints are sent into out so that
	// a failure can show them. The file lies in dir_, which TearDown removes.
	const std::string cmd = "promtool check metrics < " + file + " 2>&1";
	FILE *p = popen(cmd.c_str(), "r");
	ASSERT_TRUE(p);
	std::string out;
	char buf[256];
	while (fgets(buf, sizeof buf, p)) {
		out += buf;
	}
	// pclose gives the command's exit status, 0 when promtool accepts the text. A machine without
	// promtool fails here too, as the shell then reports an error.
	EXPECT_EQ(pclose(p), 0) << out << "\n" << body;
}

} // namespace
