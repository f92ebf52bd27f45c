/*
 * The life of one Sintela device: init turns the device's attributes into a
 * sintela_sensor with its gRPC client and an empty track registry; stop,
 * stats and control answer the host; destroy tears it all down.
 *
 * Threads: init and destroy run on the host's device thread (destroy only
 * after start has returned or when it never ran). stop and control may come
 * from any thread at any time; they touch only the record's two atomics.
 * stats reads a field that never changes.
 */
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "tarq/config.h"
#include "tarq/device.h"
#include "tarq/grpc.h"
#include "tarq/json.h"
#include "tarq/logger.h"
#include "tarq/obj2.h"
#include "tarq/options.h"
#include "tarq/utils.h"

#include "clock.h"
#include "sintela.h"

namespace {

/* The registry's size: the cost per detection stays flat as tracks accumulate. */
constexpr unsigned int track_buckets = 256;

struct tracked_free {
	void operator()(char *text) const { tarq_free(text); }
};
using tracked_text = std::unique_ptr<char, tracked_free>;

struct json_unref {
	void operator()(tarq_json *value) const { tarq_json_unref(value); }
};
using json_value = std::unique_ptr<tarq_json, json_unref>;

/* Ends the record that init constructed in tracked memory. */
void record_free(sintela_sensor *sensor)
{
	sensor->~sintela_sensor();
	tarq_free(sensor);
}

} // namespace

int sintela_sensor_init(struct tarq_category *cfg, const char *objid, void **impl)
{
	const char *devip = tarq_variable_find(cfg, "DEVIP");
	if (!devip) {
		tarq_log_error("No 'DEVIP' attribute\n");
		return -1;
	}
	const char *http_port = tarq_variable_find(cfg, "HTTP_PORT");
	if (!http_port) {
		tarq_log_error("No 'HTTP_PORT' attribute\n");
		return -1;
	}
	const char *credentials = tarq_variable_find(cfg, "CREDENTIALS");
	if (!credentials) {
		tarq_log_error("No 'CREDENTIALS' attribute\n");
		return -1;
	}

	/* A line break escaped twice in the stored text reaches the parser as a JSON escape. */
	tracked_text creds(tarq_str_replace(credentials, "\\\\n", "\\n"));
	if (!creds) {
		tarq_log_error("Out of memory for the text of the 'CREDENTIALS' attribute\n");
		return -1;
	}
	json_value json(tarq_json_load_string(creds.get(), nullptr));
	if (!json || tarq_json_typeof(json.get()) != TARQ_JSON_OBJECT) {
		tarq_log_error("Failed to parse 'CREDENTIALS' attribute\n");
		return -1;
	}
	const char *certificate = tarq_json_string_get(tarq_json_object_get(json.get(), "certificate"));
	const char *private_key = tarq_json_string_get(tarq_json_object_get(json.get(), "privatekey"));
	if (!certificate && !private_key) {
		tarq_log_error("Wrong data in 'CREDENTIALS' attribute\n");
		return -1;
	}

	void *memory = tarq_calloc(1, sizeof(sintela_sensor));
	if (!memory) {
		tarq_log_error("Out of memory for the device record\n");
		return -1;
	}
	/* The atomics need their constructors run on the zero-filled block. */
	sintela_sensor *sensor = new (memory) sintela_sensor();
	sensor->objid = objid;
	sensor->cfg = cfg;
	/* The option's bit itself, not 1: the value is the host's flag word masked. */
	sensor->debug_enabled.store(static_cast<int32_t>(tarq_options.flags & TARQ_OPT_FLAG_DEBUG_DEVICES),
		std::memory_order_relaxed);

	/* Base 10, leading blanks and a sign allowed, digits up to the first other
	 * character (none: 0); the port is the low 16 bits. */
	const long port_value = std::strtol(http_port, nullptr, 10);
	const auto port = static_cast<uint16_t>(port_value);
	if (port_value < 1 || port_value > 65535) {
		tarq_log(TARQ_LOG_WARNING, TARQ_LOG_POS,
			"'HTTP_PORT' '%s' is outside 1 to 65535; using port %u\n", http_port,
			static_cast<unsigned>(port));
	}
	sensor->client = tarq_grpc_client_create(devip, port);
	if (!sensor->client) {
		tarq_log_error("Failed to create the gRPC client for '%s' port %u\n", devip,
			static_cast<unsigned>(port));
		record_free(sensor);
		return -1;
	}
	/* The client copies both texts: the JSON value goes when init returns. */
	tarq_grpc_client_set_certificate_key(sensor->client, certificate, private_key);

	sensor->tracks =
		__ao2_container_alloc_hash(AO2_ALLOC_OPT_LOCK_NOLOCK, 0, track_buckets, sintela_track_hash_cb,
			nullptr, sintela_track_cmp_cb, "allocate sintela tracks hash", TARQ_LOG_POS);
	if (!sensor->tracks) {
		tarq_log_error("Out of memory for the track registry\n");
		tarq_grpc_client_destroy(&sensor->client);
		record_free(sensor);
		return -1;
	}

	*impl = sensor;
	return 0;
}

void sintela_sensor_stop(void *impl)
{
	auto *sensor = static_cast<sintela_sensor *>(impl);
	sensor->stop_flag.store(1, std::memory_order_relaxed);
	sintela_pause_wake(&sensor->stop_flag);
}

struct tarq_device_proto_stats sintela_sensor_stats(void *impl, enum tarq_stream_num)
{
	return static_cast<const sintela_sensor *>(impl)->stats;
}

int sintela_sensor_control(void *impl, const struct tarq_device_ctl *ctl, char **)
{
	if (ctl && ctl->msg == TARQ_DEVICE_MSG_DEBUG && ctl->payload.dbg) {
		static_cast<sintela_sensor *>(impl)->debug_enabled.store(ctl->payload.dbg->enabled,
			std::memory_order_relaxed);
	}
	return 0;
}

void sintela_sensor_destroy(void *impl)
{
	auto *sensor = static_cast<sintela_sensor *>(impl);
	if (!sensor) {
		return;
	}
	tarq_grpc_client_destroy(&sensor->client);
	sintela_tracks_release(sensor);
	__ao2_cleanup_debug(sensor->tracks, "cleanup sintela tracks", TARQ_LOG_POS);
	sensor->tracks = nullptr;
	sintela_associated_release(sensor);
	sintela_device_verbose(sensor, "Destroying device\n");
	record_free(sensor);
}
