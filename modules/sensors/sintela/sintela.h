/*
 * zentrop's shared records: the per-device sintela_sensor, the tracked target
 * sintela_track, and the functions that the module's files offer each other.
 *
 * Threads: a device's polling loop, its detection handling and its track
 * registry run on the host's device thread; stop and control come from other
 * threads and touch only the two atomics.
 */
#ifndef ZENTROP_SINTELA_H
#define ZENTROP_SINTELA_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <limits>

#include "tarq/config.h"
#include "tarq/device.h"
#include "tarq/grpc.h"
#include "tarq/json.h"
#include "tarq/logger.h"
#include "tarq/obj2.h"
#include "tarq/uuid.h"

struct pb_istream_s;
struct pb_field_iter_s;

/* One Sintela device. Made by sintela_sensor_init, freed by sintela_sensor_destroy. */
struct sintela_sensor {
	const char *objid;         /* the host's; lives until destroy */
	struct tarq_category *cfg; /* the host's; lives until destroy */
	/*
	 * Shared with the stopping thread: stop only stores 1 (and wakes the
	 * loop's pause, which waits on it), the loop only reads. Relaxed order suffices, as the flag carries no other data.
	 */
	std::atomic<int32_t> stop_flag;
	struct tarq_device_proto_stats stats; /* zero, never written */
	struct tarq_grpc_client *client;
	struct ao2_container *tracks;        /* sintela_track registry, no lock: device thread only */
	struct timespec last_detection_time; /* the polling time mark */
	/* Written by control from any thread, read afresh at each use. */
	std::atomic<int32_t> debug_enabled;

	/* Device thread only, from here on. */
	bool started; /* the loop has run once: a restart keeps the mark */
	/* until_time of the request being answered; none for a hand-fed device */
	time_t window_end = std::numeric_limits<time_t>::max();
	time_t next_track_sweep; /* the mark's second at which idle tracks are next looked for */
	/* The track of the last detection handled, holding a reference: its
	 * successor is the likely track of the next detection (tracking.cc). */
	struct sintela_track *previous;
	/* "ASSOCIATED_DEVICES" as last parsed (associated.cc): a tracked copy of
	 * the text and its JSON value, NULL when none was parsed. */
	char *associated_text;
	struct tarq_json *associated;
};

/* Longest id kept in a track, without its NUL. */
#define SINTELA_TRACK_ID_MAX 63

/* One tracked target: a reference-counted host object. */
struct sintela_track {
	/* Held in the track itself: one allocation and one cache line fewer per track. */
	struct tarq_uuid uuid;
	char track_id[SINTELA_TRACK_ID_MAX + 1];
	/* The server's last update time of the last detection accepted for it: a
	 * detection not later than this is the same update again. */
	struct timespec last_update;
	/*
	 * The track whose detection came right after this one's the last time,
	 * holding a reference, or NULL: a server reports its targets in the
	 * same order at every poll, so this is the track that the next
	 * detection most likely has. Set only while this track is linked.
	 */
	struct sintela_track *successor;
	bool linked; /* in the registry: only the module unlinks, and it clears this */
};

/* A track whose last update lies this far behind the time mark is released. */
#define SINTELA_TRACK_IDLE_SECONDS (24 * 60 * 60)

/* The device log prefix number: objid read as a hexadecimal number. */
unsigned long long sintela_log_prefix(const char *objid);

/*
 * A verbose line of the device (device_log.cc), written only while its
 * debug_enabled is set, after the device log prefix "[%08llx] ". Call it
 * through sintela_device_verbose, which passes the caller's position.
 */
void sintela_verbose(const struct sintela_sensor *dev, const char *file, int line, const char *function,
	const char *fmt, ...) TARQ_PRINTF(5, 6);
#define sintela_device_verbose(dev, ...) sintela_verbose((dev), TARQ_LOG_POS, __VA_ARGS__)

/* Device interface callbacks (sensor.cc). */
int sintela_sensor_init(struct tarq_category *cfg, const char *objid, void **impl);
void sintela_sensor_stop(void *impl);
struct tarq_device_proto_stats sintela_sensor_stats(void *impl, enum tarq_stream_num stream_num);
int sintela_sensor_control(void *impl, const struct tarq_device_ctl *ctl, char **error);
void sintela_sensor_destroy(void *impl);

/* Track registry callbacks (tracks.cc). */
int sintela_track_hash_cb(const void *obj, int flags);
int sintela_track_cmp_cb(void *obj, void *arg, int flags);
/* Releases the track's successor. */
void sintela_track_destructor(void *obj);

/*
 * For a track that leaves the registry (the module unlinks tracks only
 * through this): marks it unlinked and lets go of its successor, so that no
 * chain of successors outlives the registry (tracks.cc).
 */
void sintela_track_unlinked(struct sintela_track *track);

/*
 * Drops the successors of every track and the device's previous track:
 * their references may form cycles, which the registry's release alone would
 * leave behind. Called before the registry is released (tracks.cc).
 */
void sintela_tracks_release(struct sintela_sensor *dev);

/* Detection handling (tracking.cc): nanopb decode callback of DetectionsResponse.detections. */
bool decode_detections_cb(struct pb_istream_s *istream, const struct pb_field_iter_s *field, void **arg);

/*
 * The request of one poll (polling.cc): a DetectionsRequest for the window from
 * since to until (whole seconds, nanos 0), without severities, encoded into
 * buffer. False when it does not fit, with *error the encoder's text or NULL.
 */
bool sintela_detections_request(const struct timespec *since, time_t until, uint8_t *buffer, size_t capacity,
	size_t *size, const char **error);

/* Releases the tracks that had no update for SINTELA_TRACK_IDLE_SECONDS
 * before the time mark (tracking.cc); looks at most once an hour of the mark. */
void sintela_tracks_expire(struct sintela_sensor *dev);

/*
 * The device's "ASSOCIATED_DEVICES" (associated.cc). *devices is set to the
 * parsed JSON value, lent until the attribute's text changes or the device
 * goes, or to NULL when the attribute is absent. False when the attribute is
 * present but is no JSON array (or cannot be kept), after an error line.
 */
bool sintela_associated_devices(struct sintela_sensor *dev, const struct tarq_json **devices);

/* Frees what sintela_associated_devices keeps (at destroy). */
void sintela_associated_release(struct sintela_sensor *dev);

/* Polling loop (polling.cc): the interface's start callback. */
int sintela_sensor_loop(void *impl, tarq_device_process_frame_fn process_frame, void *hint);

/* Probe (probe.cc): the interface's probe callback. */
struct tarq_discovery_item *sintela_sensor_probe(struct tarq_category *cfg, char **error);

/* Console (cli.cc): the handler of "sensor probe sintela". */
struct tarq_cli_entry;
struct tarq_cli_args;
char *cli_handle_probe(struct tarq_cli_entry *e, int cmd, struct tarq_cli_args *a);

#endif /* ZENTROP_SINTELA_H */
