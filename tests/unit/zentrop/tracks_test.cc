/*
 * Tests of the track registry's hash and compare callbacks, called
 * directly as the host's container calls them. Runs on the test's thread.
 */
#include <cstdio>

#include <gtest/gtest.h>

#include "tarq/obj2.h"

#include "sintela.h"

namespace {

sintela_track track_with(const char *id)
{
	sintela_track track{};
	std::snprintf(track.track_id, sizeof track.track_id, "%s", id);
	return track;
}

TEST(TrackRegistry, HashOfKeyAndTrackAgree)
{
	const struct {
		const char *id;
		int hash;
	} cases[] = {
		{"", 5381},
		{"a", 177604},
		{"abc", 193409669},
		{"detection-42", 1022081089},
		/* the 32-bit hash has its top bit set: cleared, never negative */
		{"zzzzzzzzzzzz", 448749189},
		/* bytes above 0x7f count as unsigned */
		{"\xff", (5381 * 33) ^ 0xff},
	};
	for (const auto &c : cases) {
		const sintela_track track = track_with(c.id);
		EXPECT_EQ(sintela_track_hash_cb(c.id, OBJ_SEARCH_KEY), c.hash) << c.id;
		EXPECT_EQ(sintela_track_hash_cb(&track, 0), c.hash) << c.id;
		EXPECT_EQ(sintela_track_hash_cb(&track, OBJ_SEARCH_OBJECT), c.hash) << c.id;
	}
}

TEST(TrackRegistry, CompareMatchesEqualIdsOnly)
{
	const struct {
		const char *name;
		const char *track;
		const char *other;
		int result;
	} cases[] = {
		{"equal", "track-1", "track-1", CMP_MATCH | CMP_STOP},
		{"both empty", "", "", CMP_MATCH | CMP_STOP},
		{"different", "track-1", "track-2", 0},
		{"prefix", "track-1", "track-10", 0},
		{"case", "abc", "ABC", 0},
	};
	for (const auto &c : cases) {
		sintela_track track = track_with(c.track);
		sintela_track other = track_with(c.other);
		EXPECT_EQ(sintela_track_cmp_cb(&track, const_cast<char *>(c.other), OBJ_SEARCH_KEY), c.result)
			<< c.name << ": by key";
		EXPECT_EQ(sintela_track_cmp_cb(&track, &other, 0), c.result) << c.name << ": by track";
	}
}

} // namespace
