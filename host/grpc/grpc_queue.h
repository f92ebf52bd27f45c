/*
 * The completion queue that every gRPC client of the process shares, and the
 * one thread that drains it.
 *
 * A call registers Events with the queue (its answer, its connect alarm);
 * the thread runs each event's handler as it comes out. The queue lives while
 * some client holds it: the first holder starts the thread, the last one to
 * let go shuts the queue down and joins the thread on its own thread, so no
 * grpc object of ours outlives the last client.
 *
 * Threads: acquire and release on any thread but the queue's own; handlers
 * run on the queue's thread, one at a time.
 */
#ifndef TARQ_HOST_GRPC_QUEUE_H
#define TARQ_HOST_GRPC_QUEUE_H

#include <grpcpp/completion_queue.h>

#include <memory>

namespace tarq::grpc {

/* The queue's thread, by name (ps, /proc/PID/task/TID/comm). */
inline constexpr char kQueueThreadName[] = "tarq-grpc-queue";

/* A tag of the queue: handler(ok) runs on the queue's thread when it comes out. */
struct Event {
	void (*handler)(void *owner, bool ok);
	void *owner;
	void *tag() { return this; }
};

class CompletionThread;

/* The shared queue; held by every client that has a channel. */
std::shared_ptr<CompletionThread> acquire_queue();

::grpc::CompletionQueue *queue_of(CompletionThread &thread);

} // namespace tarq::grpc

#endif /* TARQ_HOST_GRPC_QUEUE_H */
