/*
 * libFuzzer target: an INI configuration through the host's start-up, not
 * only the loader. The input is loaded as the configuration; then, as the
 * device runner does, every device's interface is found by name and the
 * device is initialised and destroyed: Sintela devices through zentrop.so,
 * Camera devices through the host's camera source with their PROCESSORS
 * attachments (pelcane.so's Decoder among them). The modules are loaded once
 * from the build tree; the input's module_dir and modules are never acted
 * on. A scripted gRPC transport answers every call as unavailable, so no
 * network is touched; no device is started.
 *
 * Every device has an object id and an interface name; and after the
 * configuration's reset no host object or tracked block is left.
 *
 * Threads: libFuzzer's one thread; attachments' workers run while their
 * camera lives.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/camera/camera.h"
#include "host/camera/camera_config.h"
#include "host/core/config.h"
#include "host/core/logger.h"
#include "host/core/options.h"
#include "host/devices/device.h"
#include "host/testing/grpc_scripted.h"
#include "tarq/device.h"

#include "fuzz_check.h"
#include "fuzz_modules.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	tarq::log::set_file("/dev/null");
	fuzz::load_modules();
	if (!tarq::camera::register_interface())
		fuzz::fail("cannot register the Camera interface");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::MemoryFile file(data, size);
	if (!file.ok())
		fuzz::fail("memfd_create failed");

	fuzz::LeakCheck leaks;
	{
		tarq::grpc::ScriptedTransport transport;
		transport.on_call([](const tarq::grpc::ScriptedCall &) {
			return std::optional<tarq::grpc::ScriptedReply>(
				tarq::grpc::ScriptedReply{"", 14, "unavailable"});
		});
		/* A good file sets the debug level, flags and module levels: put them back after. */
		tarq::options::Scoped options;
		std::string error;
		tarq::config::load(file.path(), &error, {{}, {tarq::camera::config_check()}});
		for (const auto &device : tarq::config::devices()) {
			if (device.objid.empty() || !device.category)
				fuzz::fail("a device without an object id or a category");
			const tarq_device_interface *iface = tarq::devices::find_interface(device.interface);
			if (!iface || !iface->init)
				continue;
			void *impl = nullptr;
			if (iface->init(device.category, device.objid.c_str(), &impl) != 0)
				continue;
			if (iface->destroy)
				iface->destroy(impl);
		}
		tarq::config::reset();
	}
	return 0;
}
