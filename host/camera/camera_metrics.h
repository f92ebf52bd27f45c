/*
 * The cameras' metrics: frames and pictures per camera and stream, frame
 * processors attached and detached by reason, snapshots by result.
 *
 * Threads: any. A frame counts with one short lock (the series of a camera's
 * stream are looked up once) and relaxed increments.
 */
#ifndef TARQ_HOST_CAMERA_METRICS_H
#define TARQ_HOST_CAMERA_METRICS_H

#include <string>

#include "tarq/frameprocessor.h"

namespace tarq::camera::measure {

/* A frame out of the camera's pipeline; picture: it carries a decoded picture. */
void frame(const std::string &camera, int stream, bool picture);
void attached(const std::string &camera, const std::string &processor);
void detached(const std::string &camera, const std::string &processor, tarq_detach_reason reason);
/* A snapshot request resolved: written, or failed with a reason. */
void snapshot(bool written);

} // namespace tarq::camera::measure

#endif /* TARQ_HOST_CAMERA_METRICS_H */
