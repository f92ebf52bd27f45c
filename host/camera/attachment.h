/*
 * Attachments: one frame processor attached to one camera's pipeline.
 *
 * An attachment keeps the processor's impl and the host's handle for it (the
 * tarq_frameprocessor passed to init and detached; init's user_data is NULL,
 * since registration carries none) and drives the processor:
 *   init -> attached -> process (each matching frame) [-> detached] -> destroy.
 * destroy always comes last, when the attachment ends, after detached; a
 * re-attachment (below) runs destroy and then the whole round again.
 *
 * Frames reach an attachment through push(), which takes one reference. Frames
 * whose type the processor does not take, and every frame once it is
 * detached (until it is attached anew), go straight on to the next stage. The others wait in a queue of
 * at most `bound` frames (kQueueBound unless the pipeline says otherwise),
 * which the attachment's own worker thread empties, calling process for each:
 * - process returns the frame given: the host's reference goes on with it;
 * - a frame held earlier: its reference passes to the host and goes on, and
 *   the host releases its own reference to the frame given;
 * - null with errno 0: nothing to pass on yet; the host releases its reference;
 * - null with errno set: the processor failed. It is detached with
 *   TARQ_DETACH_PROCESS_FAILED, the frame goes on, and so does the pipeline.
 * When the queue is full, a new frame waits, undecided, for the processor's
 * current call to return; the worker then asks can_skip about it: a frame
 * that may be skipped is dropped; one that may not detaches the processor
 * with TARQ_DETACH_OVERFLOWED, and goes on after the frames queued before it.
 * So a slow processor never holds up the source: push() returns at once,
 * unless `bound` more frames are undecided already, when it waits for the
 * current call and asks can_skip itself. At most 2 x bound frames wait.
 * A processor detached because it overflowed or failed is attached anew: once
 * a pause has gone by (ReattachTimings: 1 s at first, doubled up to 30 s
 * while it keeps failing, back to 1 s after a minute attached), the next key
 * video frame ends it (destroy) and starts it again (init, attached), and
 * that frame is the first the new processor sees, so a decoder starts where
 * a picture can be made. Frames queued before it go on unprocessed. An init
 * that fails then waits for the next pause. A short shortage of CPU so costs
 * a camera its pictures for a pause, not for good.
 * When the attachment ends while still attached (shutdown, or the camera's
 * removal), the frames still queued are dropped and detached is called with
 * TARQ_DETACH_REQUESTED.
 *
 * Threads: push() may be called from any thread. One mutex serialises the
 * callbacks of an attachment, so no two of them ever run at once; different
 * attachments share nothing. The next stage must outlive the attachment.
 */
#ifndef TARQ_HOST_ATTACHMENT_H
#define TARQ_HOST_ATTACHMENT_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tarq/config.h"
#include "tarq/frame.h"
#include "tarq/frameprocessor.h"

namespace tarq::pipeline {
class Attachment;
}

/* The host's handle of one attachment. */
struct tarq_frameprocessor {
	tarq::pipeline::Attachment *attachment;
};

namespace tarq::pipeline {

/* A stage that frames are handed to: the next attachment or the sink. */
class Stage {
public:
	virtual ~Stage() = default;
	/* Takes the one reference that frame carries; frame is never null. */
	virtual void push(tarq_frame *frame) = 0;
};

/* "requested", "overflowed", "process failed", "user" */
const char *describe(tarq_detach_reason reason);

/* Frames an attachment may queue when its pipeline names no bound. */
constexpr size_t kQueueBound = 32;

/* When a processor detached by an overflow or a failure is attached anew. */
struct ReattachTimings {
	std::chrono::milliseconds first_pause{1000};
	std::chrono::milliseconds max_pause{30000};
	/* Attached this long, it has been healthy: the next detach pauses first_pause again. */
	std::chrono::milliseconds healthy_after{60000};
	/* The clock the pauses are measured on; steady_clock unless a test drives its own. */
	std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

/* The timings attachments made from now on use. */
ReattachTimings reattach_timings();

/* While one lives, attachments made meanwhile use these timings (tests). */
class ScopedReattachTimings {
public:
	explicit ScopedReattachTimings(ReattachTimings timings);
	~ScopedReattachTimings();
	ScopedReattachTimings(const ScopedReattachTimings &) = delete;
	ScopedReattachTimings &operator=(const ScopedReattachTimings &) = delete;

private:
	ReattachTimings before_;
};

/*
 * How fast a stream's frames are processed against how fast they come: the
 * mean time of a process call over the mean time between two of the stream's
 * frames, both moving averages over the last frames or so. Above 1 the
 * processor falls behind the stream, and its queue fills.
 */
struct StreamLoad {
	int stream = 0;
	double load = 0;
};

/* What the host shows of an attachment (`camera list`). */
struct AttachmentState {
	std::string processor;
	bool attached = true;
	tarq_detach_reason reason = TARQ_DETACH_REQUESTED; /* while detached */
	std::chrono::system_clock::time_point since;       /* of attached or detached */
	uint64_t attached_anew = 0;                        /* times it was attached anew */
	std::vector<StreamLoad> loads;                     /* by stream number */
};

/* An attachment's state, shared with the camera's view so that a view may outlive the attachment. */
class AttachmentBoard {
public:
	AttachmentState get() const
	{
		std::lock_guard guard(mutex_);
		return state_;
	}
	void set(const AttachmentState &state)
	{
		std::lock_guard guard(mutex_);
		state_ = state;
	}

private:
	mutable std::mutex mutex_;
	AttachmentState state_;
};

struct AttachmentCounts {
	uint64_t processed = 0;  /* process calls */
	uint64_t skipped = 0;    /* dropped on a full queue because can_skip said so */
	uint64_t dropped = 0;    /* still queued when the attachment ended */
	uint64_t passed = 0;     /* frames handed to the next stage */
	uint64_t full = 0;       /* frames that found the queue full */
	uint64_t reattached = 0; /* times the processor was attached anew */
};

class Attachment : public Stage {
public:
	/*
	 * Calls init and then attached, and starts the worker. Null, with the
	 * reason in *error, when init fails (nothing else is called then).
	 * objid and cfg must outlive the attachment.
	 */
	static std::unique_ptr<Attachment> attach(const tarq_frameprocessor_interface *iface,
		tarq_category *cfg, const char *objid, Stage &next, size_t bound = kQueueBound,
		std::string *error = nullptr);

	/* Ends the attachment: stops the worker, drops what is queued, detached if still attached, destroy. */
	~Attachment() override;
	Attachment(const Attachment &) = delete;
	Attachment &operator=(const Attachment &) = delete;

	void push(tarq_frame *frame) override;

	const char *name() const { return name_.c_str(); }
	/* Empty while attached. */
	std::optional<tarq_detach_reason> detach_reason() const;
	AttachmentCounts counts() const;
	std::shared_ptr<const AttachmentBoard> board() const { return board_; }

private:
	Attachment(const tarq_frameprocessor_interface *iface, tarq_category *cfg, const char *objid,
		Stage &next, size_t bound);
	void run();
	bool takes(tarq_frame *frame) const;
	/* init and attached; false, with the reason in *error, when init fails. With callback_mutex_ held. */
	bool start_locked(std::string *error);
	/* With callback_mutex_ held. */
	void detach_locked(tarq_detach_reason reason);
	/* destroy, then init and attached again; with callback_mutex_ held. */
	void reattach_locked();
	/* With queue_mutex_ held: a frame of the stream came, or took that long to process. */
	void note_arrival_locked(int stream);
	void note_process_locked(int stream, std::chrono::steady_clock::duration took);
	/* With queue_mutex_ held: frame is the key frame that a due re-attachment waits for. */
	bool reattaches_at_locked(tarq_frame *frame);
	void publish_locked();
	/* With callback_mutex_ held: asks can_skip about each frame; drops or detaches. */
	void decide_locked(std::deque<tarq_frame *> &frames);
	void pass(tarq_frame *frame);

	const tarq_frameprocessor_interface *iface_;
	tarq_category *cfg_;
	std::string name_;
	std::string objid_;
	Stage &next_;
	const size_t bound_;
	tarq_frameprocessor handle_{this};
	const ReattachTimings timings_;
	const std::shared_ptr<AttachmentBoard> board_ = std::make_shared<AttachmentBoard>();
	void *impl_ = nullptr;
	bool initialised_ = false; /* impl_ is the processor's: destroy is due */

	/* Serialises the processor's callbacks; written with both mutexes held, read with either. */
	mutable std::mutex callback_mutex_;
	bool detached_ = false;
	std::optional<tarq_detach_reason> reason_;
	std::chrono::system_clock::time_point since_;       /* of the current state, for the board */
	std::chrono::steady_clock::time_point attached_at_; /* its last attachment */
	std::chrono::steady_clock::time_point retry_at_;    /* detached: attached anew from then on */
	std::chrono::milliseconds pause_;                   /* the next pause before a re-attachment */
	bool reattach_ = false;                             /* detached by an overflow or a failure */
	tarq_frame *reattach_at_ = nullptr; /* the queued key frame the worker attaches anew at */

	/* The queue, and the worker's wake-ups. */
	mutable std::mutex queue_mutex_;
	std::condition_variable queue_changed_;
	std::deque<tarq_frame *> queue_;     /* one reference each */
	std::deque<tarq_frame *> undecided_; /* came while the queue was full: can_skip decides */
	bool closing_ = false;
	AttachmentCounts counts_;
	struct Rate {
		std::chrono::steady_clock::time_point last_arrival;
		double interval_s = 0; /* moving averages */
		double process_s = 0;
		bool seen = false;
	};
	std::map<int, Rate> rates_; /* by stream number */

	std::thread worker_;
};

} // namespace tarq::pipeline

#endif /* TARQ_HOST_ATTACHMENT_H */
