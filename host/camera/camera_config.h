/*
 * A camera's configuration: the keys of a [device:<objid>] section whose
 * interface is Camera, read into Settings.
 *
 *   interface       Camera
 *   URL             main stream (stream number 1): a file, an rtsp:// or another network URL (required)
 *   ONVIF_PROFILE_2 second stream (stream number 2), when set
 *   PROCESSORS      frame processors to attach, in order, by name (commas or blanks)
 *   LOOP            yes/no: a file starts again at its end (default no)
 *   AUDIO           yes/no: hand out the main stream's audio too (default yes)
 *   RTSP_TRANSPORT  tcp or udp (default tcp)
 *   RTSP_TIMEOUT    seconds without an answer after which a network URL counts as lost (default 5)
 *   VAE_ENGINES, RECORDING_POLICY, RECORDING_POLICY_2
 *                   read by frame processors (the Decoder's policy), not by the host
 * Any other key is an error, so that a misspelt key never goes unseen. Each
 * key is a row of one table (keys()), read by the configuration's kinds
 * (host/core/config_kinds.h).
 *
 * Pure functions: safe on any thread.
 */
#ifndef TARQ_HOST_CAMERA_CONFIG_H
#define TARQ_HOST_CAMERA_CONFIG_H

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "host/core/config.h"
#include "tarq/config.h"

namespace tarq::camera {

/* The interface name of the host's own cameras. */
constexpr const char kInterfaceName[] = "Camera";

struct Settings {
	std::string url;
	std::string url2; /* empty: no second stream */
	std::vector<std::string> processors;
	bool loop = false;
	bool audio = true;
	std::string rtsp_transport = "tcp";
	std::chrono::seconds rtsp_timeout{5};
};

/*
 * False, with *error naming the key, on an unknown key, a bad value or a
 * missing URL; *line, when given, is then the line of the faulty variable
 * (0 for a missing URL).
 */
bool read_settings(const tarq_category *cfg, Settings *out, std::string *error, int *line = nullptr);

/* The check that config::load runs over each camera's section, so that a bad camera key refuses the file. */
config::DeviceCheck config_check();

/* The camera's keys, one row each. */
std::span<const config::Key> keys();

} // namespace tarq::camera

#endif /* TARQ_HOST_CAMERA_CONFIG_H */
