/*
 * The metrics registry and its text rendering (host/core/metrics.h). One
 * mutex guards the families' maps; series are allocated once and never move,
 * so the references handed out stay valid without it.
 */
#include "host/core/metrics.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace tarq::metrics {
namespace {

enum class Type {
	counter,
	gauge,
	histogram
};

const char *type_name(Type type)
{
	switch (type) {
	case Type::counter:
		return "counter";
	case Type::gauge:
		return "gauge";
	case Type::histogram:
		return "histogram";
	}
	// Reached only by a value outside the enumeration; the switch covers each named type.
	return "untyped";
}

// A family fills only the series map that matches its type; callbacks sit beside it for counters
// and gauges. Labels is a vector, so the order of the pairs is part of the key: a then b is a
// different series from b then a.
struct Family {
	Type type;
	std::string help;
	std::map<Labels, std::unique_ptr<Counter>> counters;
	std::map<Labels, std::unique_ptr<Gauge>> gauges;
	std::map<Labels, std::unique_ptr<Histogram>> histograms;
	// Shared so that render() can hold a function while it is replaced or removed here.
	std::map<Labels, std::shared_ptr<std::function<bool(double *)>>> callbacks;
};

struct Registry {
	std::mutex mutex;
	// Being an ordered map, it gives render() its name order, and its nodes stay put when others
	// are added.
	std::map<std::string, Family> families; /* guarded by mutex */
};

/* Never destroyed: series are counted into from threads that may outlive main's statics. */
Registry &registry()
{
	static Registry *r = new Registry;
	return *r;
}

// A digit is refused only in first place; the colon is allowed for metric names but not for label
// names.
bool name_char(char c, bool first, bool colon)
{
	const bool alpha =
		(c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
	return alpha || (!first && c >= '0' && c <= '9');
}

bool valid_name(const std::string &name, bool colon)
{
	if (name.empty()) {
		return false;
	}
	for (std::size_t i = 0; i < name.size(); ++i) {
		if (!name_char(name[i], i == 0, colon)) {
			return false;
		}
	}
	return true;
}

bool valid_labels(const Labels &labels)
{
	for (const auto &[name, value] : labels) {
		(void)value;
		// Names starting with "__" are reserved by Prometheus, and "le" is the label render() adds
		// to histogram buckets.
		if (!valid_name(name, false) || name.rfind("__", 0) == 0 || name == "le") {
			return false;
		}
	}
	return true;
}

bool ends_with(const std::string &s, const char *tail)
{
	const std::string t(tail);
	// The size test must come first: with a shorter s the unsigned subtraction would wrap around.
	return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

/* The family of that name and type, made when new; null on a bad name or a clash. Mutex held. */
Family *family(Registry &r, const std::string &name, const std::string &help, Type type, const Labels &labels)
{
	// The comparison works both ways: a counter called "jobs" is refused, and so is a gauge called
	// "jobs_total".
	if (!valid_name(name, true) || !valid_labels(labels) ||
		(type == Type::counter) != ends_with(name, "_total")) {
		return nullptr;
	}
	// try_emplace leaves an existing family untouched, so the type and help of the first
	// registration are what later ones are checked against.
	auto [it, made] = r.families.try_emplace(name, Family{type, help, {}, {}, {}, {}});
	if (!made && (it->second.type != type || it->second.help != help)) {
		return nullptr;
	}
	return &it->second;
}

// Label values stand in quotes and need the quote escaped; help text does not, so it passes quote
// as false.
std::string escaped(const std::string &text, bool quote)
{
	std::string out;
	for (char c : text) {
		if (c == '\\') {
			out += "\\\\";
		} else if (c == '\n') {
			out += "\\n";
		} else if (quote && c == '"') {
			out += "\\\"";
		} else {
			out += c;
		}
	}
	return out;
}

/* {a="x",b="y"} with extra (le="...") last; empty without labels. */
std::string label_text(const Labels &labels, const std::string &extra = "")
{
	std::string out;
	for (const auto &[name, value] : labels) {
		// An empty out means this is the first pair, which takes no comma before it.
		out += (out.empty() ? "" : ",") + name + "=\"" + escaped(value, true) + "\"";
	}
	if (!extra.empty()) {
		out += (out.empty() ? "" : ",") + extra;
	}
	return out.empty() ? "" : "{" + out + "}";
}

std::string number(double v)
{
	if (std::isnan(v)) {
		return "NaN";
	}
	if (std::isinf(v)) {
		return v > 0 ? "+Inf" : "-Inf";
	}
	/* The shortest text that reads back as the same number. */
	char buf[64];
	snprintf(buf, sizeof buf, "%.15g", v);
	// Fifteen digits keep 0.1 as "0.1". The sum 0.1 + 0.2 would print as 0.3, which reads back as
	// another number, so it is printed again with 17 digits as 0.30000000000000004.
	if (std::strtod(buf, nullptr) != v) {
		snprintf(buf, sizeof buf, "%.17g", v);
	}
	return buf;
}

// Scale between a value and the integer sum: 0.25 is stored as 250000000.
constexpr double kNano = 1e9;

} // namespace

// bounds_ is declared before buckets_ and so is initialised first, which lets the array size be
// taken from it. The extra bucket holds values above the last bound.
Histogram::Histogram(std::vector<double> bounds)
	: bounds_(std::move(bounds)), buckets_(new std::atomic<std::uint64_t>[bounds_.size() + 1])
{
	for (std::size_t i = 0; i <= bounds_.size(); ++i) {
		buckets_[i].store(0, std::memory_order_relaxed);
	}
}

void Histogram::observe(double value)
{
	std::size_t i = 0;
	// Bounds are inclusive: with bounds 1 and 5, the value 1 goes to bucket 0, 3 to bucket 1 and 9
	// to bucket 2.
	while (i < bounds_.size() && value > bounds_[i]) {
		++i;
	}
	// These are three separate relaxed updates, so a concurrent reader can see the bucket raised
	// before the count or the sum.
	buckets_[i].fetch_add(1, std::memory_order_relaxed);
	count_.fetch_add(1, std::memory_order_relaxed);
	// Rounded to the nearest nanounit, so anything smaller than half of one adds nothing to the
	// sum.
	sum_nano_.fetch_add(static_cast<std::int64_t>(std::llround(value * kNano)),
		std::memory_order_relaxed);
}

double Histogram::sum() const
{
	return static_cast<double>(sum_nano_.load(std::memory_order_relaxed)) / kNano;
}

Counter *counter(const std::string &name, const std::string &help, const Labels &labels)
{
	Registry &r = registry();
	std::lock_guard lock(r.mutex);
	Family *f = family(r, name, help, Type::counter, labels);
	// A label set is either a stored series or a callback, never both; add_callback checks the
	// other direction. Otherwise render() would print the same series twice.
	if (!f || f->callbacks.count(labels)) {
		return nullptr;
	}
	// The lookup inserts an empty slot for new labels, which is filled at once; later calls find
	// it filled and return the same pointer.
	auto &slot = f->counters[labels];
	if (!slot) {
		slot = std::make_unique<Counter>();
	}
	return slot.get();
}

Gauge *gauge(const std::string &name, const std::string &help, const Labels &labels)
{
	Registry &r = registry();
	std::lock_guard lock(r.mutex);
	Family *f = family(r, name, help, Type::gauge, labels);
	if (!f || f->callbacks.count(labels)) {
		return nullptr;
	}
	auto &slot = f->gauges[labels];
	if (!slot) {
		slot = std::make_unique<Gauge>();
	}
	return slot.get();
}

Histogram *histogram(const std::string &name, const std::string &help, std::vector<double> bounds,
	const Labels &labels)
{
	// Bounds must rise strictly, so 1, 5, 5 is refused. An empty list is accepted and leaves just
	// the +Inf bucket.
	for (std::size_t i = 0; i < bounds.size(); ++i) {
		if (std::isnan(bounds[i]) || (i && bounds[i] <= bounds[i - 1])) {
			return nullptr;
		}
	}
	Registry &r = registry();
	std::lock_guard lock(r.mutex);
	Family *f = family(r, name, help, Type::histogram, labels);
	// No callback check is needed, since callbacks are added only to gauge and counter families.
	if (!f) {
		return nullptr;
	}
	auto &slot = f->histograms[labels];
	if (!slot) {
		// bounds is moved from only when the series is new, so the comparison below still sees
		// what the caller passed. Asking again with other bounds gives null, as the existing
		// buckets cannot be redivided.
		slot = std::make_unique<Histogram>(std::move(bounds));
	} else if (slot->bounds() != bounds) {
		return nullptr;
	}
	return slot.get();
}

namespace {

bool add_callback(const std::string &name, const std::string &help, Type type, const Labels &labels,
	std::function<bool(double *value)> read)
{
	Registry &r = registry();
	std::lock_guard lock(r.mutex);
	Family *f = family(r, name, help, type, labels);
	if (!f || f->gauges.count(labels) || f->counters.count(labels)) {
		return false;
	}
	// Assignment replaces an earlier callback with these labels. A rendering that already copied
	// the old pointer finishes with the old function.
	f->callbacks[labels] = std::make_shared<std::function<bool(double *)>>(std::move(read));
	return true;
}

} // namespace

bool gauge_callback(const std::string &name, const std::string &help, const Labels &labels,
	std::function<bool(double *value)> read)
{
	return add_callback(name, help, Type::gauge, labels, std::move(read));
}

bool counter_callback(const std::string &name, const std::string &help, const Labels &labels,
	std::function<bool(double *value)> read)
{
	return add_callback(name, help, Type::counter, labels, std::move(read));
}

// An unknown name or label set is ignored. This does not wait for a rendering in progress, which
// may still call the function through its own copy. The family stays, with its type and help still
// binding.
void remove_callback(const std::string &name, const Labels &labels)
{
	Registry &r = registry();
	std::lock_guard lock(r.mutex);
	auto it = r.families.find(name);
	if (it != r.families.end()) {
		it->second.callbacks.erase(labels);
	}
}

// Works in two steps: under the mutex it formats the stored series and copies the callbacks, then
// it calls those callbacks unlocked and joins the text.
std::string render()
{
	struct Callback {
		std::string name;
		Labels labels;
		std::shared_ptr<std::function<bool(double *)>> read;
	};
	/* Text per family, with a slot where each callback's line goes once read outside the lock. */
	struct Part {
		std::string text;
		std::vector<Callback> callbacks;
	};
	std::vector<Part> parts;
	{
		Registry &r = registry();
		std::lock_guard lock(r.mutex);
		for (const auto &[name, f] : r.families) {
			// A family is left empty when its last callback is removed; skipping it avoids a
			// header with no series.
			if (f.counters.empty() && f.gauges.empty() && f.histograms.empty() &&
				f.callbacks.empty()) {
				continue;
			}
			Part part;
			part.text = "# HELP " + name + " " + escaped(f.help, false) + "\n# TYPE " + name +
				" " + type_name(f.type) + "\n";
			for (const auto &[labels, c] : f.counters) {
				part.text +=
					name + label_text(labels) + " " + std::to_string(c->value()) + "\n";
			}
			for (const auto &[labels, g] : f.gauges) {
				part.text +=
					name + label_text(labels) + " " + std::to_string(g->value()) + "\n";
			}
			for (const auto &[labels, h] : f.histograms) {
				// Buckets are stored singly but the format wants running totals: with bounds 1 and
				// 5, stored counts 2, 3 and 1 print as 2, 5 and 6.
				std::uint64_t cumulative = 0;
				for (std::size_t i = 0; i < h->bounds().size(); ++i) {
					cumulative += h->bucket(i);
					part.text += name + "_bucket" +
						label_text(labels, "le=\"" + number(h->bounds()[i]) + "\"") +
						" " + std::to_string(cumulative) + "\n";
				}
				cumulative += h->bucket(h->bounds().size());
				part.text += name + "_bucket" + label_text(labels, "le=\"+Inf\"") + " " +
					std::to_string(cumulative) + "\n";
				part.text +=
					name + "_sum" + label_text(labels) + " " + number(h->sum()) + "\n";
				// Uses the running total rather than h->count(), so _count equals the +Inf bucket
				// even when observations arrive during the rendering.
				part.text += name + "_count" + label_text(labels) + " " +
					std::to_string(cumulative) + "\n";
			}
			for (const auto &[labels, read] : f.callbacks) {
				part.callbacks.push_back({name, labels, read});
			}
			parts.push_back(std::move(part));
		}
	}
	std::string out;
	for (const Part &part : parts) {
		out += part.text;
		// With the mutex released, a callback may itself register or remove metrics without
		// deadlock. Its lines follow the family's stored series, which keeps the family together
		// under one header.
		for (const Callback &c : part.callbacks) {
			double v = 0;
			// A callback without a value loses only its own line; the HELP and TYPE lines are
			// already in the text.
			if ((*c.read)(&v)) {
				out += c.name + label_text(c.labels) + " " + number(v) + "\n";
			}
		}
	}
	return out;
}

} // namespace tarq::metrics
