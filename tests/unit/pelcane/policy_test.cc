/*
 * Tests of pelcane's decoding policy: decoder_init on a device's category,
 * its recording policies in the host's device store, and the md engine's
 * conf.md under a var dir made for the test.
 *
 * The module's calls of tarq_get_device_config_attr, tarq_json_load_new_file,
 * __tarq_calloc and __tarq_strdup go through link-time wrappers (see
 * CMakeLists.txt: -Wl,--wrap): the first counts the fetches, the second
 * records what each load was given, the other two fail once when a test arms
 * them. The host's calls among its own services are not wrapped.
 *
 * Everything runs on the test's thread.
 */
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host/core/config.h"
#include "host/core/logger.h"
#include "host/core/options.h"
#include "tarq/config.h"
#include "tarq/json.h"
#include "tarq/logger.h"
#include "tarq/utils.h"

#include "../zentrop/fault_injection.h"
#include "decoder.h"
#include "log_formats.h"
#include "tests/support/pelcane_policy_cases.h"

namespace {

enum class Fault {
	none,
	calloc,
	strdup
};
zentrop_test::FaultInjection<Fault> faults;
std::atomic<int> attr_fetches{0};

/* What one load of conf.md was given. */
struct MdLoad {
	std::string path;
	size_t flags;
	bool error_zeroed; /* the error record was all zero on entry */
};
std::vector<MdLoad> md_loads;

} // namespace

extern "C" {
void *__real___tarq_calloc(size_t count, size_t size, const char *file, int line, const char *func);
char *__real___tarq_strdup(const char *text, const char *file, int line, const char *func);
char *__real_tarq_get_device_config_attr(const char *objid, const char *name);
struct tarq_json *__real_tarq_json_load_new_file(const char *path, size_t flags,
	struct tarq_json_error *error);

void *__wrap___tarq_calloc(size_t count, size_t size, const char *file, int line, const char *func)
{
	return faults.fire(Fault::calloc) ? nullptr : __real___tarq_calloc(count, size, file, line, func);
}

char *__wrap___tarq_strdup(const char *text, const char *file, int line, const char *func)
{
	return faults.fire(Fault::strdup) ? nullptr : __real___tarq_strdup(text, file, line, func);
}

char *__wrap_tarq_get_device_config_attr(const char *objid, const char *name)
{
	attr_fetches++;
	return __real_tarq_get_device_config_attr(objid, name);
}

struct tarq_json *__wrap_tarq_json_load_new_file(const char *path, size_t flags,
	struct tarq_json_error *error)
{
	const auto *bytes = reinterpret_cast<const unsigned char *>(error);
	md_loads.push_back({path, flags,
		error != nullptr &&
			std::all_of(bytes, bytes + sizeof *error, [](unsigned char b) { return b == 0; })});
	return __real_tarq_json_load_new_file(path, flags, error);
}
}

namespace {

constexpr const char *objid = "7c";
constexpr tarq_decoder_rate FULL = TARQ_DECODER_RATE_FULL;
constexpr tarq_decoder_rate KEY = TARQ_DECODER_RATE_KEY_1FPS;
constexpr tarq_decoder_rate NONE = TARQ_DECODER_RATE_NONE;

using Attrs = std::vector<std::pair<std::string, std::string>>;

tarq_category *make_category(const Attrs &attrs)
{
	tarq_category *category = tarq_category_new("", "", -1);
	for (const auto &[name, value] : attrs)
		tarq_variable_append(category, tarq_variable_new(name.c_str(), value.c_str(), ""));
	return category;
}

/* The summary line that init writes at debug level 4. */
std::string summary(int vae, const char *full, const char *review, int pool_size)
{
	return "vae_active=" + std::to_string(vae) + ", decoder_rate_full=" + full +
		", decoder_rate_review=" + review + ", pool_size=" + std::to_string(pool_size);
}

const char *rate_text(tarq_decoder_rate rate)
{
	return rate == FULL ? "FULL" : rate == KEY ? "KEY_1FPS" : "NONE";
}

/*
 * Each test gets a var dir of its own, the device in the host's store (so its
 * recording policies can be fetched by object id), debug level 20 and a log
 * capture. All of it is undone at the end.
 */
class PelcanePolicy : public ::testing::Test {
protected:
	void SetUp() override
	{
		char pattern[] = "/tmp/pelcane-policy-XXXXXX";
		ASSERT_NE(mkdtemp(pattern), nullptr);
		dir_ = pattern;
		saved_var_dir_ = tarq::config::var_dir();
		tarq::config::set_var_dir(dir_.string());
		tarq::options::set_debug(20);
		attr_fetches = 0;
	}

	void TearDown() override
	{
		tarq::config::remove_device(objid);
		tarq::config::set_var_dir(saved_var_dir_);
		std::filesystem::remove_all(dir_);
	}

	/* The device's own attributes, as tarq_get_device_config_attr answers them. */
	void store_device(const Attrs &attrs)
	{
		tarq::config::remove_device(objid);
		ASSERT_TRUE(tarq::config::add_device(objid, "Camera", make_category(attrs)));
	}

	void write_conf_md(const std::string &text)
	{
		const auto dir = dir_ / "conf" / objid;
		std::filesystem::create_directories(dir);
		std::ofstream(dir / "conf.md") << text;
	}

	/* Runs init on a category with attrs; the record, or null when init failed. */
	decoder_processor *init(const Attrs &attrs)
	{
		record_.reset();
		category_.reset(make_category(attrs));
		void *impl = nullptr;
		if (decoder_init(nullptr, category_.get(), objid, nullptr, &impl) != 0)
			return nullptr;
		record_.reset(static_cast<decoder_processor *>(impl));
		return record_.get();
	}

	std::vector<std::string> debug_lines() const
	{
		std::vector<std::string> lines;
		for (const auto &line : log_.lines())
			if (line.level == TARQ_LOG_DEBUG)
				lines.push_back(line.message);
		return lines;
	}

	struct CategoryDestroy {
		void operator()(tarq_category *c) const { tarq_category_destroy(c); }
	};
	struct RecordDestroy {
		void operator()(decoder_processor *d) const { decoder_destroy(d); }
	};

	tarq::options::Scoped options_;
	tarq::log::Capture log_;
	std::filesystem::path dir_;
	std::string saved_var_dir_;
	/* declared last: the record goes first, then the category it borrows */
	std::unique_ptr<tarq_category, CategoryDestroy> category_;
	std::unique_ptr<decoder_processor, RecordDestroy> record_;
};

struct Case {
	const char *name;
	Attrs cfg;    /* ONVIF_PROFILE_2, VAE_ENGINES */
	Attrs device; /* RECORDING_POLICY, RECORDING_POLICY_2 */
	tarq_decoder_rate full;
	tarq_decoder_rate review;
	int pool_size;
	int vae;
	int fetches; /* calls of tarq_get_device_config_attr */
};

constexpr const char *profile2 = "rtsp://192.0.2.9/profile2";
using pelcane_test::engine;

TEST_F(PelcanePolicy, ResultingPolicy)
{
	const std::string active = engine(R"("active":true,"streamnum":2)");
	const std::string inactive = engine(R"("active":false,"streamnum":2)");
	const Case cases[] = {
		{"no engines, no second profile", {}, {{"RECORDING_POLICY", "event"}}, KEY, NONE, 2, 0, 0},
		{"inactive engine, no second profile", {{"VAE_ENGINES", inactive}},
			{{"RECORDING_POLICY", "event"}}, KEY, NONE, 2, 0, 0},
		{"second profile, main stream recorded continuously", {{"ONVIF_PROFILE_2", profile2}},
			{{"RECORDING_POLICY", "continuous"}}, KEY, NONE, 2, 0, 2},
		{"second profile, no recording policies", {{"ONVIF_PROFILE_2", profile2}}, {}, KEY, NONE, 2,
			0, 2},
		{"second profile, only the review policy, not continuous", {{"ONVIF_PROFILE_2", profile2}},
			{{"RECORDING_POLICY_2", "event"}}, KEY, NONE, 2, 0, 2},
		{"second profile, both not continuous", {{"ONVIF_PROFILE_2", profile2}},
			{{"RECORDING_POLICY", "event"}, {"RECORDING_POLICY_2", "event"}}, KEY, NONE, 2, 0, 2},
		{"second profile, main not continuous, review continuous",
			{{"ONVIF_PROFILE_2", profile2}, {"VAE_ENGINES", inactive}},
			{{"RECORDING_POLICY", "event"}, {"RECORDING_POLICY_2", "continuous"}}, NONE, KEY, 2,
			0, 2},
		{"second profile, main 'Continuous' with a capital C, no review policy",
			{{"ONVIF_PROFILE_2", profile2}}, {{"RECORDING_POLICY", "Continuous"}}, NONE, KEY, 2,
			0, 2},
		{"active engine, no second profile: no stream key is looked at", {{"VAE_ENGINES", active}},
			{{"RECORDING_POLICY", "event"}}, FULL, NONE, 30, 1, 0},
		{"active engine, empty second profile", {{"ONVIF_PROFILE_2", ""}, {"VAE_ENGINES", active}},
			{}, FULL, NONE, 30, 1, 0},
		{"active engine, second profile: the engine scan decides",
			{{"ONVIF_PROFILE_2", profile2}, {"VAE_ENGINES", active}},
			{{"RECORDING_POLICY", "event"}}, NONE, FULL, 30, 1, 0},
	};
	for (const auto &c : cases) {
		log_.clear();
		attr_fetches = 0;
		store_device(c.device);
		const decoder_processor *dec = init(c.cfg);
		ASSERT_NE(dec, nullptr) << c.name;
		EXPECT_EQ(dec->decoder_rate[TARQ_STREAM_FULL], c.full) << c.name;
		EXPECT_EQ(dec->decoder_rate[TARQ_STREAM_REVIEW], c.review) << c.name;
		EXPECT_EQ(dec->pool_size[TARQ_STREAM_FULL], c.pool_size) << c.name;
		EXPECT_EQ(dec->pool_size[TARQ_STREAM_REVIEW], c.pool_size) << c.name;
		EXPECT_EQ(dec->mv, 0) << c.name;
		EXPECT_EQ(attr_fetches.load(), c.fetches) << c.name;
		const auto lines = debug_lines();
		ASSERT_FALSE(lines.empty()) << c.name;
		EXPECT_EQ(lines.back(), summary(c.vae, rate_text(c.full), rate_text(c.review), c.pool_size))
			<< c.name;
	}
}

/* The engines texts of pelcane_policy_cases.h, second profile set: only the fixed texts are matched. */
TEST_F(PelcanePolicy, EngineScan)
{
	for (const auto &c : pelcane_test::scan_cases()) {
		log_.clear();
		store_device({});
		const decoder_processor *dec =
			init({{"ONVIF_PROFILE_2", profile2}, {"VAE_ENGINES", c.engines}});
		ASSERT_NE(dec, nullptr) << c.name;
		EXPECT_EQ(dec->decoder_rate[TARQ_STREAM_FULL], c.full) << c.name;
		EXPECT_EQ(dec->decoder_rate[TARQ_STREAM_REVIEW], c.review) << c.name;
		const int pool_size = c.vae ? 30 : 2;
		EXPECT_EQ(dec->pool_size[TARQ_STREAM_FULL], pool_size) << c.name;
		const auto lines = debug_lines();
		ASSERT_FALSE(lines.empty()) << c.name;
		EXPECT_EQ(lines.back(), summary(c.vae, rate_text(c.full), rate_text(c.review), pool_size))
			<< c.name;
	}
}

/* The level-20 trace of one scan, in order: the whole text, then per engine the rest and the digit. */
TEST_F(PelcanePolicy, EngineScanTrace)
{
	const std::string engines =
		R"({"a":{"active":true,"streamnum":1},"b":{"active":true},"c":{"streamnum":2}})";
	store_device({});
	ASSERT_NE(init({{"ONVIF_PROFILE_2", profile2}, {"VAE_ENGINES", engines}}), nullptr);
	const std::vector<std::string> expected = {
		"VAE_ENGINES = " + engines,
		R"(s = },"b":{"active":true},"c":{"streamnum":2}})",
		R"(pos[1] = '}' (},"b":{"active":true},"c":{"streamnum":2}}))",
		R"(s = },"c":{"streamnum":2}})",
		summary(1, "FULL", "NONE", 30),
	};
	EXPECT_EQ(debug_lines(), expected);
}

/* An empty engines text is no text: no trace line, and the default path. */
TEST_F(PelcanePolicy, EmptyEnginesTextWritesNoTrace)
{
	store_device({});
	const decoder_processor *dec = init({{"VAE_ENGINES", ""}});
	ASSERT_NE(dec, nullptr);
	EXPECT_EQ(debug_lines(), std::vector<std::string>{summary(0, "KEY_1FPS", "NONE", 2)});
}

/* conf.md's "mv" (pelcane_policy_cases.h): only a JSON true sets mv, only an active md engine reads it. */
TEST_F(PelcanePolicy, MdSettings)
{
	for (const auto &c : pelcane_test::md_cases()) {
		log_.clear();
		std::filesystem::remove_all(dir_ / "conf");
		if (c.conf_md)
			write_conf_md(*c.conf_md);
		store_device({});
		Attrs cfg = {{"VAE_ENGINES", c.engines}};
		if (c.profile2)
			cfg.emplace_back("ONVIF_PROFILE_2", profile2);
		const decoder_processor *dec = init(cfg);
		ASSERT_NE(dec, nullptr) << c.name;
		EXPECT_EQ(dec->mv, c.mv) << c.name;
		size_t errors = 0;
		for (const auto &line : log_.lines()) {
			if (line.level == TARQ_LOG_ERROR) {
				errors++;
				EXPECT_EQ(line.message.rfind("Fail to parse 'conf.md': ", 0), 0u)
					<< c.name << ": " << line.message;
			}
		}
		EXPECT_EQ(errors, c.load_error ? 1u : 0u) << c.name;
	}
}

/* conf.md's path: under the var dir, by object id, cut to 4095 characters; flags 0, a zeroed error record. */
TEST_F(PelcanePolicy, MdSettingsPath)
{
	/* a var dir that makes the whole path length characters long */
	const auto var_dir = [](size_t length) {
		return "/" + std::string(length - 1 - std::string("/conf/7c/conf.md").size(), 'v');
	};
	struct PathCase {
		const char *name;
		std::string var_dir;
	};
	const PathCase cases[] = {
		{"the test's var dir", dir_.string()},
		{"a path of 4095 characters", var_dir(4095)},
		{"a path of 4096 characters, cut", var_dir(4096)},
		{"a var dir longer than the buffer", var_dir(5000)},
	};
	store_device({});
	for (const auto &c : cases) {
		log_.clear();
		md_loads.clear();
		tarq::config::set_var_dir(c.var_dir);
		ASSERT_NE(init({{"VAE_ENGINES", R"({"md":{"active":true}})"}}), nullptr) << c.name;
		ASSERT_EQ(md_loads.size(), 1u) << c.name;
		const std::string full = c.var_dir + "/conf/7c/conf.md";
		EXPECT_EQ(md_loads[0].path, full.substr(0, 4095)) << c.name;
		EXPECT_EQ(md_loads[0].flags, 0u) << c.name;
		EXPECT_TRUE(md_loads[0].error_zeroed) << c.name;
	}
	md_loads.clear();
}

/* The load error names the fault and where it is. */
TEST_F(PelcanePolicy, MdLoadErrorSaysWhere)
{
	write_conf_md("{\n  \"engine-specific\": [\n");
	store_device({});
	ASSERT_NE(init({{"VAE_ENGINES", R"({"md":{"active":true}})"}}), nullptr);
	ASSERT_EQ(log_.count("Fail to parse 'conf.md': "), 1u);
	for (const auto &line : log_.lines()) {
		if (line.level == TARQ_LOG_ERROR) {
			EXPECT_NE(line.message.find("(line: 3, column: "), std::string::npos) << line.message;
		}
	}
}

/* What init leaves in the record besides the rates: stream 0 untouched, both others unknown. */
TEST_F(PelcanePolicy, RecordAfterInit)
{
	store_device({});
	const decoder_processor *dec = init({{"VAE_ENGINES", engine(R"("active":true)")}});
	ASSERT_NE(dec, nullptr);
	ASSERT_NE(dec->objid, nullptr);
	EXPECT_NE(dec->objid, objid) << "a copy of the id";
	EXPECT_STREQ(dec->objid, objid);
	EXPECT_EQ(dec->cfg, category_.get());
	EXPECT_EQ(dec->decoder_rate[TARQ_STREAM_LOW], 0);
	EXPECT_EQ(dec->codec[TARQ_STREAM_LOW], 0);
	EXPECT_EQ(dec->pool_size[TARQ_STREAM_LOW], 0);
	for (int sn = 0; sn < decoder_streams; ++sn) {
		EXPECT_EQ(dec->decoder[sn], nullptr) << "stream " << sn;
		EXPECT_EQ(dec->queued_count[sn], 0) << "stream " << sn;
		EXPECT_EQ(dec->frame_width[sn], 0) << "stream " << sn;
		EXPECT_EQ(dec->frame_height[sn], 0) << "stream " << sn;
	}
	EXPECT_EQ(dec->codec[TARQ_STREAM_FULL], TARQ_CODEC_UNKNOWN);
	EXPECT_EQ(dec->codec[TARQ_STREAM_REVIEW], TARQ_CODEC_UNKNOWN);
}

/* A failed allocation fails init, stores nothing and leaves nothing (the test main counts). */
TEST_F(PelcanePolicy, AllocationFailures)
{
	struct FailCase {
		const char *name;
		Fault fault;
	};
	const FailCase cases[] = {
		{"record", Fault::calloc},
		{"object id copy", Fault::strdup},
	};
	store_device({});
	category_.reset(make_category({}));
	for (const auto &c : cases) {
		log_.clear();
		int sentinel = 0;
		void *impl = &sentinel;
		faults.arm(c.fault);
		EXPECT_EQ(decoder_init(nullptr, category_.get(), objid, nullptr, &impl), -1) << c.name;
		EXPECT_TRUE(faults.fired()) << c.name << ": the call was made";
		EXPECT_EQ(impl, &sentinel) << c.name;
		const auto lines = log_.lines();
		ASSERT_EQ(lines.size(), 2u) << c.name;
		EXPECT_EQ(lines[0].message, summary(0, "KEY_1FPS", "NONE", 2)) << c.name << ": written first";
		EXPECT_EQ(lines[1].level, TARQ_LOG_ERROR) << c.name;
		EXPECT_EQ(lines[1].message, "[7c] Could not create processor") << c.name;
	}
}

/* The summary's gating: the host's level, or the module's or the file's level with per-module debug on. */
TEST_F(PelcanePolicy, SummaryIsGatedByDebugLevels)
{
	struct GateCase {
		const char *name;
		int debug;
		bool per_module;
		const char *module_name;
		int module_level;
		bool written;
	};
	const GateCase cases[] = {
		{"host level 4", 4, false, nullptr, 0, true},
		{"host level 3", 3, false, nullptr, 0, false},
		{"module level 4", 0, true, "pelcane", 4, true},
		{"module level 3", 0, true, "pelcane", 3, false},
		{"source file level 4", 0, true, "module.cc", 4, true},
		{"module level 4 without per-module debug", 0, false, "pelcane", 4, false},
		{"another module's level 4", 0, true, "zentrop", 4, false},
	};
	store_device({});
	for (const auto &c : cases) {
		log_.clear();
		tarq::options::set_debug(c.debug);
		tarq::options::set_flag(TARQ_OPT_FLAG_DEBUG_MODULE, c.per_module);
		tarq::options::clear_module_levels();
		if (c.module_name)
			tarq::options::set_module_level(c.module_name, c.module_level);
		ASSERT_NE(init({}), nullptr) << c.name;
		EXPECT_EQ(log_.count("vae_active=0"), c.written ? 1u : 0u) << c.name;
	}
}

/* The texts init hands the log, newline or none, with their levels: trace, md fault, summary, failure. */
TEST_F(PelcanePolicy, MessageFormats)
{
	const char *trace = "VAE_ENGINES = %s\n";
	const char *summary_format =
		"vae_active=%d, decoder_rate_full=%s, decoder_rate_review=%s, pool_size=%d\n";
	store_device({});
	pelcane_test::log_formats().clear();
	ASSERT_NE(init({{"ONVIF_PROFILE_2", profile2},
			  {"VAE_ENGINES", R"({"md":{"active":true,"streamnum":1}})"}}),
		nullptr);
	record_.reset();
	category_.reset(make_category({{"VAE_ENGINES", "{}"}}));
	void *impl = nullptr;
	faults.arm(Fault::calloc);
	EXPECT_EQ(decoder_init(nullptr, category_.get(), objid, nullptr, &impl), -1);
	const pelcane_test::LogFormats expected = {
		{TARQ_LOG_DEBUG, trace},
		{TARQ_LOG_ERROR, "Fail to parse 'conf.md': %s (line: %d, column: %d, pos: %d)"},
		{TARQ_LOG_DEBUG, "s = %s\n"},
		{TARQ_LOG_DEBUG, "pos[1] = '%c' (%s)\n"},
		{TARQ_LOG_DEBUG, summary_format},
		{TARQ_LOG_DEBUG, trace},
		{TARQ_LOG_DEBUG, summary_format},
		{TARQ_LOG_ERROR, "[%s] Could not create processor\n"},
	};
	EXPECT_EQ(pelcane_test::log_formats(), expected);
	pelcane_test::log_formats().clear();
}

} // namespace
