/*
 * pelcane, the "Decoder" frame processor: the module record, the frame-
 * processor table, what the library does when the host loads and unloads it,
 * and decoder_init, which decides an attachment's decoding policy.
 *
 * The library's constructor registers __mod_info and declares the optional
 * host function while the host is inside dlopen(); the host then calls
 * load_module, which registers iface. unload_module unregisters it, and the
 * destructor withdraws the optional use and the record. All of it runs on the
 * host's loading thread.
 *
 * decoder_init runs on whatever thread the host attaches the processor from.
 * It reads the device's category, its recording policies and the md engine's
 * settings file, and writes only the record it makes.
 *
 * The policy reads the engines text "VAE_ENGINES" by plain substring search
 * for three fixed texts, not as JSON: a space or a capital letter in them is
 * not matched, and whatever does not match is ignored, so no text fails init.
 */
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "tarq/buildopts.h"
#include "tarq/compiler.h"
#include "tarq/config.h"
#include "tarq/frameprocessor.h"
#include "tarq/json.h"
#include "tarq/logger.h"
#include "tarq/module.h"
#include "tarq/utils.h"
#include "tarq/webrtc.h"

#include "decoder.h"

static enum tarq_module_load_result load_module(void);
static int unload_module(void);

extern "C" TARQ_EXPORT struct tarq_module *__internal_pelcane_self(void);

/* The host writes self at registration: the record must stay writable. */
/* clang-format off */
static struct tarq_module_info __mod_info = {
	.self             = nullptr,                      /* set by the host */
	.load             = load_module,                  /* load */
	.reload           = nullptr,                      /* reload: not offered */
	.unload           = unload_module,                /* unload */
	.name             = "pelcane",                    /* name */
	.description      = "Decoder",                    /* description */
	.flags            = TARQ_MODFLAG_LOAD_ORDER,      /* flags */
	.buildopt_sum     = TARQ_BUILDOPT_SUM,            /* the host refuses any other digest */
	.load_pri         = TARQ_MODPRI_CORE,             /* load priority */
	.requires_        = "extconfig",                  /* requires */
	.optional_modules = nullptr,                      /* optional modules */
	.enhances         = nullptr,                      /* enhances */
	.reserved1        = nullptr,                      /* reserved */
	.reserved2        = nullptr,                      /* reserved */
	.reserved3        = nullptr,                      /* reserved */
	.reserved4        = nullptr,                      /* reserved */
	.support_level    = TARQ_MODULE_SUPPORT_EXTENDED, /* support level */
};
/* clang-format on */

/* Exported, so a host can find the table by name as well as through the registry. */
extern "C" TARQ_EXPORT struct tarq_frameprocessor_interface iface;
/* clang-format off */
struct tarq_frameprocessor_interface iface = {
	.name       = "Decoder",          /* processor name, as PROCESSORS lists it */
	.frame_type = TARQ_FRAME_ANY,     /* video and audio frames */
	.init       = decoder_init,       /* init: the decoding policy */
	.process    = decoder_process,    /* process */
	.can_skip   = decoder_can_skip,   /* can_skip */
	.destroy    = decoder_destroy,    /* destroy */
	.attached   = decoder_attached,   /* attached */
	.detached   = decoder_detached,   /* detached */
	.entry      = {.next = nullptr},  /* the host's list hook */
};
/* clang-format on */

/*
 * Optional host function. The module declares its use but never calls through
 * the slot, so the stub only keeps the slot from being NULL: it makes no channel.
 */
static char *create_webrtc_channel_stub(const char *)
{
	return nullptr;
}

static tarq_optional_fn create_webrtc_channel_slot =
	reinterpret_cast<tarq_optional_fn>(create_webrtc_channel_stub);

__attribute__((constructor)) static void pelcane_register(void)
{
	tarq_module_register(&__mod_info);
	tarq_optional_api_use(TARQ_CREATE_WEBRTC_CHANNEL, &create_webrtc_channel_slot,
		reinterpret_cast<tarq_optional_fn>(create_webrtc_channel_stub), "pelcane");
}

__attribute__((destructor)) static void pelcane_unregister(void)
{
	tarq_optional_api_unuse(TARQ_CREATE_WEBRTC_CHANNEL, &create_webrtc_channel_slot, "pelcane");
	tarq_module_unregister(&__mod_info);
}

/* A refused registration leaves the module loaded and harmless, so its result is not looked at. */
static enum tarq_module_load_result load_module(void)
{
	tarq_frameprocessor_interface_register(&iface);
	return TARQ_MODULE_LOAD_SUCCESS;
}

static int unload_module(void)
{
	tarq_frameprocessor_interface_unregister(&iface);
	return 0;
}

struct tarq_module *__internal_pelcane_self(void)
{
	return __mod_info.self;
}

/* ---- the decoding policy ----------------------------------------------- */

namespace {

/* The fixed texts looked for in "VAE_ENGINES", and their lengths. */
constexpr char md_key[] = "\"md\":";
constexpr char active_text[] = "\"active\":true";
constexpr char stream_key[] = "\"streamnum\":";
constexpr size_t md_key_length = sizeof md_key - 1;
constexpr size_t stream_key_length = sizeof stream_key - 1;

/* Pictures downstream may keep alive: analytics engines hold many at once, the default few. */
constexpr int pool_size_engines = 30;
constexpr int pool_size_default = 2;

struct Policy {
	enum tarq_decoder_rate full = TARQ_DECODER_RATE_KEY_1FPS;
	enum tarq_decoder_rate review = TARQ_DECODER_RATE_NONE;
	int pool_size = pool_size_default;
	int vae = 0;
	int mv = 0;
};

bool non_empty(const char *text)
{
	return text != nullptr && *text != '\0';
}

const char *rate_name(enum tarq_decoder_rate rate)
{
	switch (rate) {
	case TARQ_DECODER_RATE_FULL:
		return "FULL";
	case TARQ_DECODER_RATE_KEY_1FPS:
		return "KEY_1FPS";
	case TARQ_DECODER_RATE_NONE:
		return "NONE";
	}
	return "UNKNOWN";
}

/* The md engine is active when its activity text comes before the first brace after its key. */
bool md_engine_active(const char *engines)
{
	const char *md = strstr(engines, md_key);
	if (md == nullptr) {
		return false;
	}
	const char *after = md + md_key_length;
	const char *brace = strchr(after, '}');
	const char *active = strstr(after, active_text);
	return brace != nullptr && active != nullptr && active < brace;
}

/* "mv" of the md engine's settings file: 1 only for a JSON true. A file that fails to load costs a message. */
int read_md_mv(const char *objid)
{
	char path[4096];
	snprintf(path, sizeof path, "%s/conf/%s/conf.md", tarq_config_TARQ_VAR_DIR, objid);
	struct tarq_json_error error = {};
	struct tarq_json *doc = tarq_json_load_new_file(path, 0, &error);
	int mv = 0;
	if (doc == nullptr || error.text[0] != '\0') {
		tarq_log_error("Fail to parse 'conf.md': %s (line: %d, column: %d, pos: %d)", error.text,
			error.line, error.column, error.position);
	} else {
		const struct tarq_json *value =
			tarq_json_object_get(tarq_json_object_get(doc, "engine-specific"), "mv");
		if (value != nullptr) {
			mv = tarq_json_typeof(value) == TARQ_JSON_TRUE ? 1 : 0;
		}
	}
	tarq_json_unref(doc);
	return mv;
}

/*
 * Each active engine runs from its activity text to the next brace. Its stream
 * key is the first one at or after the end of the previous active engine, so a
 * key written before the activity text (even in an inactive engine) counts for
 * it. A key followed by 1 or 2 and then '}' or ',' raises that stream to FULL;
 * an engine with no key of its own raises the full stream. Nothing is lowered.
 */
void scan_engines(const char *engines, const char *active, Policy *policy)
{
	const char *cursor = engines;
	while (active != nullptr) {
		const char *key = strstr(cursor, stream_key);
		const char *brace = strchr(active, '}');
		if (brace == nullptr) {
			break;
		}
		cursor = brace;
		tarq_debug(20, "s = %s\n", cursor);
		const char *pos = key != nullptr ? key + stream_key_length : nullptr;
		if (pos != nullptr && pos < cursor) {
			tarq_debug(20, "pos[1] = '%c' (%s)\n", pos[1], pos + 1);
			if (pos[1] == '}' || pos[1] == ',') {
				if (pos[0] == '1') {
					policy->full = TARQ_DECODER_RATE_FULL;
				} else if (pos[0] == '2') {
					policy->review = TARQ_DECODER_RATE_FULL;
				}
			}
		} else {
			policy->full = TARQ_DECODER_RATE_FULL;
		}
		active = strstr(cursor, active_text);
	}
}

/*
 * Without an active engine the full stream is decoded at key frames, unless a
 * second profile is recorded continuously while the main one is not: then the
 * review stream is decoded instead.
 */
void apply_recording_policies(const char *objid, Policy *policy)
{
	char *full = tarq_get_device_config_attr(objid, "RECORDING_POLICY");
	char *review = tarq_get_device_config_attr(objid, "RECORDING_POLICY_2");
	if (full != nullptr && strcmp(full, "continuous") != 0 &&
		(review == nullptr || strcmp(review, "continuous") == 0)) {
		policy->full = TARQ_DECODER_RATE_NONE;
		policy->review = TARQ_DECODER_RATE_KEY_1FPS;
	}
	tarq_free(full);
	tarq_free(review);
}

Policy decide_policy(const struct tarq_category *cfg, const char *objid)
{
	const char *onvif_profile2 = tarq_variable_find(cfg, "ONVIF_PROFILE_2");
	const char *engines = tarq_variable_find(cfg, "VAE_ENGINES");
	Policy policy;
	const char *active = nullptr;
	if (non_empty(engines)) {
		tarq_debug(20, "VAE_ENGINES = %s\n", engines);
		if (md_engine_active(engines)) {
			policy.mv = read_md_mv(objid);
		}
		active = strstr(engines, active_text);
	}
	if (active != nullptr) {
		policy.vae = 1;
		policy.pool_size = pool_size_engines;
		if (!non_empty(onvif_profile2)) {
			policy.full = TARQ_DECODER_RATE_FULL;
			policy.review = TARQ_DECODER_RATE_NONE;
		} else {
			policy.full = TARQ_DECODER_RATE_NONE;
			policy.review = TARQ_DECODER_RATE_NONE;
			scan_engines(engines, active, &policy);
		}
	} else if (non_empty(onvif_profile2)) {
		apply_recording_policies(objid, &policy);
	}
	return policy;
}

} // namespace

/* master and user_data are not used: the policy comes from the device's configuration alone. */
int decoder_init(struct tarq_frameprocessor *, struct tarq_category *cfg, const char *objid, void *,
	void **impl)
{
	const Policy policy = decide_policy(cfg, objid);
	tarq_debug(4, "vae_active=%d, decoder_rate_full=%s, decoder_rate_review=%s, pool_size=%d\n",
		policy.vae, rate_name(policy.full), rate_name(policy.review), policy.pool_size);

	auto *dec = static_cast<decoder_processor *>(tarq_calloc(1, sizeof(decoder_processor)));
	if (dec == nullptr) {
		tarq_log_error("[%s] Could not create processor\n", objid);
		return -1;
	}
	/* Every message of the attachment names the device, so a record without its id is not made. */
	dec->objid = tarq_strdup(objid);
	if (dec->objid == nullptr) {
		tarq_log_error("[%s] Could not create processor\n", objid);
		tarq_free(dec);
		return -1;
	}
	dec->cfg = cfg;
	/* Stream 0 keeps the zero fill: it has no policy, and its frames pass undecoded. */
	for (int sn : {TARQ_STREAM_FULL, TARQ_STREAM_REVIEW}) {
		dec->pool_size[sn] = policy.pool_size;
		dec->codec[sn] = TARQ_CODEC_UNKNOWN;
	}
	dec->decoder_rate[TARQ_STREAM_FULL] = policy.full;
	dec->decoder_rate[TARQ_STREAM_REVIEW] = policy.review;
	dec->mv = policy.mv;
	*impl = dec;
	return 0;
}
