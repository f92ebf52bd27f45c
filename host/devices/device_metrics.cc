/*
 * The device runner's metrics (host/devices/device_metrics.h). A restart is
 * rare: the series is looked up in the registry each time.
 */
#include "host/devices/device_metrics.h"

#include "host/core/metrics.h"

namespace tarq::devices {
namespace {

metrics::Counter *restarts(const std::string &objid)
{
	return metrics::counter("tarq_device_restarts_total",
		"Starts of a device after its start returned a failure", {{"device", objid}});
}

} // namespace

void count_restarts_of(const std::string &objid)
{
	restarts(objid);
}

void count_restart(const std::string &objid)
{
	if (metrics::Counter *c = restarts(objid)) {
		c->inc();
	}
}

} // namespace tarq::devices
