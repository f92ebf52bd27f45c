/*
 * libFuzzer target: the "CREDENTIALS" attribute as sintela_sensor_init reads
 * it (the double-escaped line breaks replaced, the JSON parsed, the
 * certificate and key taken). A device that inits is destroyed again; its
 * gRPC client never connects, as nothing calls it. Every input must leave no
 * host object or tracked block behind.
 *
 * Threads: libFuzzer's one thread.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/core/logger.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	/* Each refused attribute logs its error; libFuzzer's output stays readable. */
	tarq::log::set_file("/dev/null");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	/* An attribute is a C text: it ends at its first NUL. */
	const std::string credentials(reinterpret_cast<const char *>(data), size);

	fuzz::LeakCheck leaks;
	tarq_category *cfg = tarq_category_new("0000c0de", "", 0);
	tarq_variable_append(cfg, tarq_variable_new("DEVIP", "127.0.0.1", ""));
	tarq_variable_append(cfg, tarq_variable_new("HTTP_PORT", "1", ""));
	tarq_variable_append(cfg, tarq_variable_new("CREDENTIALS", credentials.c_str(), ""));
	void *impl = nullptr;
	if (sintela_sensor_init(cfg, "0000c0de", &impl) == 0) {
		if (!impl)
			fuzz::fail("init succeeded without a device");
		sintela_sensor_destroy(impl);
	} else if (impl) {
		fuzz::fail("init failed but handed out a device");
	}
	tarq_category_destroy(cfg);
	return 0;
}
