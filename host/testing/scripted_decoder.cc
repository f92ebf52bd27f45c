/*
 * The scripted video decoder: a shared state per ScriptedDecoders (script,
 * records, counts), which stands in the decoder slot, and decoders that
 * answer from it. Each decoder keeps its own state alive, so a decoder
 * destroyed after its ScriptedDecoders is still counted safely. One mutex
 * per state; the slot has a mutex of its own.
 */
#include "host/testing/scripted_decoder.h"

#include <deque>
#include <mutex>

extern "C" {
#include <libavutil/frame.h>
}

#include "host/media/frame.h"

// Decoding is replaced by prepared answers: while installed in the decoder slot, this state serves
// as the factory and hands out decoders that share it. Each decode call takes the next step of the
// common script, or the fallback once the script is empty, and records what it answered. Tests
// fill the script and read the records through ScriptedDecoders, under the same mutex the decoders
// use.
struct tarq::video::ScriptedDecoders::State final : DecoderFactory, std::enable_shared_from_this<State> {
	tarq_video_decoder *create(const CreateArgs &args) override;

	mutable std::mutex mutex;
	std::deque<ScriptStep> script;
	ScriptStep fallback = ScriptStep::picture();
	int fail_creates = 0;
	int reorder_depth = 1;
	std::vector<CreateArgs> creates;
	std::vector<DecodeCall> decodes;
	std::vector<size_t> destroyed;
};

namespace {

using State = tarq::video::ScriptedDecoders::State;
using tarq::video::ScriptStep;

// index_ is the position of this decoder's arguments in creates, which ties its entries in decodes
// and destroyed to its creation.
class ScriptedDecoder final : public tarq_video_decoder {
public:
	ScriptedDecoder(std::shared_ptr<State> state, size_t index) : state_(std::move(state)), index_(index)
	{
	}
	~ScriptedDecoder() override
	{
		std::lock_guard lock(state_->mutex);
		state_->destroyed.push_back(index_);
	}

	int decode(tarq_frame *frame) override
	{
		std::lock_guard lock(state_->mutex);
		ScriptStep step = state_->fallback;
		// A step is used up whatever its kind. The script belongs to all decoders together, so
		// with two of them the next step goes to whichever decodes first.
		if (!state_->script.empty()) {
			step = state_->script.front();
			state_->script.pop_front();
		}
		int result = 0;
		AVFrame *picture = nullptr;
		switch (step.kind) {
		case ScriptStep::PICTURE:
			picture = av_frame_alloc();
			if (picture == nullptr) {
				result = -12;
				break;
			}
			// A zero size in the step means the input frame's own: width 0 on a 640-wide frame
			// gives 640. av_frame_alloc reserves no pixel planes, so the picture carries only its
			// size and timestamp.
			picture->width = step.width ? step.width : tarq_frame_get_width(frame);
			picture->height = step.height ? step.height : tarq_frame_get_height(frame);
			picture->pts = tarq::frames::timestamp_us(frame);
			tarq_frame_set_data(frame, TARQ_FRAMEDATA_DECODED, picture, 0, nullptr);
			result = step.result;
			break;
		case ScriptStep::NO_PICTURE:
			break;
		case ScriptStep::AGAIN:
			result = -11;
			break;
		case ScriptStep::FAIL:
			result = step.result;
			break;
		}
		// Failed and empty answers are recorded too, with a null picture.
		state_->decodes.push_back(
			{index_, frame, tarq::frames::timestamp_us(frame), result, picture});
		return result;
	}

	int reorder_depth() const override
	{
		std::lock_guard lock(state_->mutex);
		return state_->reorder_depth;
	}

private:
	std::shared_ptr<State> state_;
	size_t index_;
};

} // namespace

namespace tarq::video {

ScriptedDecoders::ScriptedDecoders() : state_(std::make_shared<State>())
{
	// The slot gets a shared_ptr to the state, which also lets create call shared_from_this.
	decoder_slot().install(state_);
}

ScriptedDecoders::~ScriptedDecoders()
{
	// Only ends the use as factory; decoders already made keep answering from the state they hold.
	decoder_slot().remove(state_.get());
}

void ScriptedDecoders::script(std::vector<ScriptStep> steps)
{
	std::lock_guard lock(state_->mutex);
	// Appended behind steps not used yet: one left over plus two new ones make three.
	state_->script.insert(state_->script.end(), steps.begin(), steps.end());
}

void ScriptedDecoders::set_fallback(ScriptStep step)
{
	std::lock_guard lock(state_->mutex);
	state_->fallback = step;
}

void ScriptedDecoders::set_reorder_depth(int depth)
{
	std::lock_guard lock(state_->mutex);
	state_->reorder_depth = depth;
}

void ScriptedDecoders::fail_creates(int n)
{
	std::lock_guard lock(state_->mutex);
	// Replaces the remaining count rather than adding to it.
	state_->fail_creates = n;
}

std::vector<CreateArgs> ScriptedDecoders::creates() const
{
	std::lock_guard lock(state_->mutex);
	return state_->creates;
}

std::vector<DecodeCall> ScriptedDecoders::decodes() const
{
	std::lock_guard lock(state_->mutex);
	return state_->decodes;
}

size_t ScriptedDecoders::create_count() const
{
	std::lock_guard lock(state_->mutex);
	return state_->creates.size();
}

size_t ScriptedDecoders::decode_count() const
{
	std::lock_guard lock(state_->mutex);
	return state_->decodes.size();
}

size_t ScriptedDecoders::destroy_count() const
{
	std::lock_guard lock(state_->mutex);
	return state_->destroyed.size();
}

std::vector<size_t> ScriptedDecoders::destroyed() const
{
	std::lock_guard lock(state_->mutex);
	return state_->destroyed;
}

tarq_video_decoder *ScriptedDecoders::State::create(const CreateArgs &args)
{
	std::lock_guard lock(mutex);
	// Taken before the push, so the first call gets 0. Refused calls are recorded and use up an
	// index as well: after fail_creates(1) the first call returns null as 0 and the first real
	// decoder is 1.
	const size_t index = creates.size();
	creates.push_back(args);
	if (fail_creates > 0) {
		--fail_creates;
		return nullptr;
	}
	// The new decoder shares ownership of the state, so its destructor can still lock the mutex
	// and record itself later.
	return new ScriptedDecoder(shared_from_this(), index);
}

} // namespace tarq::video
