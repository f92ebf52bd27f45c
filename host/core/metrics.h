/*
 * The host's metrics, in Prometheus' text format.
 *
 * A metric is a family (name, help, type) and its series, one per set of
 * label values. Registering a series takes the registry's mutex and returns
 * a reference that lives as long as the process: callers keep it and count
 * through it, and an increment is one relaxed atomic operation, with no lock.
 * Registering the same name and labels again returns the same series; the
 * same name with another type or help text is a programming error, refused
 * with a null series. A callback series is read when the text is rendered, for values that
 * live elsewhere (a store's size).
 *
 * Threads: everything here may be called from any thread. render() calls the
 * callbacks on the caller's thread with no lock of the registry held.
 */
#ifndef TARQ_HOST_METRICS_H
#define TARQ_HOST_METRICS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarq::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

class Counter {
public:
	void inc(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
	std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

private:
	std::atomic<std::uint64_t> value_{0};
};

class Gauge {
public:
	void set(std::int64_t v) { value_.store(v, std::memory_order_relaxed); }
	void add(std::int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
	std::int64_t value() const { return value_.load(std::memory_order_relaxed); }

private:
	std::atomic<std::int64_t> value_{0};
};

/* Observations counted into fixed buckets by upper bound; the sum kept in nanounits to stay an integer. */
class Histogram {
public:
	explicit Histogram(std::vector<double> bounds);
	void observe(double value);

	const std::vector<double> &bounds() const { return bounds_; }
	/* Observations at or below bounds()[i], not cumulative; the last one is above every bound. */
	std::uint64_t bucket(std::size_t i) const { return buckets_[i].load(std::memory_order_relaxed); }
	std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }
	double sum() const;

private:
	std::vector<double> bounds_;
	std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;
	std::atomic<std::uint64_t> count_{0};
	std::atomic<std::int64_t> sum_nano_{0};
};

/*
 * The series of that name and labels, registered on first use. name must be
 * a Prometheus metric name (a counter's ends in _total), label names must be
 * label names; null when not, or when the name is registered with another
 * type or help.
 */
Counter *counter(const std::string &name, const std::string &help, const Labels &labels = {});
Gauge *gauge(const std::string &name, const std::string &help, const Labels &labels = {});
Histogram *histogram(const std::string &name, const std::string &help, std::vector<double> bounds,
	const Labels &labels = {});

/*
 * A series whose value read() gives at each rendering, for a value kept
 * elsewhere; replaces the callback of the same name and labels. read()
 * returns false when it has no value now (the series is left out of that
 * rendering). False on a bad name or a clash, as above.
 */
bool gauge_callback(const std::string &name, const std::string &help, const Labels &labels,
	std::function<bool(double *value)> read);
bool counter_callback(const std::string &name, const std::string &help, const Labels &labels,
	std::function<bool(double *value)> read);
/* Removes a callback series (its owner goes away). */
void remove_callback(const std::string &name, const Labels &labels);

/* Every family, in name order, in the text exposition format (version 0.0.4). */
std::string render();

/* The content type of render()'s text. */
inline constexpr const char *kContentType = "text/plain; version=0.0.4; charset=utf-8";

} // namespace tarq::metrics

#endif /* TARQ_HOST_METRICS_H */
