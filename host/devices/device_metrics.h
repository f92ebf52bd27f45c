/*
 * The device runner's metrics: restarts per device (tarq_device_restarts_total,
 * label device = the object id). A device's polls and errors are counted by
 * the gRPC client, per address (host/grpc/grpc_metrics.h).
 *
 * Threads: any.
 */
#ifndef TARQ_HOST_DEVICE_METRICS_H
#define TARQ_HOST_DEVICE_METRICS_H

#include <string>

namespace tarq::devices {

/* The device's restart count, from now on in the metrics (at zero until the first restart). */
void count_restarts_of(const std::string &objid);
/* One more restart of the device. */
void count_restart(const std::string &objid);

} // namespace tarq::devices

#endif /* TARQ_HOST_DEVICE_METRICS_H */
