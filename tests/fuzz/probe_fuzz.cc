/*
 * libFuzzer target: OnyxSoftwareStatusResponse bytes through the Sintela
 * probe's decode. sintela_sensor_probe runs with a host, a port and
 * credentials, and the scripted gRPC transport answers its one status call,
 * so no network is touched. The first byte picks the answer:
 *   0, 1: status OK with the rest of the input as the response bytes
 *   2:    the status code in the second byte (0 taken as 2), the rest as its message
 *   3:    the call cannot be started
 * Every outcome is an item or an error text or both (the credentials are
 * usable); the probe makes exactly one call, of the status method; the
 * error text is at most 255 characters; and no host object or tracked block
 * is left.
 *
 * Threads: libFuzzer's one thread; the transport answers on it.
 */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "host/core/logger.h"
#include "host/testing/grpc_scripted.h"
#include "tarq/config.h"
#include "tarq/discovery.h"
#include "tarq/obj2.h"
#include "tarq/utils.h"

#include "fuzz_support.h"
#include "sintela.h"

namespace {

using tarq::grpc::ScriptedCall;
using tarq::grpc::ScriptedReply;

struct CategoryDeleter {
	void operator()(tarq_category *c) const { tarq_category_destroy(c); }
};

std::unique_ptr<tarq_category, CategoryDeleter> probe_category()
{
	std::unique_ptr<tarq_category, CategoryDeleter> cfg(tarq_category_new("", "", -1));
	tarq_variable_append(cfg.get(), tarq_variable_new("host", "127.0.0.1", ""));
	tarq_variable_append(cfg.get(), tarq_variable_new("port", "8181", ""));
	tarq_variable_append(cfg.get(),
		tarq_variable_new("credentials",
			"{\"certificate\": \"-----BEGIN CERTIFICATE-----\\\\nMIIB\\\\n-----END CERTIFICATE-----\","
			" \"privatekey\": \"-----BEGIN PRIVATE KEY-----\\\\nMIGH\\\\n-----END PRIVATE KEY-----\"}",
			""));
	return cfg;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	tarq::log::set_file("/dev/null");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	const uint8_t kind = data[0] & 3;
	fuzz::LeakCheck leaks;
	{
		tarq::grpc::ScriptedTransport transport;
		if (kind == 3) {
			transport.refuse_calls(1);
		} else {
			transport.on_call([&](const ScriptedCall &) -> std::optional<ScriptedReply> {
				ScriptedReply reply;
				if (kind < 2) {
					reply.data.assign(reinterpret_cast<const char *>(data + 1), size - 1);
				} else {
					reply.code = size > 1 && data[1] ? data[1] : 2;
					if (size > 2)
						reply.text.assign(reinterpret_cast<const char *>(data + 2),
							size - 2);
				}
				return reply;
			});
		}
		auto cfg = probe_category();
		char *error = nullptr;
		tarq_discovery_item *item = sintela_sensor_probe(cfg.get(), &error);
		if (!item && !error)
			fuzz::fail("neither an item nor an error text");
		if (error && std::strlen(error) > 255)
			fuzz::fail("an error text of more than 255 characters");
		if (item && !error && std::strcmp(item->interface, "Sintela") != 0)
			fuzz::fail("an answered probe whose item does not name Sintela");
		const auto calls = transport.calls();
		if (calls.size() != 1 || calls[0].method != "api.Onyx/GetOnyxSoftwareStatus")
			fuzz::fail("the probe did not make exactly one status call");
		tarq_free(error);
		ao2_cleanup(item);
	}
	return 0;
}
