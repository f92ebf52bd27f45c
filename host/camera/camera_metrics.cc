/*
 * The cameras' metrics (host/camera/camera_metrics.h). A sink without a
 * camera's id (a benchmark's, a test's) counts nothing, nor does an
 * attachment without one.
 */
#include "host/camera/camera_metrics.h"

#include <map>
#include <mutex>
#include <utility>

#include "host/core/metrics.h"

namespace tarq::camera::measure {
namespace {

struct StreamSeries {
	metrics::Counter *frames = nullptr;
	metrics::Counter *pictures = nullptr;
};

struct Streams {
	std::mutex mutex;
	std::map<std::pair<std::string, int>, StreamSeries> series; /* guarded by mutex */
};

/* Never destroyed: a pipeline thread may count after main's statics are gone. */
Streams &streams()
{
	static Streams *s = new Streams;
	return *s;
}

const char *reason_label(tarq_detach_reason reason)
{
	switch (reason) {
	case TARQ_DETACH_REQUESTED:
		return "requested";
	case TARQ_DETACH_OVERFLOWED:
		return "overflowed";
	case TARQ_DETACH_PROCESS_FAILED:
		return "process_failed";
	case TARQ_DETACH_USER:
		return "user";
	}
	return "unknown";
}

void inc(metrics::Counter *c)
{
	if (c) {
		c->inc();
	}
}

metrics::Counter *detaches(const std::string &camera, const std::string &processor, tarq_detach_reason reason)
{
	return metrics::counter("tarq_processor_detaches_total",
		"Frame processors detached from a camera, by reason",
		{{"camera", camera}, {"processor", processor}, {"reason", reason_label(reason)}});
}

} // namespace

void frame(const std::string &camera, int stream, bool picture)
{
	if (camera.empty()) {
		return;
	}
	StreamSeries found;
	{
		Streams &s = streams();
		std::lock_guard lock(s.mutex);
		StreamSeries &series = s.series[{camera, stream}];
		if (!series.frames) {
			const metrics::Labels labels = {{"camera", camera},
				{"stream", std::to_string(stream)}};
			series.frames = metrics::counter("tarq_camera_frames_total",
				"Frames out of a camera's pipeline, per stream", labels);
			series.pictures = metrics::counter("tarq_camera_pictures_total",
				"Frames out of a camera's pipeline with a decoded picture, per stream",
				labels);
		}
		found = series;
	}
	inc(found.frames);
	if (picture) {
		inc(found.pictures);
	}
}

void attached(const std::string &camera, const std::string &processor)
{
	if (camera.empty()) {
		return;
	}
	inc(metrics::counter("tarq_processor_attachments_total",
		"Frame processors (decoders) attached to a camera, re-attachments included",
		{{"camera", camera}, {"processor", processor}}));
	/* Every reason at zero from the start, so that a rate over them has a first value. */
	for (const tarq_detach_reason reason : {TARQ_DETACH_REQUESTED, TARQ_DETACH_OVERFLOWED,
		     TARQ_DETACH_PROCESS_FAILED, TARQ_DETACH_USER}) {
		detaches(camera, processor, reason);
	}
}

void detached(const std::string &camera, const std::string &processor, tarq_detach_reason reason)
{
	if (!camera.empty()) {
		inc(detaches(camera, processor, reason));
	}
}

void snapshot(bool written)
{
	static metrics::Counter *const results[] = {
		metrics::counter("tarq_snapshots_total", "Snapshot requests resolved, by result",
			{{"result", "written"}}),
		metrics::counter("tarq_snapshots_total", "Snapshot requests resolved, by result",
			{{"result", "failed"}}),
	};
	inc(results[written ? 0 : 1]);
}

} // namespace tarq::camera::measure
