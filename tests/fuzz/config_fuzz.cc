/*
 * libFuzzer target: the host's INI configuration loader (tarq::config::load)
 * on arbitrary file contents, passed through a memory file. Whether the file
 * is accepted or refused, an error must name what was wrong, and a reset
 * must leave no host object or tracked block behind.
 *
 * Threads: libFuzzer's one thread.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/core/config.h"
#include "host/core/logger.h"
#include "host/core/options.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	tarq::log::set_file("/dev/null");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::MemoryFile file(data, size);
	if (!file.ok())
		fuzz::fail("memfd_create failed");

	fuzz::LeakCheck leaks;
	{
		/* A good file sets the debug level, flags and module levels: put them back after. */
		tarq::options::Scoped options;
		std::string error;
		if (!tarq::config::load(file.path(), &error) && error.empty())
			fuzz::fail("a refused file without a reason");
		for (const auto &device : tarq::config::devices()) {
			if (device.objid.empty() || !device.category)
				fuzz::fail("a device without an object id or a category");
		}
		tarq::config::reset();
	}
	return 0;
}
