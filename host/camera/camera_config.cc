/*
 * A camera's configuration keys (host/camera/camera_config.h). Read at load time,
 * to refuse a bad file, and again by the camera's init.
 */
#include "host/camera/camera_config.h"

#include "host/core/config.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarq::camera {

bool read_settings(const tarq_category *cfg, Settings *out, std::string *error, int *line)
{
	Settings s;
	int at = 0;
	auto fail = [&](const std::string &why) {
		if (error != nullptr) {
			*error = why;
		}
		if (line != nullptr) {
			*line = at;
		}
		return false;
	};
	/* tarq_category_first takes a non-const category but only reads it. */
	for (const tarq_variable *var = tarq_category_first(const_cast<tarq_category *>(cfg)); var != nullptr;
		var = var->next) {
		const std::string key = var->name;
		const char *value = var->value;
		at = var->lineno;
		if (key == "interface" || key == "VAE_ENGINES" || key == "RECORDING_POLICY" ||
			key == "RECORDING_POLICY_2") {
			continue;
		} else if (key == "URL") {
			s.url = value;
		} else if (key == "ONVIF_PROFILE_2") {
			s.url2 = value;
		} else if (key == "PROCESSORS") {
			for (auto &name : config::split_names(value)) {
				s.processors.push_back(std::move(name));
			}
		} else if (key == "LOOP" || key == "AUDIO") {
			if (!config::parse_bool(value, key == "LOOP" ? &s.loop : &s.audio)) {
				return fail(key + " '" + value + "' is not yes or no");
			}
		} else if (key == "RTSP_TRANSPORT") {
			if (strcmp(value, "tcp") != 0 && strcmp(value, "udp") != 0) {
				return fail(std::string("RTSP_TRANSPORT '") + value + "' is not tcp or udp");
			}
			s.rtsp_transport = value;
		} else if (key == "RTSP_TIMEOUT") {
			errno = 0;
			char *end = nullptr;
			const long seconds = strtol(value, &end, 10);
			if (errno != 0 || end == value || *end != '\0' || seconds < 1 || seconds > 3600) {
				return fail(std::string("RTSP_TIMEOUT '") + value +
					"' is not a number of seconds from 1 to 3600");
			}
			s.rtsp_timeout = std::chrono::seconds(seconds);
		} else {
			return fail("unknown camera key '" + key + "'");
		}
	}
	at = 0;
	if (s.url.empty()) {
		return fail("a camera needs a URL");
	}
	*out = std::move(s);
	return true;
}

} // namespace tarq::camera
