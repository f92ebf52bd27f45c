/*
 * The MQTT publisher's metrics, read from it at each rendering: messages
 * published (acknowledged by the broker), the backlog of stored events not
 * yet acknowledged, and whether it is connected.
 *
 * Threads: made and destroyed on the publisher's owner; the series are read
 * on the rendering thread, and a rendering that overlaps the destruction
 * finds no publisher and leaves the series out.
 */
#ifndef TARQ_HOST_MQTT_METRICS_H
#define TARQ_HOST_MQTT_METRICS_H

#include <memory>

#include "host/mqtt/mqtt_publisher.h"

namespace tarq::mqtt {

class PublisherMetrics {
public:
	/* The publisher's series while the result lives; it must go before the publisher. */
	explicit PublisherMetrics(const Publisher &publisher);
	~PublisherMetrics();
	PublisherMetrics(const PublisherMetrics &) = delete;
	PublisherMetrics &operator=(const PublisherMetrics &) = delete;

	struct Watched;

private:
	std::shared_ptr<Watched> watched_;
};

} // namespace tarq::mqtt

#endif /* TARQ_HOST_MQTT_METRICS_H */
