/*
 * The completion queue of the process's gRPC clients and its thread.
 *
 * One thread serves every call of every client: it blocks in Next and runs
 * the handler of each event that comes out. The queue is made when a client
 * first needs it and shut down when the last client lets go of it; that
 * client's thread drains and joins the queue's thread.
 *
 * Threads: the queue's own, and the threads of the clients that hold it.
 */
#include "host/grpc/grpc_queue.h"

#include <pthread.h>

#include <mutex>
#include <thread>

namespace tarq::grpc {

class CompletionThread {
public:
	CompletionThread() : thread_([this] { run(); }) {}
	/* On the last holder's thread: no new event is added after this begins. */
	~CompletionThread()
	{
		queue_.Shutdown();
		thread_.join();
	}
	CompletionThread(const CompletionThread &) = delete;
	CompletionThread &operator=(const CompletionThread &) = delete;

	::grpc::CompletionQueue *queue() { return &queue_; }

private:
	void run()
	{
		pthread_setname_np(pthread_self(), kQueueThreadName);
		void *tag = nullptr;
		bool ok = false;
		while (queue_.Next(&tag, &ok)) {
			auto *event = static_cast<Event *>(tag);
			event->handler(event->owner, ok);
		}
	}

	::grpc::CompletionQueue queue_;
	std::thread thread_; /* last: starts once the queue exists */
};

std::shared_ptr<CompletionThread> acquire_queue()
{
	struct Current {
		std::mutex mutex;
		std::weak_ptr<CompletionThread> thread;
	};
	/* Never destroyed: a client may let go of the queue while the process exits. */
	static auto *current = new Current();
	std::lock_guard lock(current->mutex);
	auto thread = current->thread.lock();
	if (!thread) {
		thread = std::make_shared<CompletionThread>();
		current->thread = thread;
	}
	return thread;
}

::grpc::CompletionQueue *queue_of(CompletionThread &thread)
{
	return thread.queue();
}

} // namespace tarq::grpc
