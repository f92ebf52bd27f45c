/*
 * The scripted video decoder that unit tests put in place of libavcodec.
 *
 * While a ScriptedDecoders exists, every tarq_video_decoder_create makes a
 * scripted decoder (or fails, when told to). Each decode of any of its
 * decoders answers the next step of the script, in call order; once the
 * script is spent, decodes answer the fallback step. It records the arguments
 * of each create and every decode, and counts destroys, so a test counts what
 * its peer did. It stands in the decoder slot (host/media/video_decoder.h),
 * so a newer ScriptedDecoders hides an older one until it goes.
 *
 * Pictures are AVFrames with a size and the frame's timestamp as pts, and no
 * pixel buffers.
 *
 * Threads: every member is safe on any thread.
 */
#ifndef TARQ_HOST_SCRIPTED_DECODER_H
#define TARQ_HOST_SCRIPTED_DECODER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/media/video_decoder.h"

namespace tarq::video {

/* One answer of a scripted decode. */
struct ScriptStep {
	enum Kind {
		PICTURE,    /* result (0 unless placed), a picture attached to the frame */
		NO_PICTURE, /* 0, nothing attached */
		AGAIN,      /* -11 */
		FAIL,       /* result, a failure */
	};
	Kind kind = PICTURE;
	int width = 0; /* PICTURE: 0 takes the frame's reported size */
	int height = 0;
	int result = -1; /* FAIL; PICTURE: the place of the picture's frame among those held, then this one */

	static ScriptStep picture(int width = 0, int height = 0) { return {PICTURE, width, height, 0}; }
	static ScriptStep picture_for(int place) { return {PICTURE, 0, 0, place}; }
	static ScriptStep no_picture() { return {NO_PICTURE, 0, 0, 0}; }
	static ScriptStep again() { return {AGAIN, 0, 0, -11}; }
	static ScriptStep fail(int result = -1) { return {FAIL, 0, 0, result}; }
};

struct DecodeCall {
	size_t decoder;          /* index of its create in creates() */
	const tarq_frame *frame; /* for comparison only: no reference is kept */
	int64_t timestamp_us;
	int result;
	const void *picture; /* the AVFrame attached, or nullptr */
};

class ScriptedDecoders {
public:
	ScriptedDecoders();
	~ScriptedDecoders();
	ScriptedDecoders(const ScriptedDecoders &) = delete;
	ScriptedDecoders &operator=(const ScriptedDecoders &) = delete;

	/* Appends steps to the script. */
	void script(std::vector<ScriptStep> steps);
	/* The answer once the script is spent; at first a picture of the frame's size. */
	void set_fallback(ScriptStep step);
	/* What tarq_video_decoder_reorder_depth answers for its decoders; 1 at first. */
	void set_reorder_depth(int depth);
	/* The next n creates give NULL (they are still recorded). */
	void fail_creates(int n);

	/* Every create's arguments, in call order; failed ones too. */
	std::vector<CreateArgs> creates() const;
	std::vector<DecodeCall> decodes() const;
	size_t create_count() const;
	size_t decode_count() const;
	size_t destroy_count() const;
	/* Indexes (into creates()) of the decoders destroyed, in order. */
	std::vector<size_t> destroyed() const;

	struct State;

private:
	std::shared_ptr<State> state_;
};

} // namespace tarq::video

#endif /* TARQ_HOST_SCRIPTED_DECODER_H */
