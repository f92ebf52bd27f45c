/*
 * The scripted gRPC transport: calls recorded and answered by the test
 * instead of a server.
 *
 * Each transport's state stands in the client's transport slot from its
 * construction to its destruction. Each transport keeps its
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

struct tarq::grpc::ScriptedTransport::State final : Transport {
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

	tarq_promise *call(const tarq_grpc_client *client, CallLog log, std::string_view method,
		const tarq_grpc_request *request, int deadline_s, int connect_timeout_s) override
	{
		ScriptedCall made{std::string(method),
			std::string(static_cast<const char *>(request->data), request->size), deadline_s,
			connect_timeout_s};
		size_t index;
		tarq_promise *p;
		Handler on_call;
		{
			std::lock_guard lock(mutex);
			index = calls.size();
			calls.push_back(made);
			called.notify_all();
			if (refuse > 0) {
				--refuse;
				return nullptr;
			}
			p = make_call_promise();
			if (p == nullptr) {
				return nullptr;
			}
			ao2_t_ref(p, +1, "grpc call for caller");
			pending.emplace(index, Pending{p, client, std::move(log)});
			on_call = handler;
		}
		if (on_call) {
			if (auto reply = on_call(made)) {
				answer(index, reply->data, reply->code, reply->text);
			}
		}
		return p;
	}

	void cancel_calls_of(const tarq_grpc_client *client) override
	{
		cancel(client, "cancelled: the client was destroyed");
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

ScriptedTransport::ScriptedTransport() : state_(std::make_shared<State>())
{
	transport_slot().install(state_);
}

ScriptedTransport::~ScriptedTransport()
{
	transport_slot().remove(state_.get());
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
