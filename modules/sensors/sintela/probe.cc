/*
 * The Sintela probe, the device interface's probe callback: does a server
 * answer with these connection parameters? It opens a gRPC client of its own,
 * asks once for the server's software status ("api.Onyx/GetOnyxSoftwareStatus"),
 * waits at most 15 s, and closes the client before it returns. That the answer
 * decodes is the proof; no value of it is used.
 *
 * The outcome: an item and no error text (the server answered); an error
 * text, with the item when one could be made (the probe failed for that
 * reason); neither (the credentials parameter was unusable, said in the log,
 * or no item could be made).
 *
 * Threads: runs on its caller's thread (the host's discovery or the console)
 * and blocks it in its one wait. It keeps no state, so probes may run at the
 * same time.
 */
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>

#include <pb_decode.h>
#include <pb_encode.h>

#include "onyx/onyx.pb.h"
#include "tarq/config.h"
#include "tarq/discovery.h"
#include "tarq/grpc.h"
#include "tarq/json.h"
#include "tarq/logger.h"
#include "tarq/obj2.h"
#include "tarq/promise.h"
#include "tarq/utils.h"

#include "sintela.h"

namespace {

constexpr const char *kMethod = "api.Onyx/GetOnyxSoftwareStatus";
/* The host's two call arguments; the wait below is what bounds the probe. */
constexpr int kCallDeadline = 5;
constexpr int kCallConnectTimeout = 5;
constexpr time_t kWaitSeconds = 15;
/* An error text holds at most 255 characters. */
constexpr size_t kErrorSize = 256;
constexpr size_t kEncodeBufferSize = 256;

/* Hands out the formatted reason as a tracked copy, cut to 255 characters. */
void set_error(char **error, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void set_error(char **error, const char *fmt, ...)
{
	char text[kErrorSize];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(text, sizeof text, fmt, ap);
	va_end(ap);
	*error = tarq_strdup(text);
}

/* strtol in base 10, low 16 bits; a value outside 1..65535 is used all the same, with a warning. */
uint16_t port_of(const char *text)
{
	const long value = strtol(text, nullptr, 10);
	const auto port = static_cast<uint16_t>(value);
	if (value < 1 || value > 65535) {
		tarq_log(TARQ_LOG_WARNING, TARQ_LOG_POS,
			"Probe: port '%s' is outside 1 to 65535; using port %u\n", text,
			static_cast<unsigned>(port));
	}
	return port;
}

} // namespace

struct tarq_discovery_item *sintela_sensor_probe(struct tarq_category *cfg, char **error)
{
	tarq_discovery_item *item = tarq_discovery_item_alloc();

	const char *host = tarq_variable_find(cfg, "host");
	const char *port_text = tarq_variable_find(cfg, "port");
	const char *credentials = tarq_variable_find(cfg, "credentials");
	const char *certificate_file = tarq_variable_find(cfg, "certificate_file");
	const char *privatekey_file = tarq_variable_find(cfg, "privatekey_file");

	if (!credentials && !certificate_file && !privatekey_file) {
		set_error(error, "Credentials were not provided");
		return item;
	}

	/* Held until the probe returns: the certificate and key texts are lent from it. */
	tarq_json *json = nullptr;
	const char *certificate = nullptr;
	const char *private_key = nullptr;
	if (credentials) {
		/* A line break escaped twice in the stored text reaches the parser as a JSON escape. */
		char *replaced = tarq_str_replace(credentials, "\\\\n", "\\n");
		json = replaced ? tarq_json_load_string(replaced, nullptr) : nullptr;
		tarq_free(replaced);
		if (!json || tarq_json_typeof(json) != TARQ_JSON_OBJECT) {
			tarq_log(TARQ_LOG_ERROR, TARQ_LOG_POS, "Failed to parse 'CREDS' attribute\n");
			tarq_json_unref(json);
			__ao2_cleanup_debug(item, "", TARQ_LOG_POS);
			return nullptr;
		}
		certificate = tarq_json_string_get(tarq_json_object_get(json, "certificate"));
		private_key = tarq_json_string_get(tarq_json_object_get(json, "privatekey"));
		if (!certificate && !private_key) {
			tarq_log(TARQ_LOG_ERROR, TARQ_LOG_POS, "Wrong data in 'CREDS' attribute\n");
			tarq_json_unref(json);
			__ao2_cleanup_debug(item, "", TARQ_LOG_POS);
			return nullptr;
		}
	}

	/* Without either there is nothing to make a client for: the credentials
	 * are judged first, as they are whatever the server. */
	if (!host || !port_text) {
		set_error(error, host ? "Port was not provided" : "Host was not provided");
		tarq_json_unref(json);
		return item;
	}
	tarq_grpc_client *client = tarq_grpc_client_create(host, port_of(port_text));
	if (!client) {
		set_error(error, "Internal memory error");
		tarq_json_unref(json);
		return item;
	}
	/* Both texts from the JSON, or else the files, with NULL for an absent one. */
	if (certificate && private_key) {
		tarq_grpc_client_set_certificate_key(client, certificate, private_key);
	} else {
		tarq_grpc_client_set_certificate_key_files(client, certificate_file, privatekey_file);
	}

	uint8_t proto_buf[kEncodeBufferSize] = {};
	pb_ostream_t ostream = pb_ostream_from_buffer(proto_buf, sizeof proto_buf);
	const api_OnyxSoftwareStatusRequest request = api_OnyxSoftwareStatusRequest_init_zero;
	if (!pb_encode(&ostream, api_OnyxSoftwareStatusRequest_fields, &request)) {
		set_error(error, "Encoding failed: %s", PB_GET_ERROR(&ostream));
		tarq_grpc_client_destroy(&client);
		tarq_json_unref(json);
		return item;
	}

	const tarq_grpc_request call_request{proto_buf, ostream.bytes_written};
	tarq_grpc_client_set_verbose(client, 1);
	tarq_promise *promise =
		tarq_grpc_client_call(client, kMethod, &call_request, kCallDeadline, kCallConnectTimeout);
	if (!promise) {
		set_error(error, "gRPC call failed: internal error");
		tarq_grpc_client_destroy(&client);
		tarq_json_unref(json);
		return item;
	}

	/* From here every failure makes its text, then releases the promise, then the client. */
	void *value = nullptr;
	const struct timeval to = {kWaitSeconds, 0};
	bool ok = false;
	if (tarq_promise_get(promise, &value, &to) == -1) {
		set_error(error, "Error: %s", strerror(errno));
	} else {
		const auto *response = static_cast<const tarq_grpc_response *>(value);
		if (!response) {
			/* A resolved promise always carries a response; guard the host all the same. */
			set_error(error, "Error: no response");
		} else if (response->result.code != 0) {
			const tarq_str *status = response->result.string;
			set_error(error, "Error. Code: %d (%s)", response->result.code,
				status ? status->str : "");
		} else {
			/* No callbacks set: the server's texts are skipped, not copied. */
			api_OnyxSoftwareStatusResponse status = api_OnyxSoftwareStatusResponse_init_zero;
			pb_istream_t istream =
				pb_istream_from_buffer(static_cast<const pb_byte_t *>(response->data),
					response->size);
			if (!pb_decode(&istream, api_OnyxSoftwareStatusResponse_fields, &status)) {
				set_error(error, "Response decoding failed: %s", PB_GET_ERROR(&istream));
			} else {
				ok = true;
			}
		}
	}
	__ao2_cleanup_debug(promise, "", TARQ_LOG_POS);
	tarq_grpc_client_destroy(&client);
	tarq_json_unref(json);
	if (!ok) {
		return item;
	}

	/* No room for the field leaves it as it was; the item is the answer all the same. */
	if (item) {
		tarq_string_field_set(item, interface, "Sintela");
	}
	return item;
}
