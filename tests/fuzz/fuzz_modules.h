/*
 * For the fuzz targets that run the host as tarq-host does: loads zentrop.so
 * and pelcane.so from the build tree once, through the host's module loader,
 * and keeps them loaded for the process's life. Such a target links none of
 * the modules' static libraries (both define the module record's symbols).
 *
 * Threads: libFuzzer's one thread, from LLVMFuzzerInitialize.
 */
#ifndef TARQ_FUZZ_MODULES_H
#define TARQ_FUZZ_MODULES_H

#include <string>

#include "host/core/module.h"

#include "fuzz_check.h"

namespace fuzz {

inline void load_modules()
{
	for (const char *name : {"zentrop.so", "pelcane.so"}) {
		std::string error;
		if (!tarq::modules::load(std::string(TARQ_FUZZ_MODULE_DIR "/") + name, &error))
			fail("cannot load " + std::string(name) + ": " + error);
	}
}

} // namespace fuzz

#endif /* TARQ_FUZZ_MODULES_H */
