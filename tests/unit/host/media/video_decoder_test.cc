/*
 * The libavcodec video decoder on real clips made at test time: pictures
 * land on the frames they belong to, at the rate asked for, within the pool
 * of pictures downstream may hold, with motion vectors when asked, and
 * creation fails for codecs it cannot decode.
 *
 * Downstream here is what the decoder serves: a frame answered -11 is held,
 * up to the decoder's reorder depth (the oldest going on without a picture
 * when that many are held), and a picture that comes out for a held frame
 * (the decode's result places it) moves onto it, the frame just decoded
 * being held in its place.
 */
#include "host/media/video_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/motion_vector.h>
}

#include "host/core/logger.h"
#include "host/core/obj2.h"
#include "host/core/options.h"
#include "host/media/frame.h"
#include "tests/support/clips.h"

namespace {

using tarq::obj2::Ref;
using tarq::test::ClipRecipe;
using Frames = std::vector<Ref<tarq_frame>>;

// The picture is borrowed: the frame's slot goes on pointing at it, so whoever frees it must empty
// the slot too. Null means that no picture hangs on the frame.
AVFrame *picture_of(tarq_frame *frame)
{
	return static_cast<AVFrame *>(tarq_frame_get_data(frame, TARQ_FRAMEDATA_DECODED, nullptr));
}

/* Frees the frame's picture, as downstream does when it is done with it. */
void drop_picture(tarq_frame *frame)
{
	// The pointer is taken first because the slot is the way to reach the picture, and the slot is
	// emptied before the free so the frame is not left pointing at freed memory. A frame without a
	// picture is fine: av_frame_free does nothing for a null picture.
	AVFrame *picture = picture_of(frame);
	tarq_frame_set_data(frame, TARQ_FRAMEDATA_DECODED, nullptr, 0, nullptr);
	av_frame_free(&picture);
}

// Frees the kept pictures and then empties the list, so the same list cannot be dropped twice.
void drop_pictures(Frames &frames)
{
	for (auto &frame : frames) {
		drop_picture(frame.get());
	}
	frames.clear();
}

/* What came out of one run of a clip through a decoder and downstream. */
struct Outcome {
	// Counts the frames sent to the decoder, whatever it answered, so it is the number the
	// pictures are measured against.
	size_t frames = 0;
	size_t pictures = 0;  /* pictures that reached a frame passed on */
	size_t misplaced = 0; /* pictures whose pts is not their frame's timestamp */
	size_t failures = 0;  /* decodes answering a negative value other than -11 */
	size_t again = 0;     /* decodes answering -11 */
	size_t with_vectors = 0;
	// Goes by the frame's own key flag, not by the picture type libavcodec reports.
	size_t key_pictures = 0; /* pictures on key frames */
	std::set<std::pair<int, int>> sizes;
	std::set<char> vector_picture_types; /* picture types that carried motion vectors */
	// A set, so a picture that came out twice would leave it smaller than pictures.
	std::set<int64_t> picture_timestamps;
	Frames kept; /* frames passed on with a picture, while keep says so; others lose theirs */
};

/*
 * Decodes every frame, as downstream does, and looks at each frame passed on.
 * keep(i) true keeps the i-th frame passed on with a picture (holding its picture).
 */
using Keep = std::function<bool(size_t)>;
using Held = std::deque<Ref<tarq_frame>>;
// Runs the frames from 'from' up to but not including 'to'. The caller owns held, so a second call
// can carry on with the frames the first one left waiting. Frames still in held at the end have
// not been looked at and count in frames but not in pictures.
Outcome run(
	tarq_video_decoder *decoder, const Frames &frames, size_t from, size_t to, Held &held,
	const Keep &keep = [](size_t) { return false; })
{
	Outcome out;
	// Called once a frame has its final picture or is known to have none. A frame without a
	// picture leaves the counts alone.
	auto look_at = [&](tarq_frame *frame) {
		AVFrame *picture = picture_of(frame);
		if (picture == nullptr) {
			return;
		}
		// The decoder's pts is compared with the timestamp of the frame the picture ended on,
		// which catches a picture moved to the wrong held frame.
		if (picture->pts != tarq::frames::timestamp_us(frame)) {
			++out.misplaced;
		}
		out.picture_timestamps.insert(picture->pts);
		out.sizes.insert({picture->width, picture->height});
		if (tarq_frame_is_key(frame)) {
			++out.key_pictures;
		}
		if (av_frame_get_side_data(picture, AV_FRAME_DATA_MOTION_VECTORS) != nullptr) {
			++out.with_vectors;
			out.vector_picture_types.insert(av_get_picture_type_char(picture->pict_type));
		}
		// keep gets the number of pictures seen so far, so the first picture is 0; the count goes
		// up only after the choice.
		if (keep(out.pictures)) {
			// The added reference is the one the new entry in kept holds; the caller's list still
			// has its own.
			ao2_ref(frame, +1);
			out.kept.emplace_back(frame);
		} else {
			// Freed straight away, so a picture that is not kept takes no room in the pool when
			// the next frame is decoded.
			drop_picture(frame);
		}
		++out.pictures;
	};
	for (size_t i = from; i < to && i < frames.size(); ++i) {
		++out.frames;
		tarq_frame *frame = frames[i].get();
		const int ret = tarq_video_decoder_decode(decoder, frame);
		if (ret == -11) {
			++out.again;
			// The depth is asked for again at each -11 rather than remembered from the start. With
			// depth 2 and A and B held, a -11 for C lets A go and leaves B and C.
			if (held.size() >= static_cast<size_t>(tarq_video_decoder_reorder_depth(decoder))) {
				held.pop_front(); /* goes on without a picture */
			}
			ao2_ref(frame, +1);
			held.emplace_back(frame);
			continue;
		}
		if (ret < 0) {
			++out.failures;
			continue;
		}
		AVFrame *picture = picture_of(frame);
		// A result of 0 or more counts into held from the oldest. A result past its end means the
		// picture is the frame's own: with nothing held, 0 is not below 0 and the picture stays
		// where it is. With A and B held, a 0 for C moves the picture to A and leaves B and C
		// held; a 1 moves it to B and leaves A and C.
		if (picture != nullptr && static_cast<size_t>(ret) < held.size()) {
			// Moved out before the erase, so the frame stays referenced while its picture is put
			// on and looked at.
			Ref<tarq_frame> owner = std::move(held[static_cast<size_t>(ret)]);
			held.erase(held.begin() + ret);
			// The slot of the frame just decoded is emptied before the owner gets the picture, so
			// that two frames do not point at the same picture and free it twice.
			tarq_frame_set_data(frame, TARQ_FRAMEDATA_DECODED, nullptr, 0, nullptr);
			tarq_frame_set_data(owner.get(), TARQ_FRAMEDATA_DECODED, picture, 0, nullptr);
			look_at(owner.get());
			// One frame left held and one joins, so its length is unchanged and the depth needs no
			// check here.
			ao2_ref(frame, +1);
			held.emplace_back(frame);
			continue;
		}
		// The frame goes on at once, with its own picture or, when the decoder gave none, without
		// one.
		look_at(frame);
	}
	return out;
}

// For a run in one go. The frames still held at the end are let go with the local list, which is
// why a reordering stream may show fewer pictures than frames.
Outcome run(
	tarq_video_decoder *decoder, const Frames &frames, const Keep &keep = [](size_t) { return false; })
{
	Held held;
	return run(decoder, frames, 0, frames.size(), held, keep);
}

/* Clips of this process, made once each. */
class Clips {
public:
	std::string get(const ClipRecipe &recipe)
	{
		// The name is also the key of the cache, so two recipes that differ in something it leaves
		// out would share one clip. recipe("h264") gives h264-320x240-2000ms-g25-b0.
		const std::string name = recipe.codec + "-" + std::to_string(recipe.width) + "x" +
			std::to_string(recipe.height) + "-" +
			std::to_string(static_cast<int>(recipe.seconds * 1000)) + "ms-g" +
			std::to_string(recipe.gop) + "-b" + std::to_string(recipe.bframes);
		auto found = made_.find(name);
		if (found != made_.end()) {
			return found->second;
		}
		std::string error;
		std::string path = tarq::test::make_clip(dir_, name, recipe, &error);
		// EXPECT and not ASSERT, because ASSERT needs a function that returns nothing. The test is
		// marked failed and the caller gets the empty path.
		EXPECT_FALSE(path.empty()) << error;
		made_[name] = path;
		return path;
	}
	const tarq::test::TempDir &dir() const { return dir_; }

private:
	tarq::test::TempDir dir_{"tarq-decoder-test"};
	std::map<std::string, std::string> made_;
};

// A local static, so the directory is made when a clip is first asked for and then shared by the
// tests until the process ends.
Clips &clips()
{
	static Clips instance;
	return instance;
}

// Reading is checked here once for the tests. On failure the caller still gets the empty list,
// since a function returning a value cannot use ASSERT.
Frames frames_of(const std::string &path)
{
	std::string error;
	Frames frames = tarq::test::read_frames(path, TARQ_STREAM_FULL, &error);
	EXPECT_FALSE(frames.empty()) << error;
	return frames;
}

// Ties the decoder to a scope, so it is destroyed also when an ASSERT leaves the test early.
// Creation may fail, so tests check d before use. Do not copy one: both copies would destroy the
// same decoder.
struct Decoder {
	Decoder(tarq_codec codec, tarq_decoder_rate rate, int pool_size = 0, int mv = 0)
		: d(tarq_video_decoder_create("cam", codec, rate, pool_size, mv))
	{
	}
	~Decoder() { tarq_video_decoder_destroy(&d); }
	tarq_video_decoder *d;
};

// The clips run at 25 frames a second: the default 2 seconds give 50 frames, and a gop of 25 puts
// a key frame at each full second, on frames 0 and 25.
ClipRecipe recipe(const char *codec, int bframes = 0, double seconds = 2, int gop = 25)
{
	ClipRecipe s;
	s.codec = codec;
	s.bframes = bframes;
	s.seconds = seconds;
	s.gop = gop;
	return s;
}

/* Slice threads where the codec has them, up to four: they add no delay. */
TEST(VideoDecoder, FullRateGivesEveryFrameItsOwnPicture)
{
	// hardware_concurrency may answer 0 when the number is not known, and the clamp makes that 1.
	// With 16 cores it is 4.
	const int cores = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
	const struct {
		const char *name;
		tarq_codec codec;
		ClipRecipe recipe;
		int threads;
	} cases[] = {
		{"h264", TARQ_CODEC_H264, recipe("h264"), cores},
		{"hevc", TARQ_CODEC_HEVC, recipe("hevc"), cores},
		{"mjpeg", TARQ_CODEC_MJPG, recipe("mjpeg"), 1},
		{"lowres mjpeg", TARQ_CODEC_LOWRES_MJPG, recipe("mjpeg"), 1},
		{"mpeg4", TARQ_CODEC_M4V, recipe("mpeg4"), 1},
	};
	tarq::options::Scoped options;
	tarq::options::set_debug(5);
	for (const auto &c : cases) {
		const Frames frames = frames_of(clips().get(c.recipe));
		// A new capture for each case, opened after the clip is read, so the count below is about
		// this decoder alone.
		tarq::log::Capture log;
		Decoder decoder(c.codec, TARQ_DECODER_RATE_FULL);
		ASSERT_NE(decoder.d, nullptr) << c.name;
		// The text is matched whole, with its comma and number: ", 1 slice thread" or ", 4 slice
		// threads".
		const std::string threads =
			", " + std::to_string(c.threads) + " slice thread" + (c.threads == 1 ? "" : "s");
		EXPECT_EQ(log.count(threads), 1u) << c.name << ": " << threads;
		const Outcome out = run(decoder.d, frames);
		EXPECT_EQ(out.frames, 50u) << c.name;
		EXPECT_EQ(out.pictures, out.frames) << c.name;
		EXPECT_EQ(out.misplaced, 0u) << c.name;
		EXPECT_EQ(out.failures, 0u) << c.name;
		EXPECT_EQ(out.again, 0u) << c.name << ": no delay without B-frames";
		EXPECT_EQ(out.picture_timestamps.size(), out.pictures) << c.name << ": each picture once";
		EXPECT_EQ(out.sizes, (std::set<std::pair<int, int>>{{320, 240}})) << c.name;
		EXPECT_EQ(out.with_vectors, 0u) << c.name << ": vectors only when asked";
	}
}

TEST(VideoDecoder, KeyRateGivesOnePicturePerSecond)
{
	const struct {
		const char *name;
		tarq_codec codec;
		ClipRecipe recipe;
		// A key frame is decoded when at least a second has passed since the last one decoded.
		// With a gop of 12 the key frames are 0.48 s apart: 0.48 and 0.96 come too soon and 1.44
		// is taken, then 2.88; 3.84 is just 0.96 s later, so the count is 3. For mpeg4, 2.04 and
		// 3.96 are each 0.96 s after the one before and are skipped.
		size_t pictures;
	} cases[] = {
		{"h264, a key frame a second", TARQ_CODEC_H264, recipe("h264", 0, 4, 25), 4},
		{"h264, a key frame every 0.48 s: 0, 1.44, 2.88", TARQ_CODEC_H264, recipe("h264", 0, 4, 12),
			3},
		{"h264, a key frame every 2 s", TARQ_CODEC_H264, recipe("h264", 0, 4, 50), 2},
		{"h264 with B-frames", TARQ_CODEC_H264, recipe("h264", 2, 4, 25), 4},
		{"hevc", TARQ_CODEC_HEVC, recipe("hevc", 0, 4, 25), 4},
		{"hevc with B-frames", TARQ_CODEC_HEVC, recipe("hevc", 3, 4, 25), 4},
		/* The encoder's key frames come at 0, 1.08, 2.04, 3.0 and 3.96 s. */
		{"mpeg4 with B-frames: 0, 1.08, 3.0", TARQ_CODEC_M4V, recipe("mpeg4", 2, 4, 25), 3},
		{"mjpeg: every frame is a key frame", TARQ_CODEC_MJPG, recipe("mjpeg", 0, 4), 4},
	};
	for (const auto &c : cases) {
		const Frames frames = frames_of(clips().get(c.recipe));
		Decoder decoder(c.codec, TARQ_DECODER_RATE_KEY_1FPS);
		ASSERT_NE(decoder.d, nullptr) << c.name;
		const Outcome out = run(decoder.d, frames);
		EXPECT_EQ(out.frames, 100u) << c.name;
		EXPECT_EQ(out.pictures, c.pictures) << c.name;
		// Equal to the number of pictures, so no picture sits on a frame that is not a key frame.
		EXPECT_EQ(out.key_pictures, c.pictures) << c.name << ": only key frames are decoded";
		EXPECT_EQ(out.misplaced, 0u) << c.name;
		EXPECT_EQ(out.failures, 0u) << c.name;
		EXPECT_EQ(out.again, 0u) << c.name << ": each key frame comes out at once";
	}
}

/* Frames held for as deep as the stream reorders: every picture reaches its own frame. */
TEST(VideoDecoder, ReorderingStreamsGiveEveryFrameItsOwnPicture)
{
	const struct {
		const char *name;
		tarq_codec codec;
		ClipRecipe recipe;
	} cases[] = {
		{"h264, 2 B-frames", TARQ_CODEC_H264, recipe("h264", 2)},
		{"hevc, 3 B-frames", TARQ_CODEC_HEVC, recipe("hevc", 3)},
		{"mpeg4, 2 B-frames", TARQ_CODEC_M4V, recipe("mpeg4", 2)},
	};
	for (const auto &c : cases) {
		// Open during the whole run, so that a picture dropped because its frame had already gone
		// would show in the count at the end.
		tarq::log::Capture log;
		const Frames frames = frames_of(clips().get(c.recipe));
		Decoder decoder(c.codec, TARQ_DECODER_RATE_FULL);
		ASSERT_NE(decoder.d, nullptr) << c.name;
		const Outcome out = run(decoder.d, frames);
		// Counting pictures would not show two of them swapped; the timestamps do. The count below
		// allows for the frames left in held: with a depth of 2, at least 48 of the 50 frames must
		// have a picture.
		EXPECT_EQ(out.misplaced, 0u) << c.name;
		EXPECT_EQ(out.failures, 0u) << c.name;
		/* The last ones are still held when the clip ends. */
		EXPECT_GE(out.pictures + static_cast<size_t>(tarq_video_decoder_reorder_depth(decoder.d)),
			out.frames)
			<< c.name;
		EXPECT_EQ(log.count("after its frame was passed on"), 0u) << c.name << ": none dropped";
	}
}

TEST(VideoDecoder, FollowsASizeChangeAtAKeyFrame)
{
	ClipRecipe small = recipe("h264", 0, 2);
	// A copy, so the two clips differ in picture size and nothing else.
	ClipRecipe large = small;
	large.width = 640;
	large.height = 480;
	std::string error;
	const std::string joined = tarq::test::join_clips(clips().dir(), "resized",
		{clips().get(small), clips().get(large)}, &error);
	ASSERT_FALSE(joined.empty()) << error;
	const Frames frames = frames_of(joined);
	Decoder decoder(TARQ_CODEC_H264, TARQ_DECODER_RATE_FULL);
	ASSERT_NE(decoder.d, nullptr);
	// One decoder takes both clips, 50 frames each. The second begins with a key frame, which is
	// where it can change size without being created anew.
	const Outcome out = run(decoder.d, frames);
	EXPECT_EQ(out.frames, 100u);
	EXPECT_EQ(out.pictures, 100u);
	EXPECT_EQ(out.misplaced, 0u);
	EXPECT_EQ(out.failures, 0u);
	EXPECT_EQ(out.sizes, (std::set<std::pair<int, int>>{{320, 240}, {640, 480}}));
}

TEST(VideoDecoder, PoolBoundsThePicturesHeldDownstream)
{
	const struct {
		const char *name;
		tarq_codec codec;
		tarq_decoder_rate rate;
		ClipRecipe recipe;
		// How many pictures may be out at once. Each clip must have more pictures than this in
		// either half, or the pool would not fill.
		int pool_size;
	} cases[] = {
		{"h264, pool 2", TARQ_CODEC_H264, TARQ_DECODER_RATE_FULL, recipe("h264"), 2},
		{"h264, pool 5", TARQ_CODEC_H264, TARQ_DECODER_RATE_FULL, recipe("h264"), 5},
		{"hevc, pool 2", TARQ_CODEC_HEVC, TARQ_DECODER_RATE_FULL, recipe("hevc"), 2},
		{"mjpeg, pool 1", TARQ_CODEC_MJPG, TARQ_DECODER_RATE_FULL, recipe("mjpeg"), 1},
		{"h264 with B-frames, pool 2", TARQ_CODEC_H264, TARQ_DECODER_RATE_FULL, recipe("h264", 2), 2},
		{"mjpeg at the key rate, pool 1", TARQ_CODEC_MJPG, TARQ_DECODER_RATE_KEY_1FPS,
			recipe("mjpeg", 0, 4), 1},
	};
	for (const auto &c : cases) {
		tarq::log::Capture log;
		const Frames frames = frames_of(clips().get(c.recipe));
		// Frame 25 of 50 or frame 50 of 100, a key frame in these clips. At the key rate the first
		// half has pictures due at 0 and 1 s and the second at 2 and 3 s, so with a pool of 1 the
		// first of each pair is kept and the other finds the pool full.
		const size_t half = frames.size() / 2;
		Decoder decoder(c.codec, c.rate, c.pool_size);
		ASSERT_NE(decoder.d, nullptr) << c.name;

		/* Downstream holds every picture of the first half: the pool fills and stays full. */
		Held held;
		Outcome first = run(decoder.d, frames, 0, half, held, [](size_t) { return true; });
		// Exactly the pool's size: fewer would mean room was lost, more that the bound was not
		// kept. A full pool is not a failure either; those frames simply go on without a picture.
		EXPECT_EQ(first.pictures, static_cast<size_t>(c.pool_size)) << c.name;
		EXPECT_EQ(first.failures, 0u) << c.name;
		EXPECT_EQ(log.count("still held downstream"), 1u) << c.name << ": once for the stretch";

		/* Released, they make room again; a second stretch is said again. */
		drop_pictures(first.kept);
		// Kept again, so the pool must take back the pictures just freed and then fill a second
		// time.
		Outcome second =
			run(decoder.d, frames, half, frames.size(), held, [](size_t) { return true; });
		EXPECT_EQ(second.pictures, static_cast<size_t>(c.pool_size)) << c.name;
		EXPECT_EQ(second.misplaced, 0u) << c.name;
		EXPECT_EQ(log.count("still held downstream"), 2u) << c.name;
		drop_pictures(second.kept);
	}
}

TEST(VideoDecoder, PicturesOutliveTheirDecoder)
{
	const Frames frames = frames_of(clips().get(recipe("h264")));
	// Declared outside the block so that the kept pictures are still there once the decoder has
	// been destroyed at its end.
	Outcome out;
	{
		// A pool of 30 leaves ample room for the ten pictures kept, so the bound plays no part
		// here.
		Decoder decoder(TARQ_CODEC_H264, TARQ_DECODER_RATE_FULL, 30);
		out = run(decoder.d, frames, [](size_t i) { return i < 10; });
	}
	ASSERT_EQ(out.kept.size(), 10u);
	for (const auto &frame : out.kept) {
		const AVFrame *picture = picture_of(frame.get());
		ASSERT_NE(picture, nullptr);
		EXPECT_EQ(picture->width, 320);
		EXPECT_EQ(picture->data[0][0], picture->data[0][0]); /* still readable */
	}
	drop_pictures(out.kept);
}

TEST(VideoDecoder, MotionVectorsOnPredictedPicturesWhenAsked)
{
	const struct {
		const char *name;
		tarq_codec codec;
		ClipRecipe recipe;
		int mv;
		std::set<char> types; /* picture types with vectors */
	} cases[] = {
		{"h264", TARQ_CODEC_H264, recipe("h264"), 1, {'P'}},
		{"h264 with B-frames", TARQ_CODEC_H264, recipe("h264", 2), 1, {'P', 'B'}},
		{"mpeg4", TARQ_CODEC_M4V, recipe("mpeg4"), 1, {'P'}},
		{"h264, not asked", TARQ_CODEC_H264, recipe("h264"), 0, {}},
		{"hevc: none in this FFmpeg", TARQ_CODEC_HEVC, recipe("hevc"), 1, {}},
		{"mjpeg: none", TARQ_CODEC_MJPG, recipe("mjpeg"), 1, {}},
	};
	for (const auto &c : cases) {
		const Frames frames = frames_of(clips().get(c.recipe));
		Decoder decoder(c.codec, TARQ_DECODER_RATE_FULL, 0, c.mv);
		ASSERT_NE(decoder.d, nullptr) << c.name;
		const Outcome out = run(decoder.d, frames);
		// The sets must match exactly: a missing type fails, and so does a type that should carry
		// none. An empty set also proves that no picture had vectors, since both are noted in the
		// same step.
		EXPECT_EQ(out.vector_picture_types, c.types) << c.name;
		if (!c.types.empty()) {
			// Pictures on key frames are not predicted from others and are taken off. Plain h264
			// has 50 pictures with 2 on key frames, so 48 must carry vectors; with B-frames in the
			// clip those are counted too.
			EXPECT_EQ(out.with_vectors, out.pictures - out.key_pictures)
				<< c.name << ": every P picture";
		}
	}
}

TEST(VideoDecoder, CreationFailsForCodecsItCannotDecode)
{
	const struct {
		// An int, so that numbers without a codec behind them can be tried as well; it is cast to
		// the enum at the call.
		int codec;
		const char *named;
	} cases[] = {
		{TARQ_CODEC_AAC, "codec AAC (3)"},
		{TARQ_CODEC_UNKNOWN, "codec UNKNOWN (-1)"},
		{TARQ_CODEC_LATEST, "codec UNKNOWN (8)"},
		{2, "codec UNKNOWN (2)"},
		{5, "codec UNKNOWN (5)"},
	};
	for (const auto &c : cases) {
		tarq::log::Capture log;
		tarq_video_decoder *decoder = tarq_video_decoder_create("cam-7",
			static_cast<tarq_codec>(c.codec), TARQ_DECODER_RATE_FULL, 2, 0);
		EXPECT_EQ(decoder, nullptr) << c.codec;
		EXPECT_TRUE(log.contains(std::string("[cam-7] No video decoder for ") + c.named)) << c.codec;
		// The decoder is null here, so this also checks that destroying one that was never created
		// does no harm.
		tarq_video_decoder_destroy(&decoder);
	}
}

TEST(VideoDecoder, BadPayloadFailsAndTheDecoderGoesOn)
{
	tarq::log::Capture log;
	const Frames frames = frames_of(clips().get(recipe("mjpeg")));
	Decoder decoder(TARQ_CODEC_MJPG, TARQ_DECODER_RATE_FULL);
	ASSERT_NE(decoder.d, nullptr);

	// Both the bad and the good frame are made with the first frame's details, so they differ in
	// nothing but the payload.
	tarq::frames::Info info = tarq::frames::info(frames[0].get());
	const struct {
		const char *name;
		std::string bytes;
	} cases[] = {
		{"not a picture", "\xff\xd8\xff\xc0 garbage"},
		{"no payload", ""},
	};
	for (const auto &c : cases) {
		// Emptied for each case, so the line looked for below must come from this payload.
		log.clear();
		Ref<tarq_frame> bad(tarq::frames::create(info, c.bytes.data(), c.bytes.size()));
		const int ret = tarq_video_decoder_decode(decoder.d, bad.get());
		EXPECT_LT(ret, 0) << c.name;
		// -11 would tell downstream to hold the frame for a picture that will not come.
		EXPECT_NE(ret, -11) << c.name;
		EXPECT_EQ(picture_of(bad.get()), nullptr) << c.name;
		EXPECT_FALSE(log.lines().empty()) << c.name << ": said why";
		// Sent to the same decoder straight after the failure. A motion JPEG picture does not
		// build on others, so the clip's second frame decodes without its first.
		Ref<tarq_frame> good(tarq::frames::create(info,
			tarq_frame_get_data(frames[1].get(), TARQ_FRAMEDATA_ENCODED, nullptr),
			tarq::frames::packet(frames[1].get())->size));
		EXPECT_EQ(tarq_video_decoder_decode(decoder.d, good.get()), 0) << c.name;
		EXPECT_NE(picture_of(good.get()), nullptr) << c.name;
	}
}

/* The parameter sets in front of the first slice of an Annex B key frame, or "". */
std::string parameter_sets_of(tarq_frame *key)
{
	size_t size = 0;
	const auto *bytes =
		static_cast<const uint8_t *>(tarq_frame_get_data(key, TARQ_FRAMEDATA_ENCODED, &size));
	// Looks for a start code, 00 00 01, followed by a unit of H.264 type 5, a slice of a key
	// picture. Written as i + 3 < size because size - 3 would wrap round for a payload shorter
	// than that.
	for (size_t i = 0; i + 3 < size; ++i) {
		if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && (bytes[i + 3] & 0x1f) == 5) {
			// A start code may have a fourth byte, a zero in front, and that zero belongs to the
			// slice. If the four bytes begin at 40, the match is at 41 and the first 40 bytes are
			// returned.
			return std::string(reinterpret_cast<const char *>(bytes),
				i > 0 && bytes[i - 1] == 0 ? i - 1 : i);
		}
	}
	return "";
}

TEST(VideoDecoder, FramesThatCannotBeDecodedDoNotStallTheStream)
{
	const Frames clip = frames_of(clips().get(recipe("h264")));
	const std::string sets = parameter_sets_of(clip[0].get());
	ASSERT_FALSE(sets.empty());
	const struct {
		const char *name;
		size_t from;    /* first frame of the clip sent */
		size_t sets_at; /* parameter sets alone sent before this frame; 0: none */
		bool sets_are_key;
		size_t pictures;
		// Parameter sets sent alone hold no picture, so that extra frame is the one failure and
		// the clip's own 50 frames still get theirs. Joining at frame 10 fails frames 10 to 24, 15
		// of them, until the key frame at 25; the remaining 25 decode.
		size_t failures;
	} cases[] = {
		{"parameter sets alone, flagged key, after the first frame", 0, 1, true, 50, 1},
		{"parameter sets alone mid-stream", 0, 10, false, 50, 1},
		{"parameter sets alone, flagged key, mid-stream", 0, 30, true, 50, 1},
		{"joined mid-GOP: no parameter sets before the next key frame", 10, 0, false, 25, 15},
	};
	for (const auto &c : cases) {
		Frames frames;
		for (size_t i = c.from; i < clip.size(); ++i) {
			if (c.sets_at && i == c.sets_at) {
				tarq::frames::Info info = tarq::frames::info(clip[i].get());
				info.key = c.sets_are_key;
				// One microsecond before the frame it precedes: the order is kept, and its
				// timestamp is its own, so a picture put on it would count as misplaced.
				info.timestamp_us -= 1;
				frames.emplace_back(tarq::frames::create(info, sets.data(), sets.size()));
			}
			// The clip is used again by the next case, so the new list takes references of its
			// own.
			ao2_ref(clip[i].get(), +1);
			frames.emplace_back(clip[i].get());
		}
		Decoder decoder(TARQ_CODEC_H264, TARQ_DECODER_RATE_FULL);
		ASSERT_NE(decoder.d, nullptr) << c.name;
		const Outcome out = run(decoder.d, frames);
		EXPECT_EQ(out.pictures, c.pictures) << c.name;
		EXPECT_EQ(out.misplaced, 0u) << c.name;
		EXPECT_EQ(out.failures, c.failures) << c.name;
		EXPECT_EQ(out.again, 0u) << c.name << ": nothing is held back for a picture that cannot come";
	}
}

TEST(VideoDecoder, RateNoneDecodesNothing)
{
	const Frames frames = frames_of(clips().get(recipe("h264")));
	Decoder decoder(TARQ_CODEC_H264, TARQ_DECODER_RATE_NONE);
	ASSERT_NE(decoder.d, nullptr);
	const Outcome out = run(decoder.d, frames);
	EXPECT_EQ(out.pictures, 0u);
	// A frame that is not decoded is no error and is not held either: the answer is neither -11
	// nor another negative value.
	EXPECT_EQ(out.failures + out.again, 0u);
}

} // namespace
