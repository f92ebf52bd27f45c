/*
 * Frame processors.
 *
 * A module registers a tarq_frameprocessor_interface; the host attaches it by
 * name to a device's media pipeline and hands it the pipeline's frames:
 *   init -> attached -> process / can_skip for each frame -> detached -> destroy.
 * The host never runs two callbacks of one attachment at once; different
 * attachments may run in parallel.
 *
 * Conventions:
 * - The category and object id passed to init stay the host's and live until
 *   destroy returns. master is the host's handle of the attachment, lent.
 * - process receives a lent frame. It returns the frame given (the host's own
 *   reference stands), or a frame it held earlier, whose one reference passes
 *   to the host. NULL with errno 0: nothing to pass on yet. NULL with errno
 *   set: the processor failed and is detached (TARQ_DETACH_PROCESS_FAILED).
 * - can_skip answers nonzero when a frame may be dropped before process sees
 *   it, because the attachment's queue is full.
 * - A NULL slot means the processor does not offer that callback (init and
 *   process are required).
 * - The interface record stays the module's and must outlive its
 *   registration; entry is the host's.
 */
#ifndef TARQ_FRAMEPROCESSOR_H
#define TARQ_FRAMEPROCESSOR_H

#include "tarq/compiler.h"
#include "tarq/config.h"
#include "tarq/frame.h"

TARQ_BEGIN_DECLS

enum tarq_detach_reason {
	TARQ_DETACH_REQUESTED = 0,      /* the host stops the attachment (shutdown, removal) */
	TARQ_DETACH_OVERFLOWED = 1,     /* the queue was full and a frame could not be skipped */
	TARQ_DETACH_PROCESS_FAILED = 2, /* process returned NULL with errno set */
	TARQ_DETACH_USER = 3,
};

/* The host's handle of one attachment. */
struct tarq_frameprocessor;

struct tarq_frameprocessor_interface {
	const char *name;
	int frame_type; /* an enum tarq_frame_type; TARQ_FRAME_ANY for all frames */
	/* 0 and *impl set on success; -1 on failure, the attachment is not made. */
	int (*init)(struct tarq_frameprocessor *master, struct tarq_category *cfg, const char *objid,
		void *user_data, void **impl);
	struct tarq_frame *(*process)(void *impl, struct tarq_frame *frame);
	int (*can_skip)(void *impl, struct tarq_frame *frame);
	int (*destroy)(void *impl);
	void (*attached)(void *impl);
	void (*detached)(void *impl, struct tarq_frameprocessor *parent,
		enum tarq_detach_reason reason);
	struct {
		struct tarq_frameprocessor_interface *next;
	} entry; /* the host's list hook */
};

/* 0 on success; -1 when the interface, its name, init or process is missing, or the name is taken. */
int tarq_frameprocessor_interface_register(struct tarq_frameprocessor_interface *iface);
/* 0 on success; -1 when it was not registered. */
int tarq_frameprocessor_interface_unregister(struct tarq_frameprocessor_interface *iface);

TARQ_END_DECLS

#endif /* TARQ_FRAMEPROCESSOR_H */
