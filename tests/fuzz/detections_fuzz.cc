/*
 * libFuzzer target: DetectionsResponse bytes decoded the polling loop's way,
 * through decode_detections_cb, into a device with a real track registry.
 *
 * The first byte picks the device's "ASSOCIATED_DEVICES" attribute, its
 * verbose switch and its time mark (fuzz::select); the rest is the response.
 * An audit Capture receives the events. Beyond crashes and sanitizer
 * findings, each input is checked for what must hold whatever the server
 * sends: every event has the eight classifiers in order, each a valid JSON
 * object (a server's text escaped, never breaking out of its string); the
 * time mark never moves back;
 * witnesses pair with snapshots; a bad attribute yields no event; nothing is
 * left behind.
 *
 * Threads: libFuzzer's one thread.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include <jansson.h>

#include "host/audit/auditlog.h"
#include "host/core/logger.h"
#include "host/testing/auditlog_capture.h"

#include "fuzz_support.h"

namespace {

constexpr const char *kClassifiers[] = {"EVENT-SOURCE", "EVENT-DESTINATION", "GEO-target", "GEO-lat",
	"GEO-lng", "GEO-Sintela-class", "GEO-Sintela-id", "message"};

bool earlier(const timespec &a, const timespec &b)
{
	return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

/* The classifier's text must be a JSON object, with a string "value" when want_value. */
void check_json(const std::string &name, const std::string &text, bool want_value)
{
	json_error_t error;
	json_t *root = json_loads(text.c_str(), JSON_REJECT_DUPLICATES, &error);
	if (!root || !json_is_object(root))
		fuzz::fail("classifier " + name + " is no JSON object: " + text);
	if (want_value && !json_is_string(json_object_get(root, "value")))
		fuzz::fail("classifier " + name + " has no string value: " + text);
	json_decref(root);
}

void check_entry(const tarq::auditlog::Entry &e, const char *objid, bool bad_attribute)
{
	if (bad_attribute)
		fuzz::fail("an event was pushed although ASSOCIATED_DEVICES is no JSON array");
	if (e.objid != objid || e.source != 3 || e.type != 81 || e.context.size() != 36)
		fuzz::fail("an event with the wrong object, source, type or context: " + e.context);
	if (e.classifiers.size() != 8)
		fuzz::fail("an event with " + std::to_string(e.classifiers.size()) + " classifiers");
	for (size_t i = 0; i < 8; i++) {
		const auto &c = e.classifiers[i];
		if (c.name != kClassifiers[i])
			fuzz::fail("classifier " + std::to_string(i) + " is " + c.name);
		check_json(c.name, c.value, i != 7);
	}
	if (e.witnesses.size() != e.snapshots.size())
		fuzz::fail("witnesses and snapshots do not pair up");
	for (size_t i = 0; i < e.witnesses.size(); i++) {
		if (e.snapshots[i].device != e.witnesses[i] || e.snapshots[i].retry != 0)
			fuzz::fail("snapshot " + std::to_string(i) + " is not that of its witness");
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	/* The error lines of bad attributes would drown libFuzzer's own output. */
	tarq::log::set_file("/dev/null");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	const fuzz::Selector pick = fuzz::select(data[0]);
	const std::string attribute = pick.associated ? pick.associated : "";
	const bool bad_attribute = pick.associated && (attribute.empty() || attribute[0] != '[');

	fuzz::LeakCheck leaks;
	{
		tarq::auditlog::Capture audit;
		fuzz::Device dev("0000fade", pick.associated);
		dev->last_detection_time = pick.mark;
		dev->debug_enabled.store(pick.debug ? 1 : 0);

		api_DetectionsResponse message = api_DetectionsResponse_init_zero;
		message.detections.funcs.decode = decode_detections_cb;
		message.detections.arg = dev.get();
		pb_istream_t stream = pb_istream_from_buffer(data + 1, size - 1);
		(void)pb_decode(&stream, &api_DetectionsResponse_msg, &message);

		if (earlier(dev->last_detection_time, pick.mark))
			fuzz::fail("the time mark moved back");
		for (const auto &e : audit.entries())
			check_entry(e, "0000fade", bad_attribute);
	}
	return 0;
}
