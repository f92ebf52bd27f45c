/*
 * Tests of zentrop's detection handling when the host cannot allocate: the
 * track, its UUID, its place in the registry, the audit entry, or the copy
 * of "ASSOCIATED_DEVICES". Link-time wrappers (-Wl,--wrap, see
 * CMakeLists.txt) pass every call of the module through unless a test arms
 * one to fail once; the host's calls among its own services are not wrapped.
 *
 * Everything runs on the test's thread.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "host/audit/auditlog.h"
#include "host/core/logger.h"
#include "host/core/options.h"
#include "host/testing/auditlog_capture.h"
#include "tarq/auditlog.h"
#include "tarq/logger.h"
#include "tarq/obj2.h"
#include "tarq/uuid.h"

#include "fault_injection.h"
#include "scripted_clock.h"
#include "sintela.h"

namespace {

enum class Fault {
	none,
	track,
	uuid,
	link,
	entry,
	associated
};
zentrop_test::FaultInjection<Fault> faults;

} // namespace

extern "C" {
void *__real___ao2_alloc(size_t size, ao2_destructor_fn destructor, unsigned int options, const char *tag,
	const char *file, int line, const char *func);
struct tarq_uuid *__real_tarq_uuid_generate_time(const struct timeval *tv);
struct tarq_auditentry *__real_tarq_auditentry_alloc2(const char *objid, int source, int type,
	const char *context, const struct timeval *created);
int __real___ao2_link(struct ao2_container *c, void *obj, int flags, const char *tag, const char *file,
	int line, const char *func);
char *__real___tarq_strdup(const char *text, const char *file, int line, const char *func);

int __wrap___ao2_link(struct ao2_container *c, void *obj, int flags, const char *tag, const char *file,
	int line, const char *func)
{
	return faults.fire(Fault::link) ? 0 : __real___ao2_link(c, obj, flags, tag, file, line, func);
}

char *__wrap___tarq_strdup(const char *text, const char *file, int line, const char *func)
{
	return faults.fire(Fault::associated) ? nullptr : __real___tarq_strdup(text, file, line, func);
}

void *__wrap___ao2_alloc(size_t size, ao2_destructor_fn destructor, unsigned int options, const char *tag,
	const char *file, int line, const char *func)
{
	/* tracking.cc allocates nothing else through ao2. */
	if (std::string_view(file).ends_with("/tracking.cc") && faults.fire(Fault::track))
		return nullptr;
	return __real___ao2_alloc(size, destructor, options, tag, file, line, func);
}

struct tarq_uuid *__wrap_tarq_uuid_generate_time(const struct timeval *tv)
{
	return faults.fire(Fault::uuid) ? nullptr : __real_tarq_uuid_generate_time(tv);
}

struct tarq_auditentry *__wrap_tarq_auditentry_alloc2(const char *objid, int source, int type,
	const char *context, const struct timeval *created)
{
	return faults.fire(Fault::entry)
		? nullptr
		: __real_tarq_auditentry_alloc2(objid, source, type, context, created);
}
}

namespace {

using zentrop_test::Detection;
using zentrop_test::Device;
using zentrop_test::encode_response;
using zentrop_test::feed;

Detection at(int64_t seconds)
{
	Detection d;
	d.id = "car-1";
	d.classification = "vehicle";
	d.seconds = seconds;
	return d;
}

TEST(TrackingAllocation, AFailedAllocationDropsOnlyItsDetection)
{
	const struct {
		const char *name;
		Fault fault;
		const char *error;
		const char *second; /* what the next detection of the id does */
	} cases[] = {
		{"track", Fault::track, "Cannot allocate a track for 'car-1': detection dropped",
			"Creating new track: 'car-1'"},
		{"UUID", Fault::uuid, "Cannot make the UUID of track 'car-1': detection dropped",
			"Creating new track: 'car-1'"},
		{"link", Fault::link, "Cannot link track 'car-1' into the registry: detection dropped",
			"Creating new track: 'car-1'"},
		{"audit entry", Fault::entry,
			"Cannot allocate the audit entry of track 'car-1': event dropped",
			"Got existing track: 'car-1'"},
		{"ASSOCIATED_DEVICES", Fault::associated,
			"Out of memory for the 'ASSOCIATED_DEVICES' attribute: event dropped",
			"Got existing track: 'car-1'"},
	};
	tarq::options::Scoped options;
	tarq::options::set_debug(8);
	for (const auto &c : cases) {
		tarq::log::Capture log;
		tarq::auditlog::Capture audit;
		Device dev("1f", R"(["cam-1"])");
		dev->last_detection_time = {100, 0};

		faults.arm(c.fault);
		ASSERT_TRUE(feed(dev.get(), encode_response({at(200)}))) << c.name;
		EXPECT_TRUE(faults.fired()) << c.name << ": the call was never made";
		EXPECT_EQ(log.count(c.error), 1u) << c.name;
		EXPECT_EQ(audit.size(), 0u) << c.name;
		const bool track_made = c.fault == Fault::entry || c.fault == Fault::associated;
		EXPECT_EQ(dev.tracks(), track_made ? 1 : 0) << c.name << ": no half-made track";
		EXPECT_EQ(dev->last_detection_time.tv_sec, 200) << c.name << ": the mark moves on";

		log.clear();
		ASSERT_TRUE(feed(dev.get(), encode_response({at(201)}))) << c.name;
		EXPECT_EQ(log.count(c.second), 1u) << c.name;
		EXPECT_EQ(audit.size(), 1u) << c.name;
		EXPECT_EQ(dev.tracks(), 1) << c.name;
		EXPECT_EQ(dev->last_detection_time.tv_sec, 201) << c.name;
	}
}

} // namespace
