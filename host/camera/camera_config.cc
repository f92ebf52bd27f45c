/*
 * A camera's configuration keys (host/camera/camera_config.h), one row each
 * with its kind and default, read by the configuration's rules
 * (host/core/config_kinds.h). Read at load time, to refuse a bad file, and
 * again by the camera's init.
 */
#include "host/camera/camera_config.h"

#include "host/core/config.h"

namespace tarq::camera {
namespace {

/* Every key of a camera's section, one row each. */
std::span<const config::Key> table()
{
	using enum config::Kind;
	/* One row per key, aligned as a table. */
	/* clang-format off */
	static const config::Key rows[] = {
		/* section name              kind     default  min max  words */
		{"", "interface",          text,    nullptr, 0, 0,    nullptr},
		{"", "URL",                text,    nullptr, 0, 0,    nullptr},
		{"", "ONVIF_PROFILE_2",    text,    nullptr, 0, 0,    nullptr},
		{"", "PROCESSORS",         names,   nullptr, 0, 0,    nullptr},
		{"", "LOOP",               yes_no,  "no",    0, 0,    nullptr},
		{"", "AUDIO",              yes_no,  "yes",   0, 0,    nullptr},
		{"", "RTSP_TRANSPORT",     choice,  "tcp",   0, 0,    "tcp udp"},
		{"", "RTSP_TIMEOUT",       seconds, "5",     1, 3600, nullptr},
		/* read by frame processors (the Decoder's policy), not by the host */
		{"", "VAE_ENGINES",        text,    nullptr, 0, 0,    nullptr},
		{"", "RECORDING_POLICY",   text,    nullptr, 0, 0,    nullptr},
		{"", "RECORDING_POLICY_2", text,    nullptr, 0, 0,    nullptr},
	};
	/* clang-format on */
	return rows;
}

} // namespace

std::span<const config::Key> keys()
{
	return table();
}

bool read_settings(const tarq_category *cfg, Settings *out, std::string *error, int *line)
{
	config::Values values(table());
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
		at = var->lineno;
		const config::Key *key = config::find_key(table(), "", var->name);
		if (key == nullptr) {
			return fail("unknown camera key " + config::shown(var->name));
		}
		std::string why;
		if (!values.set(*key, var->name, var->value, var->lineno, &why)) {
			return fail(why);
		}
	}
	at = 0;
	Settings s;
	s.url = values.get("", "URL").text;
	s.url2 = values.get("", "ONVIF_PROFILE_2").text;
	s.processors = values.get("", "PROCESSORS").names;
	s.loop = values.get("", "LOOP").flag;
	s.audio = values.get("", "AUDIO").flag;
	s.rtsp_transport = values.get("", "RTSP_TRANSPORT").text;
	s.rtsp_timeout = std::chrono::seconds(values.get("", "RTSP_TIMEOUT").number);
	if (s.url.empty()) {
		return fail("a camera needs a URL");
	}
	*out = std::move(s);
	return true;
}

config::DeviceCheck config_check()
{
	return config::DeviceCheck{kInterfaceName,
		[](const tarq_category *category, std::string *why, int *line) {
			Settings ignored;
			return read_settings(category, &ignored, why, line);
		}};
}

} // namespace tarq::camera
