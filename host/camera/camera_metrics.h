/*
 * The cameras' metrics: frames and pictures per camera and stream, frame
 * processors attached and detached by reason, snapshots by result.
 *
 * Threads: any. A frame counts with relaxed increments on the series its
 * sink looked up once for the stream.
 */
#ifndef TARQ_HOST_CAMERA_METRICS_H
#define TARQ_HOST_CAMERA_METRICS_H

#include <string>

#include "host/core/metrics.h"
#include "tarq/frameprocessor.h"

namespace tarq::camera::measure {

/* A camera stream's series: they live as long as the process, so a sink keeps them. */
struct StreamSeries {
	metrics::Counter *frames = nullptr;
	metrics::Counter *pictures = nullptr;
};
/* Registers them on first use; empty for an unnamed camera, which is not measured. */
StreamSeries stream_series(const std::string &camera, int stream);
/* A frame out of the camera's pipeline; picture: it carries a decoded picture. */
void frame(const StreamSeries &series, bool picture);
void attached(const std::string &camera, const std::string &processor);
void detached(const std::string &camera, const std::string &processor, tarq_detach_reason reason);
/* A snapshot request resolved: written, or failed with a reason. */
void snapshot(bool written);

} // namespace tarq::camera::measure

#endif /* TARQ_HOST_CAMERA_METRICS_H */
