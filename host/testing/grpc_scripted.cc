/*
 * The scripted gRPC transport: calls recorded and answered by the test
 * instead of a server.
 *
 * The transports in place form a stack: the newest one takes the calls, and
 * destroying one unlinks it wherever it stands. Each transport keeps its
 * calls and its pending promises under its own mutex; a promise is resolved
 * outside that mutex, so a waiter woken by it may call again at once.
 *
 * Threads: calls arrive on the caller's thread; resolve and the waits may
 * come from any thread.
 */
#include "host/testing/grpc_scripted.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "tarq/obj2.h"

struct tarq::grpc::ScriptedTransport::State {
	struct Pending {
		tarq_promise *promise; /* the call's own reference */
		const tarq_grpc_client *client;
		CallLog log;
	};

	mutable std::mutex mutex;
	mutable std::condition_variable called;
	Handler handler;
	int refuse = 0;
	std::vector<ScriptedCall> calls;
	std::map<size_t, Pending> pending;
	std::shared_ptr<State> hidden; /* the transport this one hides */

	/* Delivers the pending call at index; false when it is not pending. */
	bool answer(size_t index, std::string_view data, int code, std::string_view text)
	{
		std::unique_lock lock(mutex);
		auto it = pending.find(index);
		if (it == pending.end()) {
			return false;
		}
		Pending p = std::move(it->second);
		pending.erase(it);
		lock.unlock();
		deliver(p.promise, p.log, data, code, text);
		ao2_t_ref(p.promise, -1, "grpc call done");
		return true;
	}

	/* Cancels every pending call (of client, when one is given). */
	void cancel(const tarq_grpc_client *client, std::string_view why)
	{
		std::vector<size_t> which;
		{
			std::lock_guard lock(mutex);
			for (const auto &[index, p] : pending) {
				if (client == nullptr || p.client == client) {
					which.push_back(index);
				}
			}
		}
		for (size_t index : which) {
			answer(index, {}, kCodeCancelled, why);
		}
	}
};

namespace tarq::grpc {
namespace {

using State = ScriptedTransport::State;

struct ActiveTransport {
	std::mutex mutex;
	std::shared_ptr<State> state;
};

ActiveTransport &active_transport()
{
	static ActiveTransport active;
	return active;
}

std::shared_ptr<State> current_transport()
{
	auto &active = active_transport();
	std::lock_guard lock(active.mutex);
	return active.state;
}

/* Every transport in place, the hidden ones too. */
std::vector<std::shared_ptr<State>> all_transports()
{
	auto &active = active_transport();
	std::lock_guard lock(active.mutex);
	std::vector<std::shared_ptr<State>> all;
	for (auto s = active.state; s; s = s->hidden) {
		all.push_back(s);
	}
	return all;
}

} // namespace

bool scripted_call(const tarq_grpc_client *client, CallLog log, std::string_view method,
	const tarq_grpc_request *request, int deadline_s, int connect_timeout_s, tarq_promise **promise)
{
	auto s = current_transport();
	if (!s) {
		return false;
	}
	*promise = nullptr;
	ScriptedCall call{std::string(method),
		std::string(static_cast<const char *>(request->data), request->size), deadline_s,
		connect_timeout_s};
	size_t index;
	tarq_promise *p;
	ScriptedTransport::Handler handler;
	{
		std::lock_guard lock(s->mutex);
		index = s->calls.size();
		s->calls.push_back(call);
		s->called.notify_all();
		if (s->refuse > 0) {
			--s->refuse;
			return true;
		}
		p = make_call_promise();
		if (p == nullptr) {
			return true;
		}
		ao2_t_ref(p, +1, "grpc call for caller");
		s->pending.emplace(index, State::Pending{p, client, std::move(log)});
		handler = s->handler;
	}
	if (handler) {
		if (auto reply = handler(call)) {
			s->answer(index, reply->data, reply->code, reply->text);
		}
	}
	*promise = p;
	return true;
}

void cancel_scripted_calls(const tarq_grpc_client *client)
{
	for (auto &s : all_transports()) {
		s->cancel(client, "cancelled: the client was destroyed");
	}
}

ScriptedTransport::ScriptedTransport() : state_(std::make_shared<State>())
{
	auto &active = active_transport();
	std::lock_guard lock(active.mutex);
	state_->hidden = std::move(active.state);
	active.state = state_;
}

ScriptedTransport::~ScriptedTransport()
{
	{
		auto &active = active_transport();
		std::lock_guard lock(active.mutex);
		if (active.state == state_) {
			active.state = std::move(state_->hidden);
		} else {
			/* Destroyed before a newer transport: unlink it from under that one. */
			for (auto s = active.state; s; s = s->hidden) {
				if (s->hidden == state_) {
					s->hidden = std::move(state_->hidden);
					break;
				}
			}
		}
	}
	state_->cancel(nullptr, "the scripted transport was destroyed");
}

void ScriptedTransport::on_call(Handler handler)
{
	std::lock_guard lock(state_->mutex);
	state_->handler = std::move(handler);
}

void ScriptedTransport::refuse_calls(int n)
{
	std::lock_guard lock(state_->mutex);
	state_->refuse = n;
}

bool ScriptedTransport::resolve(size_t index, ScriptedReply reply)
{
	return state_->answer(index, reply.data, reply.code, reply.text);
}

size_t ScriptedTransport::call_count() const
{
	std::lock_guard lock(state_->mutex);
	return state_->calls.size();
}

std::vector<ScriptedCall> ScriptedTransport::calls() const
{
	std::lock_guard lock(state_->mutex);
	return state_->calls;
}

bool ScriptedTransport::wait_for_calls(size_t n, std::chrono::milliseconds timeout) const
{
	std::unique_lock lock(state_->mutex);
	return state_->called.wait_for(lock, timeout, [&] { return state_->calls.size() >= n; });
}

} // namespace tarq::grpc
