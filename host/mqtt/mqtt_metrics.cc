/*
 * The MQTT publisher's callback series (host/mqtt/mqtt_metrics.h). Each
 * callback holds the shared Watched, whose mutex keeps the publisher from
 * going while a value is read.
 */
#include "host/mqtt/mqtt_metrics.h"

#include <functional>
#include <mutex>

#include "host/core/metrics.h"

namespace tarq::mqtt {

// Construction registers three metric series, each a callback that reads one number from the
// publisher, and destruction removes them. The callbacks and the PublisherMetrics object share
// this block through shared_ptr, so whichever goes last frees it. The destructor clears the
// pointer under the same mutex a read holds, so it waits for a read in progress and later reads
// find null.
struct PublisherMetrics::Watched {
	std::mutex mutex;
	const Publisher *publisher = nullptr; /* guarded by mutex; null once it goes */
};

namespace {

constexpr const char *kPublished = "tarq_mqtt_messages_published_total";
constexpr const char *kBacklog = "tarq_mqtt_backlog_events";
constexpr const char *kConnected = "tarq_mqtt_connected";

std::function<bool(double *)> reader(std::shared_ptr<PublisherMetrics::Watched> watched,
	double (*read)(const Publisher &))
{
	return [watched = std::move(watched), read](double *v) {
		std::lock_guard lock(watched->mutex);
		// False leaves *v unwritten; a callback still running after the destructor cleared the
		// pointer ends here.
		if (!watched->publisher) {
			return false;
		}
		*v = read(*watched->publisher);
		return true;
	};
}

} // namespace

PublisherMetrics::PublisherMetrics(const Publisher &publisher) : watched_(std::make_shared<Watched>())
{
	// Set before the first registration, since a rendering may call a callback as soon as it is
	// registered.
	watched_->publisher = &publisher;
	// The lambda captures nothing, so it converts to the plain function pointer reader takes.
	metrics::counter_callback(kPublished, "Event messages the MQTT broker acknowledged since the start",
		{}, reader(watched_, [](const Publisher &p) { return static_cast<double>(p.published()); }));
	metrics::gauge_callback(kBacklog, "Stored events not yet acknowledged by the MQTT broker", {},
		reader(watched_, [](const Publisher &p) { return static_cast<double>(p.backlog()); }));
	metrics::gauge_callback(kConnected, "1 while connected to the MQTT broker", {},
		reader(watched_, [](const Publisher &p) { return p.connected() ? 1.0 : 0.0; }));
}

PublisherMetrics::~PublisherMetrics()
{
	metrics::remove_callback(kPublished, {});
	metrics::remove_callback(kBacklog, {});
	metrics::remove_callback(kConnected, {});
	// Locked only after the removals, so this mutex is not held during calls into the metrics
	// code.
	std::lock_guard lock(watched_->mutex);
	watched_->publisher = nullptr;
}

} // namespace tarq::mqtt
