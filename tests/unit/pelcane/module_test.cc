/*
 * Black-box tests of pelcane.so: the host's loader loads the built library,
 * the host's registry shows what it registered, and the host's call journal
 * shows the order. An attachment is made and ended through the registered
 * table. The library's dynamic symbols are read with nm.
 *
 * Everything runs on the test's thread.
 */
#include <cstdio>
#include <dlfcn.h>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/core/journal.h"
#include "host/core/module.h"
#include "host/media/frame.h"
#include "host/media/frameprocessor.h"
#include "host/testing/scripted_decoder.h"
#include "tarq/config.h"
#include "tarq/frameprocessor.h"
#include "tarq/obj2.h"
#include "tests/support/nm_symbols.h"

/*
 * A program-wide iface, found before the module's own in the global scope: the
 * module registers its own table all the same. The host refuses this one (no
 * init, no process), so taking it would leave no "Decoder" registered.
 */
extern "C" TARQ_EXPORT tarq_frameprocessor_interface iface;
tarq_frameprocessor_interface iface = {.name = "decoy",
	.frame_type = TARQ_FRAME_ANY,
	.init = nullptr,
	.process = nullptr,
	.can_skip = nullptr,
	.destroy = nullptr,
	.attached = nullptr,
	.detached = nullptr,
	.entry = {.next = nullptr}};

namespace {

constexpr const char *module_path = TARQ_BUILD_DIR "/modules/pelcane.so";

/* The module's own notes in the journal, in order; the host may note other calls between them. */
std::vector<std::string> module_calls(const std::vector<std::string> &calls)
{
	std::vector<std::string> mine;
	for (const auto &call : calls)
		if (call.ends_with(":Decoder") || call.ends_with(":pelcane"))
			mine.push_back(call);
	return mine;
}

TEST(PelcaneLoad, RegistersTheDecoderAndUnregistersItAtUnload)
{
	tarq::journal::Recorder journal;
	std::string error;
	ASSERT_TRUE(tarq::modules::load(module_path, &error)) << error;
	const tarq_frameprocessor_interface *iface = tarq::frameprocessors::find("Decoder");
	ASSERT_NE(iface, nullptr);
	EXPECT_EQ(iface->frame_type, TARQ_FRAME_ANY);
	/* the table the host registered is the library's exported iface */
	void *library = dlopen(module_path, RTLD_NOW | RTLD_NOLOAD);
	ASSERT_NE(library, nullptr) << dlerror();
	EXPECT_EQ(dlsym(library, "iface"), iface);
	dlclose(library);
	for (const auto *slot : {(const void *)iface->init, (const void *)iface->process,
		     (const void *)iface->can_skip, (const void *)iface->destroy,
		     (const void *)iface->attached, (const void *)iface->detached})
		EXPECT_NE(slot, nullptr);
	tarq::modules::unload_all();
	EXPECT_EQ(tarq::frameprocessors::find("Decoder"), nullptr);
	const std::vector<std::string> expected = {
		"tarq_frameprocessor_interface_register:Decoder",
		"module_load:pelcane",
		"tarq_frameprocessor_interface_unregister:Decoder",
		"module_unload:pelcane",
	};
	EXPECT_EQ(module_calls(journal.calls()), expected);
}

/* One attachment through the loaded table: a frame decoded, then ended; the test main checks the account. */
TEST(PelcaneLoad, RunsAnAttachmentThroughTheTable)
{
	std::string error;
	ASSERT_TRUE(tarq::modules::load(module_path, &error)) << error;
	const tarq_frameprocessor_interface *iface = tarq::frameprocessors::find("Decoder");
	ASSERT_NE(iface, nullptr);
	{
		tarq::video::ScriptedDecoders decoders;
		std::unique_ptr<tarq_category, void (*)(tarq_category *)> cfg(tarq_category_new("", "", -1),
			tarq_category_destroy);
		void *impl = nullptr;
		ASSERT_EQ(iface->init(nullptr, cfg.get(), "2a", nullptr, &impl), 0);
		iface->attached(impl);
		tarq::frames::Info info;
		info.codec = TARQ_CODEC_H264;
		info.key = true;
		info.width = 64;
		info.height = 48;
		tarq_frame *frame = tarq::frames::create(info, nullptr, 0);
		ASSERT_NE(frame, nullptr);
		EXPECT_EQ(iface->process(impl, frame), frame);
		EXPECT_NE(tarq_frame_get_data(frame, TARQ_FRAMEDATA_DECODED, nullptr), nullptr);
		iface->detached(impl, nullptr, TARQ_DETACH_REQUESTED);
		EXPECT_EQ(iface->destroy(impl), 0);
		ao2_cleanup(frame);
		EXPECT_EQ(decoders.create_count(), 1u);
		EXPECT_EQ(decoders.destroy_count(), 1u);
	}
	tarq::modules::unload_all();
}

/* nm's names of the library's dynamic symbols: defined ones, or undefined ones. */
std::set<std::string> dynamic_symbols(bool defined)
{
	return tarq::test::nm_symbols(module_path, {.dynamic = true, .undefined = !defined});
}

TEST(PelcaneSymbols, ExportsOnlyItsSelfAccessorAndTableAndLeavesHostAndFFmpegFunctionsUndefined)
{
	EXPECT_EQ(dynamic_symbols(true), (std::set<std::string>{"__internal_pelcane_self", "iface"}));

	const std::set<std::string> undefined = dynamic_symbols(false);
	for (const char *name : {"tarq_module_register", "tarq_frameprocessor_interface_register",
		     "tarq_video_decoder_create", "tarq_frame_set_data", "__ao2_ref", "tarq_log"})
		EXPECT_EQ(undefined.count(name), 1u) << name << " is not taken from the host";
	for (const auto &name : undefined)
		EXPECT_NE(name.rfind("av_", 0), 0u) << name << ": the module links no FFmpeg";
}

} // namespace
