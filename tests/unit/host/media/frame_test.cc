/*
 * Frames: what a frame says about itself, its payload taken over from a
 * packet without a copy, references, the data slots (replace, release,
 * detach without release) and the printable codec names.
 */
#include "host/media/frame.h"

#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

#include "host/core/obj2.h"
#include "host/core/utils.h"

namespace {

using tarq::obj2::Ref;

/* An AVFrame with one pixel buffer whose freeing is counted. */
AVFrame *counted_picture(int *freed)
{
	// The buffer's free callback adds one to *freed when its last reference goes. The pixels are
	// static, so the callback has no memory to release, but the counter must outlive the picture.
	AVFrame *picture = av_frame_alloc();
	static uint8_t pixels[16];
	picture->buf[0] = av_buffer_create(
		pixels, sizeof(pixels), [](void *opaque, uint8_t *) { ++*static_cast<int *>(opaque); }, freed,
		0);
	picture->data[0] = pixels;
	picture->width = 4;
	picture->height = 4;
	return picture;
}

// Shared with the release callback, which has no argument for a counter; each case that uses it
// sets it to 0 first.
int released = 0;
void count_release(void *data)
{
	++released;
	// The data comes from tarq_strdup, so it has to go back through tarq_free for the count of
	// outstanding blocks to balance.
	tarq_free(data);
}

TEST(Frames, DescribeThemselves)
{
	// The values are positional: type, stream, codec, key, width, height, timestamp in
	// microseconds. They include a negative timestamp and a size of zero, which must come back
	// unchanged.
	const struct {
		const char *name;
		tarq::frames::Info info;
	} cases[] = {
		{"key video", {TARQ_FRAME_VIDEO, TARQ_STREAM_FULL, TARQ_CODEC_H264, true, 1920, 1080, 40000}},
		{"review HEVC", {TARQ_FRAME_VIDEO, TARQ_STREAM_REVIEW, TARQ_CODEC_HEVC, false, 640, 360, -5}},
		{"no size", {TARQ_FRAME_VIDEO, TARQ_STREAM_LOW, TARQ_CODEC_MJPG, false, 0, 0, 0}},
		{"audio", {TARQ_FRAME_AUDIO, TARQ_STREAM_AUDIO, TARQ_CODEC_AAC, true, 0, 0, 1}},
	};
	for (const auto &c : cases) {
		// The length is 2, without the literal's terminating zero, and the same two bytes are
		// expected back.
		Ref<tarq_frame> frame(tarq::frames::create(c.info, "ab", 2));
		ASSERT_TRUE(frame) << c.name;
		EXPECT_EQ(tarq_frame_get_type(frame.get()), c.info.type) << c.name;
		EXPECT_EQ(tarq_frame_get_streamnum(frame.get()), c.info.stream) << c.name;
		EXPECT_EQ(tarq_frame_get_codec(frame.get()), c.info.codec) << c.name;
		EXPECT_EQ(tarq_frame_is_key(frame.get()), c.info.key ? 1 : 0) << c.name;
		EXPECT_EQ(tarq_frame_get_width(frame.get()), c.info.width) << c.name;
		EXPECT_EQ(tarq_frame_get_height(frame.get()), c.info.height) << c.name;
		EXPECT_EQ(tarq::frames::timestamp_us(frame.get()), c.info.timestamp_us) << c.name;
		size_t size = 0;
		const void *data = tarq_frame_get_data(frame.get(), TARQ_FRAMEDATA_ENCODED, &size);
		ASSERT_NE(data, nullptr) << c.name;
		EXPECT_EQ(std::string(static_cast<const char *>(data), size), "ab") << c.name;
	}
}

TEST(Frames, TakeOverThePacketWithoutCopying)
{
	AVPacket *packet = av_packet_alloc();
	ASSERT_EQ(av_new_packet(packet, 100), 0);
	const uint8_t *payload = packet->data;
	const AVBufferRef *buffer = packet->buf;
	// An AVBufferRef is only a handle; the AVBuffer behind it is the storage. Comparing the
	// storage proves that nothing was copied even if the handle itself were a new one.
	const AVBuffer *underlying = buffer->buffer;

	Ref<tarq_frame> frame(tarq::frames::create({}, packet));
	ASSERT_TRUE(frame);
	// The caller's packet is left blank but still allocated, so it is freed below; the payload
	// stays with the frame.
	EXPECT_EQ(packet->data, nullptr) << "the reference moved into the frame";
	EXPECT_EQ(packet->buf, nullptr);
	size_t size = 0;
	EXPECT_EQ(tarq_frame_get_data(frame.get(), TARQ_FRAMEDATA_ENCODED, &size), payload);
	EXPECT_EQ(size, 100u);
	ASSERT_NE(tarq::frames::packet(frame.get()), nullptr);
	EXPECT_EQ(tarq::frames::packet(frame.get())->buf->buffer, underlying) << "the same buffer";
	av_packet_free(&packet);

	/* A packet that owns no buffer is copied, since the frame outlives its bytes. */
	uint8_t bytes[3] = {1, 2, 3};
	// With data set but buf left null, the packet has no counted reference that a frame could take
	// over.
	AVPacket *borrowed = av_packet_alloc();
	borrowed->data = bytes;
	borrowed->size = 3;
	Ref<tarq_frame> copied(tarq::frames::create({}, borrowed));
	ASSERT_TRUE(copied);
	const void *data = tarq_frame_get_data(copied.get(), TARQ_FRAMEDATA_ENCODED, &size);
	EXPECT_NE(data, bytes);
	EXPECT_EQ(size, 3u);
	EXPECT_EQ(memcmp(data, bytes, 3), 0);
	av_packet_free(&borrowed);

	// The cast selects the packet overload. A null packet still gives a frame, one whose encoded
	// slot is empty and reports size 0.
	Ref<tarq_frame> empty(tarq::frames::create({}, static_cast<AVPacket *>(nullptr)));
	ASSERT_TRUE(empty);
	EXPECT_EQ(tarq_frame_get_data(empty.get(), TARQ_FRAMEDATA_ENCODED, &size), nullptr);
	EXPECT_EQ(size, 0u);
}

TEST(Frames, LiveUntilTheLastReference)
{
	// Counted relative to the start, so objects that already exist do not matter.
	const size_t before = tarq::obj2::live();
	int freed = 0;
	tarq_frame *frame = tarq::frames::create({}, "x", 1);
	tarq_frame_set_data(frame, TARQ_FRAMEDATA_DECODED, counted_picture(&freed), 0, nullptr);
	EXPECT_EQ(tarq::obj2::live(), before + 1);
	// The count goes from 1 to 2 and back to 1; the cleanup below drops the last reference and
	// frees the frame with its picture.
	ao2_ref(frame, +1);
	ao2_ref(frame, -1);
	EXPECT_EQ(freed, 0) << "one reference is left";
	ao2_cleanup(frame);
	EXPECT_EQ(freed, 1) << "the picture goes with the frame";
	EXPECT_EQ(tarq::obj2::live(), before);
	// A null pointer is accepted and ignored.
	ao2_cleanup(static_cast<tarq_frame *>(nullptr));
}

TEST(Frames, SlotsReplaceAndRelease)
{
	// The decoded slot is not among these: it holds an AVFrame, which the strings used here could
	// not stand in for. Its replacement and detaching have tests of their own.
	const struct {
		const char *name;
		tarq_framedata_type type;
	} cases[] = {
		{"encoded", TARQ_FRAMEDATA_ENCODED},
		{"codec config", TARQ_FRAMEDATA_CODEC_CONFIG},
		{"analytics", TARQ_FRAMEDATA_ANALYTICS},
		{"user", TARQ_FRAMEDATA_USER},
	};
	for (const auto &c : cases) {
		released = 0;
		// Taken before the frame and the strings exist, so the comparison after the inner block
		// shows that every tracked block was given back.
		const size_t blocks = tarq::utils::outstanding();
		{
			Ref<tarq_frame> frame(tarq::frames::create({}, "payload", 7));
			void *first = tarq_strdup("first");
			void *second = tarq_strdup("second");
			// The size of 6 counts the terminating zero of "first", as 7 does for "second". In the
			// encoded case this call already replaces the payload given at creation, which does
			// not touch the counter.
			ASSERT_EQ(tarq_frame_set_data(frame.get(), c.type, first, 6, count_release), 0)
				<< c.name;
			size_t size = 0;
			EXPECT_EQ(tarq_frame_get_data(frame.get(), c.type, &size), first) << c.name;
			EXPECT_EQ(size, 6u) << c.name;
			// A caller that does not need the size may pass null for it.
			EXPECT_EQ(tarq_frame_get_data(frame.get(), c.type, nullptr), first) << c.name;

			/* Replacing releases what the slot held, with the slot's release. */
			ASSERT_EQ(tarq_frame_set_data(frame.get(), c.type, second, 7, nullptr), 0) << c.name;
			// The release that ran is the one stored with "first", not the null passed along with
			// its replacement.
			EXPECT_EQ(released, 1) << c.name;
			EXPECT_EQ(tarq_frame_get_data(frame.get(), c.type, &size), second) << c.name;
			EXPECT_EQ(size, 7u) << c.name;

			/* Setting the same data again keeps it. */
			ASSERT_EQ(tarq_frame_set_data(frame.get(), c.type, second, 7, nullptr), 0) << c.name;
			// If setting the same pointer had released it first, this would read freed memory.
			EXPECT_STREQ(static_cast<char *>(tarq_frame_get_data(frame.get(), c.type, nullptr)),
				"second")
				<< c.name;
			/* second goes with the frame, by the default tracked free. */
		}
		// Still 1: "second" was set without a callback, so its release at the frame's end is not
		// counted here.
		EXPECT_EQ(released, 1) << c.name;
		EXPECT_EQ(tarq::utils::outstanding(), blocks) << c.name;
	}
}

TEST(Frames, DetachingLeavesTheDataToTheCaller)
{
	int freed = 0;
	AVFrame *picture = counted_picture(&freed);
	{
		Ref<tarq_frame> first(tarq::frames::create({}, "1", 1));
		Ref<tarq_frame> second(tarq::frames::create({}, "2", 1));
		ASSERT_EQ(tarq_frame_set_data(first.get(), TARQ_FRAMEDATA_DECODED, picture, 0, nullptr), 0);
		// Starts at a value that cannot be the answer, so the 0 below shows that the size was
		// written: it is the size the picture was set with.
		size_t size = 99;
		EXPECT_EQ(tarq_frame_get_data(first.get(), TARQ_FRAMEDATA_DECODED, &size), picture);
		EXPECT_EQ(size, 0u);

		/* The picture moves from one frame to the other. */
		ASSERT_EQ(tarq_frame_set_data(first.get(), TARQ_FRAMEDATA_DECODED, nullptr, 0, nullptr), 0);
		// Setting null empties the slot without releasing the picture. Were it freed here, the
		// next line would hand the second frame a dangling pointer.
		EXPECT_EQ(tarq_frame_get_data(first.get(), TARQ_FRAMEDATA_DECODED, nullptr), nullptr);
		ASSERT_EQ(tarq_frame_set_data(second.get(), TARQ_FRAMEDATA_DECODED, picture, 0, nullptr), 0);
		// The first frame is destroyed while the second holds the picture, so a pointer left
		// behind in the first would show up as a free.
		first.reset();
		EXPECT_EQ(freed, 0) << "the frame it left did not free it";
		EXPECT_EQ(tarq_frame_get_data(second.get(), TARQ_FRAMEDATA_DECODED, nullptr), picture);

		/* Detached for good: the caller frees it. */
		ASSERT_EQ(tarq_frame_set_data(second.get(), TARQ_FRAMEDATA_DECODED, nullptr, 0, nullptr), 0);
	}
	// Both frames are gone by now, and neither owned the picture any more.
	EXPECT_EQ(freed, 0);
	av_frame_free(&picture);
	EXPECT_EQ(freed, 1);

	/* A detached payload stays readable while the frame lives: it is the frame's packet. */
	Ref<tarq_frame> frame(tarq::frames::create({}, "abc", 3));
	// Fetched before the slot is emptied, since afterwards neither the slot nor packet() gives the
	// address. It is valid only as long as the frame is.
	const void *payload = tarq_frame_get_data(frame.get(), TARQ_FRAMEDATA_ENCODED, nullptr);
	ASSERT_EQ(tarq_frame_set_data(frame.get(), TARQ_FRAMEDATA_ENCODED, nullptr, 0, nullptr), 0);
	EXPECT_EQ(tarq_frame_get_data(frame.get(), TARQ_FRAMEDATA_ENCODED, nullptr), nullptr);
	EXPECT_EQ(tarq::frames::packet(frame.get()), nullptr);
	EXPECT_EQ(memcmp(payload, "abc", 3), 0);
}

TEST(Frames, ReplacingAPictureFreesTheOldOne)
{
	int freed_first = 0;
	int freed_second = 0;
	{
		Ref<tarq_frame> frame(tarq::frames::create({}, "1", 1));
		tarq_frame_set_data(frame.get(), TARQ_FRAMEDATA_DECODED, counted_picture(&freed_first), 0,
			nullptr);
		tarq_frame_set_data(frame.get(), TARQ_FRAMEDATA_DECODED, counted_picture(&freed_second), 0,
			nullptr);
		// Checked while the frame is alive, so this free comes from the replacement and not from
		// the frame's end. The null release means the slot's own way of freeing a picture.
		EXPECT_EQ(freed_first, 1);
		EXPECT_EQ(freed_second, 0);
	}
	EXPECT_EQ(freed_second, 1);
}

TEST(Frames, RefuseSlotsThatDoNotExist)
{
	Ref<tarq_frame> frame(tarq::frames::create({}, "1", 1));
	// One below the first slot, one past the last, and one far outside.
	const int bad[] = {-1, TARQ_FRAMEDATA_USER + 1, 1000};
	for (int type : bad) {
		// Not 0 beforehand, so the check below proves that a refused lookup clears the size.
		size_t size = 5;
		auto slot = static_cast<tarq_framedata_type>(type);
		EXPECT_EQ(tarq_frame_get_data(frame.get(), slot, &size), nullptr) << type;
		EXPECT_EQ(size, 0u) << type;
		// The frame's own pointer serves only as a non-null value; as the call is refused, the
		// slot never takes it over.
		EXPECT_EQ(tarq_frame_set_data(frame.get(), slot, frame.get(), 1, nullptr), -1) << type;
	}
}

TEST(Frames, EachCodecHasItsNameAndOthersAreUnknown)
{
	// The codec is kept as an int so that numbers without a codec can be listed too; the cast
	// comes at the call.
	const struct {
		int codec;
		const char *name;
	} cases[] = {
		{TARQ_CODEC_MJPG, "MJPG"},
		{TARQ_CODEC_M4V, "M4V"},
		{TARQ_CODEC_AAC, "AAC"},
		{TARQ_CODEC_H264, "H264"},
		{TARQ_CODEC_LOWRES_MJPG, "LOWRES_MJPG"},
		{TARQ_CODEC_HEVC, "HEVC"},
		{TARQ_CODEC_UNKNOWN, "UNKNOWN"},
		{TARQ_CODEC_LATEST, "UNKNOWN"},
		{2, "UNKNOWN"},
		{5, "UNKNOWN"},
		{99, "UNKNOWN"},
	};
	for (const auto &c : cases) {
		EXPECT_STREQ(tarq_codec_to_string(static_cast<tarq_codec>(c.codec)), c.name) << c.codec;
	}
}

} // namespace
