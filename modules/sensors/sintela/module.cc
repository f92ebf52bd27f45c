/*
 * zentrop, the Sintela sensor driver: the module record, the device interface
 * table and the console entry, and what the library does when the host loads
 * and unloads it.
 *
 * The library's constructor registers __mod_info and declares the optional
 * host functions while the host is inside dlopen(); the host then calls
 * load_module, which registers iface and then cli. unload_module unregisters
 * them in the same order, and the destructor withdraws the optional uses and
 * the record. All of it runs on the host's loading thread.
 */
#include "tarq/module.h"
#include "tarq/buildopts.h"
#include "tarq/cli.h"
#include "tarq/compiler.h"
#include "tarq/device.h"

#include "sintela.h"

static enum tarq_module_load_result load_module(void);
static int unload_module(void);

extern "C" TARQ_EXPORT struct tarq_module *__internal_zentrop_self(void);

/* The host writes self at registration: the record must stay writable. */
/* clang-format off */
static struct tarq_module_info __mod_info = {
	.self             = nullptr,                      /* set by the host */
	.load             = load_module,                  /* load */
	.reload           = nullptr,                      /* reload: not offered */
	.unload           = unload_module,                /* unload */
	.name             = "zentrop",                    /* name */
	.description      = "Sintela sensors support",    /* description */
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

/* clang-format off */
static struct tarq_device_interface iface = {
	.type      = TARQ_DEVICE_TYPE_SENSOR, /* device type */
	.name      = "Sintela",               /* interface name; discovery items carry it too */
	.discovery = nullptr,                 /* discovery: not offered */
	.probe     = sintela_sensor_probe,    /* probe */
	.init      = sintela_sensor_init,     /* init */
	.start     = sintela_sensor_loop,     /* start: the polling loop */
	.control   = sintela_sensor_control,  /* control */
	.stats     = sintela_sensor_stats,    /* stats */
	.stop      = sintela_sensor_stop,     /* stop */
	.destroy   = sintela_sensor_destroy,  /* destroy */
	.entry     = nullptr,                 /* the host's chaining pointer */
};
/* clang-format on */

/* The handler fills command and usage at CLI_INIT; the rest is the host's. */
/* clang-format off */
static struct tarq_cli_entry cli[] = {
	{
		.cmda      = {},                     /* command words, filled by the host */
		.summary   = "Probe Sintela sensor", /* summary */
		.usage     = nullptr,                /* usage, set by the handler */
		.inuse     = 0,                      /* the host's */
		.module    = nullptr,                /* the host's */
		._full_cmd = nullptr,                /* the host's */
		.cmdlen    = 0,                      /* the host's */
		.args      = nullptr,                /* the host's */
		.command   = nullptr,                /* command, set by the handler */
		.handler   = cli_handle_probe,       /* handler */
		.list      = {},                     /* the host's chaining pointer */
	},
};
/* clang-format on */

/*
 * Optional host functions. The module declares its use of them but never
 * calls through the slots, so the stubs only keep a slot from being NULL.
 * The slots hold the generic function type the host writes; each stub has
 * the real signature and is converted once, here.
 */
static struct tarq_frame *device_still_image_stub(const char *)
{
	return nullptr;
}

static char *create_webrtc_channel_stub(const char *)
{
	return nullptr;
}

static tarq_optional_fn device_still_image_slot = reinterpret_cast<tarq_optional_fn>(device_still_image_stub);
static tarq_optional_fn create_webrtc_channel_slot =
	reinterpret_cast<tarq_optional_fn>(create_webrtc_channel_stub);

__attribute__((constructor)) static void zentrop_register(void)
{
	tarq_module_register(&__mod_info);
	tarq_optional_api_use("tarq_device_still_image_impl", &device_still_image_slot,
		reinterpret_cast<tarq_optional_fn>(device_still_image_stub), "zentrop");
	tarq_optional_api_use("tarq_create_webrtc_channel", &create_webrtc_channel_slot,
		reinterpret_cast<tarq_optional_fn>(create_webrtc_channel_stub), "zentrop");
}

__attribute__((destructor)) static void zentrop_unregister(void)
{
	tarq_optional_api_unuse("tarq_create_webrtc_channel", &create_webrtc_channel_slot, "zentrop");
	tarq_optional_api_unuse("tarq_device_still_image_impl", &device_still_image_slot, "zentrop");
	tarq_module_unregister(&__mod_info);
}

/* A refused registration leaves the module loaded and harmless, so neither result is looked at. */
static enum tarq_module_load_result load_module(void)
{
	tarq_device_interface_register(&iface);
	__tarq_cli_register_multiple(cli, 1, __internal_zentrop_self());
	return TARQ_MODULE_LOAD_SUCCESS;
}

static int unload_module(void)
{
	tarq_device_interface_unregister(&iface);
	tarq_cli_unregister_multiple(cli, 1);
	return 0;
}

struct tarq_module *__internal_zentrop_self(void)
{
	return __mod_info.self;
}
