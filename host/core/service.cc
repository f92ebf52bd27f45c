/*
 * Notifications to the service manager (see host/core/service.h). A failure
 * to notify is logged once per kind and never stops the host: a manager that
 * does not hear READY ends the service after its own timeout, which says more
 * than we could.
 */
#include "host/core/service.h"

#include <systemd/sd-daemon.h>

#include <cstring>

#include "tarq/logger.h"

namespace tarq::service {

namespace {

void notify(const std::string &state)
{
	const int result = sd_notify(0, state.c_str());
	if (result < 0) {
		tarq_log_warning("Service manager not told '%s': %s", state.c_str(), strerror(-result));
	}
}

} // namespace

void ready(const std::string &status)
{
	notify("READY=1\nSTATUS=" + status);
}

void stopping()
{
	notify("STOPPING=1\nSTATUS=Stopping");
}

} // namespace tarq::service
