/*
 * The scripted video decoder: a shared state per ScriptedDecoders (script,
 * records, counts) and decoders that answer from it. The newest live state
 * is the one creates go to; each decoder keeps its own state alive, so a
 * decoder destroyed after its ScriptedDecoders is still counted safely.
 * One mutex per state; the list of installed states has a mutex of its own.
 */
#include "host/testing/scripted_decoder.h"

#include <deque>
#include <mutex>

extern "C" {
#include <libavutil/frame.h>
}

#include "host/media/frame.h"

struct tarq::video::ScriptedDecoders::State {
	mutable std::mutex mutex;
	std::deque<ScriptStep> script;
	ScriptStep fallback = ScriptStep::picture();
	int fail_creates = 0;
	int reorder_depth = 1;
	std::vector<CreateArgs> creates;
	std::vector<DecodeCall> decodes;
	std::vector<size_t> destroyed;
	std::shared_ptr<State> hidden; /* the state this one hides */
};

namespace {

using State = tarq::video::ScriptedDecoders::State;
using tarq::video::ScriptStep;

struct Installed {
	std::mutex mutex;
	std::shared_ptr<State> state;
};

Installed &installed()
{
	static Installed instance;
	return instance;
}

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
	auto &i = installed();
	std::lock_guard lock(i.mutex);
	state_->hidden = std::move(i.state);
	i.state = state_;
}

ScriptedDecoders::~ScriptedDecoders()
{
	auto &i = installed();
	std::lock_guard lock(i.mutex);
	if (i.state == state_) {
		i.state = std::move(state_->hidden);
		return;
	}
	/* Destroyed before a newer one: unlink it from under that one. */
	for (auto s = i.state; s; s = s->hidden) {
		if (s->hidden == state_) {
			s->hidden = std::move(state_->hidden);
			break;
		}
	}
}

void ScriptedDecoders::script(std::vector<ScriptStep> steps)
{
	std::lock_guard lock(state_->mutex);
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

bool ScriptedDecoders::create_if_installed(const CreateArgs &args, tarq_video_decoder **made)
{
	std::shared_ptr<State> state;
	{
		auto &i = installed();
		std::lock_guard lock(i.mutex);
		state = i.state;
	}
	if (!state) {
		return false;
	}
	std::lock_guard lock(state->mutex);
	const size_t index = state->creates.size();
	state->creates.push_back(args);
	if (state->fail_creates > 0) {
		--state->fail_creates;
		*made = nullptr;
	} else {
		*made = new ScriptedDecoder(state, index);
	}
	return true;
}

} // namespace tarq::video
