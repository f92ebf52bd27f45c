/*
 * Tests of a Sintela device's lifecycle: init from the device's attributes,
 * stop, stats, control and destroy, linked against the host library.
 *
 * The allocation checks of init are driven by link-time wrappers (see
 * CMakeLists.txt: -Wl,--wrap) around the four host calls whose failure init
 * handles; they pass every call through unless a test arms one to fail once.
 * Only the module's and the tests' own references are wrapped, never the
 * host's calls among its own services.
 *
 * Everything runs on the test's thread.
 */
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host/core/logger.h"
#include "host/core/obj2.h"
#include "host/core/options.h"
#include "host/core/utils.h"
#include "host/grpc/grpc.h"
#include "host/testing/auditlog_capture.h"
#include "tarq/config.h"
#include "tarq/device.h"
#include "tarq/grpc.h"
#include "tarq/obj2.h"
#include "tarq/options.h"
#include "tarq/utils.h"

#include "fault_injection.h"
#include "sintela.h"
#include "tests/support/zentrop_responses.h"

/* Link-time fault injection: each wrapper fails once when armed. */
namespace {

enum class Fault {
	none,
	calloc,
	str_replace,
	client_create,
	container
};
zentrop_test::FaultInjection<Fault> faults;

} // namespace

extern "C" {
void *__real___tarq_calloc(size_t count, size_t size, const char *file, int line, const char *func);
char *__real_tarq_str_replace(const char *text, const char *search, const char *replacement);
struct tarq_grpc_client *__real_tarq_grpc_client_create(const char *host, uint16_t port);
struct ao2_container *__real___ao2_container_alloc_hash(unsigned int ao2_options,
	unsigned int container_options, unsigned int n_buckets, ao2_hash_fn *hash_fn, ao2_sort_fn *sort_fn,
	ao2_callback_fn *cmp_fn, const char *tag, const char *file, int line, const char *func);

void *__wrap___tarq_calloc(size_t count, size_t size, const char *file, int line, const char *func)
{
	return faults.fire(Fault::calloc) ? nullptr : __real___tarq_calloc(count, size, file, line, func);
}

char *__wrap_tarq_str_replace(const char *text, const char *search, const char *replacement)
{
	return faults.fire(Fault::str_replace) ? nullptr : __real_tarq_str_replace(text, search, replacement);
}

struct tarq_grpc_client *__wrap_tarq_grpc_client_create(const char *host, uint16_t port)
{
	return faults.fire(Fault::client_create) ? nullptr : __real_tarq_grpc_client_create(host, port);
}

struct ao2_container *__wrap___ao2_container_alloc_hash(unsigned int ao2_options,
	unsigned int container_options, unsigned int n_buckets, ao2_hash_fn *hash_fn, ao2_sort_fn *sort_fn,
	ao2_callback_fn *cmp_fn, const char *tag, const char *file, int line, const char *func)
{
	if (faults.fire(Fault::container))
		return nullptr;
	return __real___ao2_container_alloc_hash(ao2_options, container_options, n_buckets, hash_fn, sort_fn,
		cmp_fn, tag, file, line, func);
}
}

namespace {

using Attrs = std::vector<std::pair<std::string, std::string>>;

struct CategoryDestroy {
	void operator()(tarq_category *category) const { tarq_category_destroy(category); }
};
using Category = std::unique_ptr<tarq_category, CategoryDestroy>;

Category make_category(const Attrs &attrs)
{
	Category category(tarq_category_new("", "", -1));
	for (const auto &[name, value] : attrs)
		tarq_variable_append(category.get(), tarq_variable_new(name.c_str(), value.c_str(), ""));
	return category;
}

/* A device made by init, destroyed with the test's scope. */
struct Device {
	void *impl = nullptr;
	Device() = default;
	Device(const Device &) = delete;
	Device &operator=(const Device &) = delete;
	~Device() { sintela_sensor_destroy(impl); }
	sintela_sensor *operator->() const { return static_cast<sintela_sensor *>(impl); }
};

/* What tests count as "left behind": tracked blocks and live host objects. */
struct Account {
	size_t blocks = tarq::utils::outstanding();
	size_t objects = tarq::obj2::live();
	bool operator==(const Account &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Account &a)
{
	return os << a.blocks << " blocks, " << a.objects << " objects";
}

/* PEM-like texts with real line breaks, and the key's body, which no log may show. */
const std::string certificate =
	"-----BEGIN CERTIFICATE-----\nMIIBcertificatebody\n-----END CERTIFICATE-----\n";
const std::string private_key = "-----BEGIN PRIVATE KEY-----\nMIIEsecretkeybody\n-----END PRIVATE KEY-----\n";
constexpr const char *key_body = "MIIEsecretkeybody";

/* The CREDENTIALS JSON, its line breaks written as the given escape. */
std::string credentials(const std::string &escape, bool with_certificate = true, bool with_key = true)
{
	auto escaped = [&](std::string text) {
		for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += escape.size())
			text.replace(at, 1, escape);
		return text;
	};
	std::string json = "{";
	if (with_certificate)
		json += "\"certificate\":\"" + escaped(certificate) + "\"";
	if (with_key)
		json += std::string(with_certificate ? "," : "") + "\"privatekey\":\"" +
			escaped(private_key) + "\"";
	return json + "}";
}

const std::string twice = "\\\\n"; /* backslash, backslash, n */
const std::string once = "\\n";    /* backslash, n */

Attrs device(const std::string &port, const std::string &creds)
{
	return {{"DEVIP", "192.0.2.7"}, {"HTTP_PORT", port}, {"CREDENTIALS", creds}};
}

class SensorTest : public ::testing::Test {
protected:
	tarq::options::Scoped options_;
	tarq::log::Capture log_;
};

/* ---- init ------------------------------------------------------------ */

struct InitCase {
	const char *name;
	Attrs attrs;
	const char *error; /* the one error line, or nullptr for success */
	uint16_t port = 0;
	const char *warning = nullptr; /* the one warning of a success, if any */
};

/* Runs init on the case's attributes and checks its outcome and that nothing is left behind. */
void check_init(const InitCase &c)
{
	tarq::log::Capture log;
	const Account before;
	Category cfg = make_category(c.attrs);
	Device dev;
	void *impl = &dev; /* a failure must not store through impl */
	const int result = sintela_sensor_init(cfg.get(), "1f", &impl);
	if (result == 0)
		dev.impl = impl;
	const auto lines = log.lines();
	if (c.error) {
		EXPECT_EQ(result, -1) << c.name;
		EXPECT_EQ(impl, &dev) << c.name;
		EXPECT_EQ(lines.size(), 1u) << c.name << ": only the first failure is reported";
		if (!lines.empty()) {
			EXPECT_EQ(lines[0].level, TARQ_LOG_ERROR) << c.name;
			EXPECT_EQ(lines[0].message, c.error) << c.name;
		}
	} else if (result != 0) {
		ADD_FAILURE() << c.name << ": init failed: " << (lines.empty() ? "" : lines.back().message);
	} else {
		if (c.warning) {
			ASSERT_EQ(lines.size(), 1u) << c.name;
			EXPECT_EQ(lines[0].level, TARQ_LOG_WARNING) << c.name;
			EXPECT_EQ(lines[0].message, c.warning) << c.name;
		} else {
			EXPECT_TRUE(lines.empty()) << c.name;
		}
		EXPECT_EQ(dev->cfg, cfg.get()) << c.name;
		EXPECT_EQ(dev->stop_flag.load(), 0) << c.name;
		EXPECT_EQ(dev->last_detection_time.tv_sec, 0) << c.name;
		EXPECT_EQ(dev->last_detection_time.tv_nsec, 0) << c.name;
		EXPECT_NE(dev->tracks, nullptr) << c.name;
		if (dev->tracks) {
			EXPECT_EQ(ao2_container_count(dev->tracks), 0) << c.name;
		}
		EXPECT_NE(dev->client, nullptr) << c.name;
		EXPECT_EQ(tarq::grpc::target(dev->client), c.attrs[0].second + ":" + std::to_string(c.port))
			<< c.name;
	}
	sintela_sensor_destroy(dev.impl);
	dev.impl = nullptr;
	cfg.reset();
	EXPECT_EQ(log.count(key_body), 0u) << c.name << ": the private key reached the log";
	EXPECT_EQ(Account(), before) << c.name << ": left behind\n"
				     << tarq::utils::report() << tarq::obj2::report();
}

TEST_F(SensorTest, InitTable)
{
	const std::string creds = credentials(twice);
	const InitCase cases[] = {
		{"nothing", {}, "No 'DEVIP' attribute"},
		{"only DEVIP", {{"DEVIP", "192.0.2.7"}}, "No 'HTTP_PORT' attribute"},
		{"only CREDENTIALS", {{"CREDENTIALS", creds}}, "No 'DEVIP' attribute"},
		{"no CREDENTIALS", {{"DEVIP", "192.0.2.7"}, {"HTTP_PORT", "8181"}},
			"No 'CREDENTIALS' attribute"},
		{"port 8181", device("8181", creds), nullptr, 8181},
		{"port 8181abc", device("8181abc", creds), nullptr, 8181},
		{"port 65537", device("65537", creds), nullptr, 1,
			"'HTTP_PORT' '65537' is outside 1 to 65535; using port 1"},
		{"port blanks plus", device(" \t+8181", creds), nullptr, 8181},
		{"port blanks minus", device("  -1", creds), nullptr, 65535,
			"'HTTP_PORT' '  -1' is outside 1 to 65535; using port 65535"},
		{"single escapes unchanged", device("8181", credentials(once)), nullptr, 8181},
		{"other members ignored", device("8181", R"({"certificate":"C","privatekey":"K","port":1})"),
			nullptr, 8181},
		{"array", device("8181", R"(["certificate","privatekey"])"),
			"Failed to parse 'CREDENTIALS' attribute"},
		{"string", device("8181", R"("certificate")"), "Failed to parse 'CREDENTIALS' attribute"},
		{"broken", device("8181", R"({"certificate":"C",)"),
			"Failed to parse 'CREDENTIALS' attribute"},
		{"empty", device("8181", ""), "Failed to parse 'CREDENTIALS' attribute"},
		{"numbers", device("8181", R"({"certificate":1,"privatekey":2})"),
			"Wrong data in 'CREDENTIALS' attribute"},
		{"neither member", device("8181", R"({"cert":"C","key":"K"})"),
			"Wrong data in 'CREDENTIALS' attribute"},
		{"certificate only", device("8181", credentials(twice, true, false)), nullptr, 8181},
		{"private key only", device("8181", credentials(twice, false, true)), nullptr, 8181},
	};
	for (const auto &c : cases)
		check_init(c);
}

/*
 * Attribute values are not validated: a port without digits (or one whose
 * low 16 bits are 0) and an empty DEVIP still make a device; its calls fail
 * later. That needs a host whose client takes such a target.
 */
TEST_F(SensorTest, InitTakesPortZeroAndAnEmptyDevip)
{
	tarq_grpc_client *probe = tarq_grpc_client_create("", 0);
	const bool host_takes_them = probe != nullptr;
	tarq_grpc_client_destroy(&probe);
	if (!host_takes_them)
		GTEST_SKIP() << "the host's gRPC client refuses port 0 and an empty host";
	const std::string creds = credentials(twice);
	const InitCase cases[] = {
		{"port abc", device("abc", creds), nullptr, 0,
			"'HTTP_PORT' 'abc' is outside 1 to 65535; using port 0"},
		{"port 65536", device("65536", creds), nullptr, 0,
			"'HTTP_PORT' '65536' is outside 1 to 65535; using port 0"},
		{"empty DEVIP and port", {{"DEVIP", ""}, {"HTTP_PORT", ""}, {"CREDENTIALS", creds}}, nullptr,
			0, "'HTTP_PORT' '' is outside 1 to 65535; using port 0"},
	};
	for (const auto &c : cases)
		check_init(c);
}

TEST_F(SensorTest, InitKeepsObjidAndCategoryAsPassed)
{
	Category cfg = make_category(device("8181", credentials(twice)));
	const char objid[] = "00000abc";
	Device dev;
	ASSERT_EQ(sintela_sensor_init(cfg.get(), objid, &dev.impl), 0);
	EXPECT_EQ(dev->objid, objid) << "the host's text, not a copy";
	EXPECT_EQ(dev->cfg, cfg.get());
}

TEST_F(SensorTest, DebugFollowsTheDeviceDebugOption)
{
	const struct {
		const char *name;
		unsigned int flags;
		int32_t debug_enabled;
	} cases[] = {
		{"off", 0, 0},
		{"other flags", TARQ_OPT_FLAG_DEBUG_MODULE, 0},
		{"on: the bit itself", TARQ_OPT_FLAG_DEBUG_DEVICES, 0x40000000},
		{"on among others", TARQ_OPT_FLAG_DEBUG_DEVICES | TARQ_OPT_FLAG_DEBUG_MODULE, 0x40000000},
	};
	Category cfg = make_category(device("8181", credentials(twice)));
	for (const auto &c : cases) {
		tarq::options::set_flags(c.flags);
		Device dev;
		ASSERT_EQ(sintela_sensor_init(cfg.get(), "1f", &dev.impl), 0) << c.name;
		EXPECT_EQ(dev->debug_enabled.load(), c.debug_enabled) << c.name;
	}
}

TEST_F(SensorTest, InitLeavesNothingBehindWhenAnAllocationFails)
{
	const struct {
		const char *name;
		Fault fault;
		const char *error;
	} cases[] = {
		{"replaced text", Fault::str_replace, "'CREDENTIALS'"},
		{"record", Fault::calloc, "device record"},
		{"client", Fault::client_create, "gRPC client"},
		{"registry", Fault::container, "track registry"},
	};
	Category cfg = make_category(device("8181", credentials(twice)));
	for (const auto &c : cases) {
		log_.clear();
		const Account before;
		faults.arm(c.fault);
		void *impl = &impl;
		EXPECT_EQ(sintela_sensor_init(cfg.get(), "1f", &impl), -1) << c.name;
		EXPECT_TRUE(faults.fired()) << c.name << ": init never made that call";
		EXPECT_EQ(impl, &impl) << c.name;
		const auto lines = log_.lines();
		ASSERT_EQ(lines.size(), 1u) << c.name;
		EXPECT_EQ(lines[0].level, TARQ_LOG_ERROR) << c.name;
		EXPECT_NE(lines[0].message.find(c.error), std::string::npos)
			<< c.name << ": " << lines[0].message;
		EXPECT_EQ(Account(), before) << c.name << ": left behind\n"
					     << tarq::utils::report() << tarq::obj2::report();
	}
}

/* ---- stop, stats, control ------------------------------------------- */

TEST_F(SensorTest, StopSetsOnlyTheFlag)
{
	Category cfg = make_category(device("8181", credentials(twice)));
	Device dev;
	ASSERT_EQ(sintela_sensor_init(cfg.get(), "1f", &dev.impl), 0);
	tarq_grpc_client *client = dev->client;
	ao2_container *tracks = dev->tracks;
	for (int i = 0; i < 2; ++i) {
		sintela_sensor_stop(dev.impl);
		EXPECT_EQ(dev->stop_flag.load(), 1) << "stop " << i;
	}
	EXPECT_EQ(dev->client, client);
	EXPECT_EQ(dev->tracks, tracks);
	EXPECT_EQ(dev->debug_enabled.load(), 0);
}

TEST_F(SensorTest, StatsAreZeroForEveryStream)
{
	Category cfg = make_category(device("8181", credentials(twice)));
	Device dev;
	ASSERT_EQ(sintela_sensor_init(cfg.get(), "1f", &dev.impl), 0);
	sintela_sensor_stop(dev.impl);
	for (int stream : {int{TARQ_STREAM_LOW}, int{TARQ_STREAM_FULL}, int{TARQ_STREAM_REVIEW},
		     int{TARQ_STREAM_AUDIO}, 7, -1}) {
		const tarq_device_proto_stats stats =
			sintela_sensor_stats(dev.impl, static_cast<tarq_stream_num>(stream));
		EXPECT_EQ(stats.packet_lost_summary, 0u) << "stream " << stream;
		EXPECT_EQ(stats.interarrival_jitter, 0.0) << "stream " << stream;
	}
}

TEST_F(SensorTest, ControlSetsOnlyTheDebugSwitch)
{
	tarq_device_ptz_ctl ptz{1, 0.5, 0.5, 1.0, 2};
	tarq_device_debug_ctl debug_on{5};
	tarq_device_debug_ctl debug_off{0};
	tarq_device_acknowledge_ctl ack{nullptr};
	tarq_device_recording_ctl recording{1};
	tarq_device_ctl ptz_msg{TARQ_DEVICE_MSG_PTZ, {}};
	ptz_msg.payload.ptz = &ptz;
	tarq_device_ctl on_msg{TARQ_DEVICE_MSG_DEBUG, {}};
	on_msg.payload.dbg = &debug_on;
	tarq_device_ctl off_msg{TARQ_DEVICE_MSG_DEBUG, {}};
	off_msg.payload.dbg = &debug_off;
	tarq_device_ctl ack_msg{TARQ_DEVICE_MSG_ACKNOWLEDGE, {}};
	ack_msg.payload.event = &ack;
	tarq_device_ctl recording_msg{TARQ_DEVICE_MSG_RECORDING, {}};
	recording_msg.payload.recording = &recording;
	tarq_device_ctl empty_debug{TARQ_DEVICE_MSG_DEBUG, {}};

	const struct {
		const char *name;
		const tarq_device_ctl *ctl;
		int32_t debug_before;
		int32_t debug_after;
	} cases[] = {
		{"PTZ", &ptz_msg, 3, 3},
		{"ACKNOWLEDGE", &ack_msg, 3, 3},
		{"RECORDING", &recording_msg, 0, 0},
		{"DEBUG on copies the value", &on_msg, 0, 5},
		{"DEBUG off", &off_msg, 0x40000000, 0},
		{"DEBUG without payload", &empty_debug, 3, 3},
	};
	Category cfg = make_category(device("8181", credentials(twice)));
	Device dev;
	ASSERT_EQ(sintela_sensor_init(cfg.get(), "1f", &dev.impl), 0);
	for (const auto &c : cases) {
		dev->debug_enabled.store(c.debug_before);
		char *error = nullptr;
		EXPECT_EQ(sintela_sensor_control(dev.impl, c.ctl, &error), 0) << c.name;
		EXPECT_EQ(error, nullptr) << c.name;
		EXPECT_EQ(dev->debug_enabled.load(), c.debug_after) << c.name;
		EXPECT_EQ(dev->stop_flag.load(), 0) << c.name;
	}
}

/* ---- destroy ------------------------------------------------------- */

TEST_F(SensorTest, DestroyMessageCarriesTheDevicePrefix)
{
	const struct {
		const char *name;
		const char *objid;
		bool debug;
		const char *message; /* nullptr: no verbose line at all */
	} cases[] = {
		{"hex id", "1f", true, "[0000001f] Destroying device"},
		{"no hex digits", "zz", true, "[00000000] Destroying device"},
		{"long id", "0x123456789ab", true, "[123456789ab] Destroying device"},
		{"debug off", "1f", false, nullptr},
	};
	Category cfg = make_category(device("8181", credentials(twice)));
	for (const auto &c : cases) {
		tarq::options::set_flags(c.debug ? TARQ_OPT_FLAG_DEBUG_DEVICES : 0);
		void *impl = nullptr;
		ASSERT_EQ(sintela_sensor_init(cfg.get(), c.objid, &impl), 0) << c.name;
		log_.clear();
		const Account before_destroy;
		sintela_sensor_destroy(impl);
		const auto lines = log_.lines();
		if (!c.message) {
			EXPECT_TRUE(lines.empty()) << c.name;
			continue;
		}
		ASSERT_EQ(lines.size(), 1u) << c.name;
		EXPECT_EQ(lines[0].level, TARQ_LOG_VERBOSE) << c.name;
		EXPECT_EQ(lines[0].message, c.message) << c.name;
		EXPECT_LT(tarq::utils::outstanding(), before_destroy.blocks) << c.name;
	}
}

TEST_F(SensorTest, DebugOffSilencesTheDestroyMessage)
{
	tarq::options::set_flags(TARQ_OPT_FLAG_DEBUG_DEVICES);
	Category cfg = make_category(device("8181", credentials(twice)));
	void *impl = nullptr;
	ASSERT_EQ(sintela_sensor_init(cfg.get(), "1f", &impl), 0);
	tarq_device_debug_ctl off{0};
	tarq_device_ctl msg{TARQ_DEVICE_MSG_DEBUG, {}};
	msg.payload.dbg = &off;
	EXPECT_EQ(sintela_sensor_control(impl, &msg, nullptr), 0);
	log_.clear();
	sintela_sensor_destroy(impl);
	EXPECT_EQ(log_.count("Destroying device"), 0u);
}

/* The registry that init made holds tracks, finds them by id, and releases them at destroy. */
TEST_F(SensorTest, DestroyReleasesTheTracks)
{
	Category cfg = make_category(device("8181", credentials(twice)));
	const Account before;
	void *impl = nullptr;
	ASSERT_EQ(sintela_sensor_init(cfg.get(), "1f", &impl), 0);
	auto *sensor = static_cast<sintela_sensor *>(impl);
	const char *ids[] = {"track-1", "track-2", "zzzzzzzzzzzz"};
	for (const char *id : ids) {
		auto *track = static_cast<sintela_track *>(ao2_alloc(sizeof(sintela_track), nullptr));
		ASSERT_NE(track, nullptr);
		track->uuid = {};
		snprintf(track->track_id, sizeof track->track_id, "%s", id);
		ASSERT_EQ(ao2_link(sensor->tracks, track), 1) << id;
		ao2_ref(track, -1);
	}
	for (const char *id : ids) {
		auto *found = static_cast<sintela_track *>(ao2_find(sensor->tracks, id, OBJ_SEARCH_KEY));
		ASSERT_NE(found, nullptr) << id;
		EXPECT_STREQ(found->track_id, id);
		ao2_ref(found, -1);
	}
	EXPECT_EQ(ao2_find(sensor->tracks, "track-3", OBJ_SEARCH_KEY), nullptr);
	sintela_sensor_destroy(impl);
	EXPECT_EQ(Account(), before) << tarq::utils::report() << tarq::obj2::report();
}

/* Tracks that followed each other both ways hold references to each other: destroy breaks the cycle. */
TEST_F(SensorTest, DestroyReleasesTracksThatFollowedEachOther)
{
	Category cfg = make_category(device("8181", credentials(twice)));
	tarq::auditlog::Capture events;
	const Account before;
	void *impl = nullptr;
	ASSERT_EQ(sintela_sensor_init(cfg.get(), "1f", &impl), 0);
	auto *sensor = static_cast<sintela_sensor *>(impl);
	sensor->last_detection_time = {100, 0};
	std::vector<zentrop_test::Detection> detections;
	for (int64_t second : {200, 201, 202}) {
		for (const char *id : {"a", "b"}) {
			zentrop_test::Detection d;
			d.id = id;
			d.seconds = second;
			detections.push_back(d);
		}
	}
	ASSERT_TRUE(zentrop_test::feed(sensor, zentrop_test::encode_response(detections)));
	EXPECT_EQ(events.size(), 6u);
	EXPECT_EQ(ao2_container_count(sensor->tracks), 2);
	sintela_sensor_destroy(impl);
	EXPECT_EQ(Account(), before) << tarq::utils::report() << tarq::obj2::report();
}

} // namespace
