/*
 * The devices associated with a sensor ("ASSOCIATED_DEVICES", a JSON array of
 * names), whose witnesses and snapshots every event carries. The attribute is
 * parsed once and kept with a copy of its text; it is parsed again only when
 * the text changes, so an event costs no parse and allocates nothing here,
 * and what is wrong with the attribute is said once per text (an attribute
 * that is no array still costs its event, with an error line each time).
 *
 * Threads: the device's polling thread; sintela_associated_release at destroy.
 */
#include <cstring>

#include "tarq/config.h"
#include "tarq/json.h"
#include "tarq/logger.h"
#include "tarq/utils.h"

#include "sintela.h"

namespace {

/* Says once, for the text just parsed, which elements are no names. */
void warn_non_strings(const tarq_json *devices, const char *text)
{
	const size_t count = tarq_json_array_size(devices);
	size_t skipped = 0, first = 0;
	for (size_t i = 0; i < count; i++) {
		if (!tarq_json_string_get(tarq_json_array_get(devices, i)) && skipped++ == 0) {
			first = i;
		}
	}
	if (skipped == 1) {
		tarq_log_warning("Skipping element %zu of 'ASSOCIATED_DEVICES' attribute, "
				 "which is no string: '%s'\n",
			first, text);
	} else if (skipped > 1) {
		tarq_log_warning("Skipping %zu elements of 'ASSOCIATED_DEVICES' attribute, "
				 "which are no strings (the first is element %zu): '%s'\n",
			skipped, first, text);
	}
}

} // namespace

bool sintela_associated_devices(sintela_sensor *dev, const tarq_json **devices)
{
	*devices = nullptr;
	const char *text = tarq_variable_find(dev->cfg, "ASSOCIATED_DEVICES");
	if (!text) {
		return true;
	}

	if (!dev->associated_text || std::strcmp(dev->associated_text, text) != 0) {
		sintela_associated_release(dev);
		char *copy = tarq_strdup(text);
		if (!copy) {
			tarq_log_error("Out of memory for the 'ASSOCIATED_DEVICES' attribute: "
				       "event dropped\n");
			return false;
		}
		dev->associated_text = copy;
		dev->associated = tarq_json_load_string(text, nullptr);
		if (tarq_json_typeof(dev->associated) == TARQ_JSON_ARRAY) {
			warn_non_strings(dev->associated, text);
		}
	}
	if (tarq_json_typeof(dev->associated) != TARQ_JSON_ARRAY) {
		tarq_log_error("Failed to parse 'ASSOCIATED_DEVICES' attribute: '%s'\n", text);
		return false;
	}
	*devices = dev->associated;
	return true;
}

void sintela_associated_release(sintela_sensor *dev)
{
	tarq_json_unref(dev->associated);
	dev->associated = nullptr;
	tarq_free(dev->associated_text);
	dev->associated_text = nullptr;
}
