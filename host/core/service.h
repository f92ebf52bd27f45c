/*
 * The service manager's view of tarq-host: sd_notify(3) through libsystemd.
 * Under systemd with Type=notify, READY=1 says the devices run and
 * STOPPING=1 that the stop has begun; without a manager (NOTIFY_SOCKET
 * unset) each call does nothing. Called from main's thread only.
 */
#ifndef TARQ_HOST_SERVICE_H
#define TARQ_HOST_SERVICE_H

#include <string>

namespace tarq::service {

/* The devices run: READY=1, with a one-line status. */
void ready(const std::string &status);

/* A stop has begun: STOPPING=1. */
void stopping();

} // namespace tarq::service

#endif /* TARQ_HOST_SERVICE_H */
