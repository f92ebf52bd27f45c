/*
 * Device drivers.
 *
 * A driver module registers a tarq_device_interface; the host finds it by
 * name for each configured device of that kind and drives it:
 *   init -> start (on a thread of the host's own, blocking) -> stop (another
 *   thread) -> start returns -> destroy.
 * stats and control may be called from any thread between init and destroy.
 *
 * Conventions:
 * - The category and object id passed to init stay the host's and live until
 *   destroy returns.
 * - A NULL slot means the driver does not offer that callback.
 * - The frame sink passed to start accepts a NULL frame (a keep-alive); a frame
 *   handed to it passes one reference to the host.
 * - start returns 0 when the device was stopped, -1 after a failure; the host
 *   then starts it again after a pause, unless it is stopping the device.
 */
#ifndef TARQ_DEVICE_H
#define TARQ_DEVICE_H

#include <stdint.h>

#include "tarq/compiler.h"
#include "tarq/config.h"
#include "tarq/discovery.h"
#include "tarq/json.h"

TARQ_BEGIN_DECLS

struct tarq_frame;

enum tarq_device_type {
	TARQ_DEVICE_TYPE_UNKNOWN = 0,
	TARQ_DEVICE_TYPE_CAMERA = 1,
	TARQ_DEVICE_TYPE_SENSOR = 3,
	TARQ_DEVICE_TYPE_GATEWAY = 17,
	TARQ_DEVICE_TYPE_AVATAR = 22,
};

enum tarq_stream_num {
	TARQ_STREAM_LOW = 0,
	TARQ_STREAM_FULL = 1,
	TARQ_STREAM_REVIEW = 2,
	TARQ_STREAM_AUDIO = 10,
};

struct tarq_device_proto_stats {
	uint64_t packet_lost_summary;
	double interarrival_jitter;
};

enum tarq_device_ctl_msg {
	TARQ_DEVICE_MSG_PTZ = 0,
	TARQ_DEVICE_MSG_DEBUG = 1,
	TARQ_DEVICE_MSG_ACKNOWLEDGE = 2,
	TARQ_DEVICE_MSG_RECORDING = 3,
};

/* Pan-tilt-zoom command. */
struct tarq_device_ptz_ctl {
	int command; /* host-defined command code */
	double pan;
	double tilt;
	double zoom;
	int preset;
};

struct tarq_device_debug_ctl {
	int32_t enabled;
};

struct tarq_device_acknowledge_ctl {
	struct tarq_json *event_json; /* lent for the call */
};

struct tarq_device_recording_ctl {
	int32_t enabled;
};

struct tarq_device_ctl {
	enum tarq_device_ctl_msg msg;
	union {
		struct tarq_device_ptz_ctl *ptz;
		struct tarq_device_debug_ctl *dbg;
		struct tarq_device_acknowledge_ctl *event;
		struct tarq_device_recording_ctl *recording;
	} payload;
};

/* The host's frame sink; frame may be NULL. */
typedef void (*tarq_device_process_frame_fn)(struct tarq_frame *frame, void *hint);

struct tarq_device_interface {
	enum tarq_device_type type;
	const char *name;
	struct tarq_discovery_result (*discovery)(void);
	/* A new item (one reference for the caller) or NULL; *error a tracked text on failure. */
	struct tarq_discovery_item *(*probe)(struct tarq_category *cfg, char **error);
	int (*init)(struct tarq_category *cfg, const char *objid, void **impl);
	int (*start)(void *impl, tarq_device_process_frame_fn process_frame, void *hint);
	/* *error, when set, is a tracked text that the host frees. */
	int (*control)(void *impl, const struct tarq_device_ctl *ctl, char **error);
	struct tarq_device_proto_stats (*stats)(void *impl, enum tarq_stream_num stream_num);
	void (*stop)(void *impl);
	void (*destroy)(void *impl);
	struct tarq_device_interface *entry; /* the host's chaining pointer */
};

/* 0 on success; -1 when the interface or its name is missing or the name is taken. */
int tarq_device_interface_register(struct tarq_device_interface *iface);
/* 0 on success; -1 when it was not registered. */
int tarq_device_interface_unregister(struct tarq_device_interface *iface);

TARQ_END_DECLS

#endif /* TARQ_DEVICE_H */
