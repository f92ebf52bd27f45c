/*
 * The track registry's callbacks: the hash and compare functions of a
 * device's tracks container and the track's destructor; and the release of
 * the references that tracks hold to their successors (sintela.h).
 *
 * Threads: the registry has no lock; the host calls these on the device's
 * polling thread, and at destroy on the thread that destroys the device.
 */
#include <cstdint>
#include <cstring>

#include "tarq/obj2.h"

#include "sintela.h"

namespace {

/* With OBJ_SEARCH_KEY the host hands the key text, otherwise a track. */
const char *track_key(const void *obj, int flags)
{
	if (flags & OBJ_SEARCH_KEY) {
		return static_cast<const char *>(obj);
	}
	return static_cast<const sintela_track *>(obj)->track_id;
}

int drop_successor_cb(void *obj, void *, int)
{
	auto *track = static_cast<sintela_track *>(obj);
	ao2_cleanup(track->successor);
	track->successor = nullptr;
	return 0;
}

} // namespace

int sintela_track_hash_cb(const void *obj, int flags)
{
	/* djb2 with XOR; the top bit is cleared, as the host wants a hash >= 0. */
	uint32_t hash = 5381;
	for (const char *byte = track_key(obj, flags); *byte; ++byte) {
		hash = (hash * 33) ^ static_cast<unsigned char>(*byte);
	}
	return static_cast<int>(hash & 0x7FFFFFFFu);
}

int sintela_track_cmp_cb(void *obj, void *arg, int flags)
{
	const char *key = track_key(arg, flags);
	return std::strcmp(static_cast<const sintela_track *>(obj)->track_id, key) == 0 ? CMP_MATCH | CMP_STOP
											: 0;
}

void sintela_track_destructor(void *obj)
{
	ao2_cleanup(static_cast<sintela_track *>(obj)->successor);
}

void sintela_track_unlinked(sintela_track *track)
{
	track->linked = false;
	ao2_cleanup(track->successor);
	track->successor = nullptr;
}

void sintela_tracks_release(sintela_sensor *dev)
{
	if (dev->tracks) {
		__ao2_callback(dev->tracks, OBJ_NODATA | OBJ_MULTIPLE, drop_successor_cb, nullptr, "",
			TARQ_LOG_POS);
	}
	ao2_cleanup(dev->previous);
	dev->previous = nullptr;
}
