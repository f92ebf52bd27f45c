/*
 * The cameras' metrics (host/camera/camera_metrics.h). A sink without a
 * camera's id (a benchmark's, a test's) counts nothing, nor does an
 * attachment without one.
 */
#include "host/camera/camera_metrics.h"

#include <algorithm>
#include <utility>

#include "host/camera/attachment.h"

namespace tarq::camera::measure {
namespace {

/* The words the log says for the reason, joined by underscores as label values are. */
std::string reason_label(tarq_detach_reason reason)
{
	std::string label = tarq::pipeline::describe(reason);
	std::replace(label.begin(), label.end(), ' ', '_');
	return label;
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

StreamSeries stream_series(const std::string &camera, int stream)
{
	if (camera.empty()) {
		return {};
	}
	const metrics::Labels labels = {{"camera", camera}, {"stream", std::to_string(stream)}};
	return {metrics::counter("tarq_camera_frames_total", "Frames out of a camera's pipeline, per stream",
			labels),
		metrics::counter("tarq_camera_pictures_total",
			"Frames out of a camera's pipeline with a decoded picture, per stream", labels)};
}

void frame(const StreamSeries &series, bool picture)
{
	inc(series.frames);
	if (picture) {
		inc(series.pictures);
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
