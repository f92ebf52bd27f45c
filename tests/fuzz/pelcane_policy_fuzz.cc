/*
 * libFuzzer target: pelcane's decoding policy (decoder_init) on arbitrary
 * "VAE_ENGINES" texts and conf.md files. The first byte picks the rest of the
 * configuration: bit 0 "ONVIF_PROFILE_2" set, bits 1-2 "RECORDING_POLICY" and
 * bits 3-4 "RECORDING_POLICY_2" (absent, "continuous", "Continuous", "event"),
 * bit 5 a conf.md file. The engines text runs to the first NUL byte and the
 * conf.md text is what follows it.
 *
 * Whatever the text, init succeeds with rates the enumeration has, a pool
 * size of 2 or 30, mv 0 or 1 (1 only with a conf.md), stream 0 untouched, and
 * destroy leaves no host object or tracked block behind.
 *
 * Threads: libFuzzer's one thread.
 */
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/core/config.h"
#include "host/core/logger.h"
#include "tarq/config.h"

#include "decoder.h"
#include "fuzz_support.h"

namespace {

constexpr const char *objid = "5e";

const char *const policies[] = {nullptr, "continuous", "Continuous", "event"};

std::filesystem::path run_dir;

void remove_run_dir()
{
	std::error_code ec;
	std::filesystem::remove_all(run_dir, ec);
}

/* A var dir for the whole run, with the device's conf directory in it; removed at exit. */
const std::filesystem::path &var_dir()
{
	if (run_dir.empty()) {
		char pattern[] = "/tmp/pelcane-fuzz-XXXXXX";
		if (!mkdtemp(pattern))
			fuzz::fail("cannot make a var dir");
		run_dir = pattern;
		std::atexit(remove_run_dir);
		std::filesystem::create_directories(run_dir / "conf" / objid);
		tarq::config::set_var_dir(run_dir.string());
	}
	return run_dir;
}

bool valid_rate(int rate)
{
	return rate == TARQ_DECODER_RATE_FULL || rate == TARQ_DECODER_RATE_KEY_1FPS ||
		rate == TARQ_DECODER_RATE_NONE;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	/* The load errors of bad conf.md files would drown libFuzzer's own output. */
	tarq::log::set_file("/dev/null");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	const std::filesystem::path conf_md = var_dir() / "conf" / objid / "conf.md";
	const uint8_t flags = data[0];
	const std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
	const size_t nul = rest.find('\0');
	const std::string engines = rest.substr(0, nul);
	const std::string md = nul == std::string::npos ? "" : rest.substr(nul + 1);
	const bool with_md = flags & 0x20;
	std::filesystem::remove(conf_md);
	if (with_md)
		std::ofstream(conf_md, std::ios::binary) << md;

	{
		fuzz::LeakCheck leaks;
		tarq_category *device = tarq_category_new("", "", -1);
		if (const char *p = policies[(flags >> 1) & 3])
			tarq_variable_append(device, tarq_variable_new("RECORDING_POLICY", p, ""));
		if (const char *p = policies[(flags >> 3) & 3])
			tarq_variable_append(device, tarq_variable_new("RECORDING_POLICY_2", p, ""));
		tarq::config::add_device(objid, "Camera", device);

		tarq_category *cfg = tarq_category_new("", "", -1);
		tarq_variable_append(cfg, tarq_variable_new("VAE_ENGINES", engines.c_str(), ""));
		if (flags & 1)
			tarq_variable_append(cfg,
				tarq_variable_new("ONVIF_PROFILE_2", "rtsp://192.0.2.9/2", ""));

		void *impl = nullptr;
		if (decoder_init(nullptr, cfg, objid, nullptr, &impl) != 0)
			fuzz::fail("init failed");
		const auto *dec = static_cast<const decoder_processor *>(impl);
		for (int sn : {TARQ_STREAM_FULL, TARQ_STREAM_REVIEW}) {
			if (!valid_rate(dec->decoder_rate[sn]))
				fuzz::fail("a rate out of the enumeration");
			if (dec->pool_size[sn] != 2 && dec->pool_size[sn] != 30)
				fuzz::fail("a pool size other than 2 or 30");
			if (dec->codec[sn] != TARQ_CODEC_UNKNOWN)
				fuzz::fail("a codec set by init");
		}
		if (dec->pool_size[TARQ_STREAM_FULL] != dec->pool_size[TARQ_STREAM_REVIEW])
			fuzz::fail("the streams' pool sizes differ");
		if (dec->decoder_rate[TARQ_STREAM_LOW] != 0 || dec->codec[TARQ_STREAM_LOW] != 0 ||
			dec->pool_size[TARQ_STREAM_LOW] != 0)
			fuzz::fail("stream 0 was given a policy");
		if (dec->mv != 0 && dec->mv != 1)
			fuzz::fail("mv neither 0 nor 1");
		if (dec->mv == 1 && !with_md)
			fuzz::fail("mv 1 without a conf.md");
		decoder_destroy(impl);
		tarq_category_destroy(cfg);
		tarq::config::remove_device(objid);
	}
	return 0;
}
