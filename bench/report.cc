/*
 * bench-report: reads the JSON results of the benchmark programs (Google
 * Benchmark's --benchmark_format=json) from a directory and prints one table:
 * each measure, its value, its baseline or target, the ratio, and ok, over
 * (an upper bound missed) or under (a lower bound missed).
 *
 * A figure over its target is reported, not an error. The exit status is 1
 * only when a figure is missing or its benchmark failed, and 2 on bad usage.
 * Single-threaded.
 */
#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <jansson.h>

namespace {

/* The benchmarks of every file, and the context of the first. */
struct Results {
	// Borrowed pointers into the trees that `files` owns, so they stay valid just as long as this
	// object does. They must not be released on their own.
	std::vector<json_t *> runs;
	// The root of each parsed file, holding the one reference that json_load_file returned.
	// Releasing a root frees its whole tree, including what `runs` and `context` point at.
	std::vector<json_t *> files;
	// Borrowed from the first loaded file that has a "context" key, and null when none has one.
	json_t *context = nullptr;

	// Drops each root once. Pass a Results by reference, as the functions here do: a copy would
	// hold the same roots and release them a second time.
	~Results()
	{
		for (json_t *f : files)
			json_decref(f);
	}
};

// Fails only when the directory cannot be opened. A file that does not parse is reported and
// passed over, and a directory without results still succeeds; in both cases the absent benchmarks
// surface later as "not run" rows.
bool load(const std::string &dir, Results &out)
{
	DIR *d = opendir(dir.c_str());
	if (!d) {
		std::fprintf(stderr, "bench-report: cannot open %s\n", dir.c_str());
		return false;
	}
	std::vector<std::string> names;
	while (dirent *e = readdir(d)) {
		const std::string name = e->d_name;
		// The length test comes first so that size() - 5 cannot wrap around. It also leaves out a
		// file named just ".json".
		if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
			names.push_back(name);
	}
	closedir(d);
	// readdir promises no order. Sorting makes the outcome repeatable: file order decides which
	// context is printed and which run find() meets first when two files hold the same benchmark.
	std::sort(names.begin(), names.end());
	for (const std::string &name : names) {
		json_error_t error;
		json_t *root = json_load_file((dir + "/" + name).c_str(), 0, &error);
		if (!root) {
			std::fprintf(stderr, "bench-report: %s/%s line %d: %s\n", dir.c_str(), name.c_str(),
				error.line, error.text);
			continue;
		}
		// From here the root is released by the destructor of Results, so the loop needs no
		// cleanup of its own.
		out.files.push_back(root);
		if (!out.context)
			out.context = json_object_get(root, "context");
		json_t *list = json_object_get(root, "benchmarks");
		size_t i;
		json_t *run;
		// Jansson gives size 0 for a null or non-array value, so a file without "benchmarks" adds
		// no runs.
		json_array_foreach(list, i, run) out.runs.push_back(run);
	}
	return true;
}

// An absent key, a value that is not a string and a null object all give "", because Jansson's
// getters pass null through. Callers therefore cannot tell a missing text from an empty one.
std::string text_of(json_t *obj, const char *key)
{
	const char *s = json_string_value(json_object_get(obj, key));
	return s ? s : "";
}

/*
 * The run of a benchmark: its name's leading components must be `name`
 * ("BM_HandleDetection/1" matches "BM_HandleDetection/1/repeats:3"); the
 * median is preferred when there are aggregates.
 */
json_t *find(const Results &r, const std::string &name)
{
	// The first matching run that is not an aggregate, kept as the fallback while the search for a
	// median goes on through the remaining runs and files.
	json_t *plain = nullptr;
	for (json_t *run : r.runs) {
		// For an aggregate, "name" carries a suffix such as "_median" while "run_name" does not,
		// so "run_name" is compared when it is there.
		const std::string run_name =
			text_of(run, "run_name").empty() ? text_of(run, "name") : text_of(run, "run_name");
		// The added slash keeps the match on whole components: "BM_Detection/1" takes
		// "BM_Detection/1/repeats:3" but not "BM_Detection/100000". With position 0, rfind tests
		// the start of the string and nothing further on.
		if (run_name != name && run_name.rfind(name + "/", 0) != 0)
			continue;
		// A median wins at once, even over a plain run seen earlier. Other aggregates, such as
		// mean or stddev, are skipped and never become the fallback.
		if (text_of(run, "run_type") == "aggregate") {
			if (text_of(run, "aggregate_name") == "median")
				return run;
		} else if (!plain) {
			plain = run;
		}
	}
	// Null when nothing matched, or when the matches were aggregates without a median.
	return plain;
}

/* A figure, or why there is none. */
struct Figure {
	// Empty means there is no figure, and `why` then holds the text that Table prints in the
	// verdict column. When a value is present, `why` is "".
	std::optional<double> value;
	std::string why;
};

// Reads one field of the run that find() picks. Google Benchmark writes user counters beside its
// own fields in the run object, so `field` may be "real_time" or a counter's name such as
// "bare_ns".
Figure number(const Results &r, const std::string &name, const std::string &field)
{
	json_t *run = find(r, name);
	if (!run)
		return {std::nullopt, "not run"};
	// Tested before the field, so that a failed benchmark shows its own message instead of "no
	// <field>". An absent key counts as no error.
	if (json_is_true(json_object_get(run, "error_occurred")))
		return {std::nullopt, "error: " + text_of(run, "error_message")};
	json_t *v = json_object_get(run, field.c_str());
	// Takes integers and reals alike; a null from an absent field is not a number and ends up here
	// too.
	if (!json_is_number(v))
		return {std::nullopt, "no " + field};
	return {json_number_value(v), ""};
}

/* The run's real time (manual time for manual runs) in nanoseconds. */
Figure nanoseconds(const Results &r, const std::string &name)
{
	Figure f = number(r, name, "real_time");
	if (!f.value)
		return f;
	// The second find() cannot return null here, since number() has just read a value from the
	// same run.
	const std::string unit = text_of(find(r, name), "time_unit");
	// "ns", an absent unit and an unknown one all leave the value as it is. A real_time of 2.5
	// with unit "ms" becomes 2,500,000.
	const double scale = unit == "us" ? 1e3 : unit == "ms" ? 1e6 : unit == "s" ? 1e9 : 1.0;
	return {*f.value * scale, ""};
}

// `digits` is the number of decimals. snprintf cuts a text longer than the buffer instead of
// writing past it.
std::string fixed(double v, int digits)
{
	char buf[64];
	std::snprintf(buf, sizeof buf, "%.*f", digits, v);
	return buf;
}

/* 1234567 as "1,234,567". */
std::string grouped(double v)
{
	// Rounds to the nearest whole number first, so 999.6 gives "1,000".
	std::string digits = std::to_string(static_cast<long long>(std::llround(v)));
	std::string out;
	const size_t lead = digits[0] == '-' ? 1 : 0;
	for (size_t i = 0; i < digits.size(); i++) {
		// A comma goes in where a multiple of three digits remains. In "1234567" that is at i = 1
		// (six left) and i = 4 (three left). `lead` steps past a minus sign, so -123456 gives
		// "-123,456" and not "-,123,456".
		if (i > lead && (digits.size() - i) % 3 == 0)
			out += ',';
		out += digits[i];
	}
	return out;
}

// Cells already formatted for printing. The verdict cell also carries the reason when a figure is
// missing, and is empty for rows that are only informative.
struct Row {
	std::string measure, value, target, ratio, verdict;
};

// Collects rows in call order and prints them at the end. Each check adds exactly one row whatever
// its outcome, so a missing figure does not stop the report. Only missing() changes complete_; a
// row that is over or under leaves it alone.
class Table {
public:
	void add(Row row) { rows_.push_back(std::move(row)); }

	/* A figure against an upper bound (ratio = value / bound). */
	void at_most(const std::string &measure, const Figure &f, double bound,
		const std::function<std::string(double)> &show, const std::string &target)
	{
		if (!f.value)
			return missing(measure, target, f.why);
		// The verdict uses the unrounded ratio, so the printed one can look equal to the bound:
		// 200.5 against 200 is 1.0025, shown as "1.00" with "over". The bound must not be zero.
		const double ratio = *f.value / bound;
		add({measure, show(*f.value), target, fixed(ratio, 2), ratio <= 1.0 ? "ok" : "over"});
	}

	/* A figure against a lower bound (ratio = value / bound). */
	void at_least(const std::string &measure, const Figure &f, double bound,
		const std::function<std::string(double)> &show, const std::string &target)
	{
		if (!f.value)
			return missing(measure, target, f.why);
		// Unrounded here too: 99,800 against 100,000 is 0.998, shown as "1.00" with "under".
		const double ratio = *f.value / bound;
		add({measure, show(*f.value), target, fixed(ratio, 2), ratio >= 1.0 ? "ok" : "under"});
	}

	/* value / baseline against a largest ratio. */
	void ratio_at_most(const std::string &measure, const Figure &f, const Figure &base, double most,
		const std::function<std::string(double)> &show, const std::string &base_name)
	{
		// Built before the checks because a row without a figure still states its bound.
		const std::string bound = "<= " + fixed(most, 2) + "x";
		if (!f.value)
			return missing(measure, bound + " " + base_name, f.why);
		// A baseline of zero or less is handled as missing, which also keeps the division below
		// from yielding infinity or a ratio of the wrong sign.
		if (!base.value || *base.value <= 0)
			return missing(measure, bound + " " + base_name, base_name + ": " + base.why);
		const double ratio = *f.value / *base.value;
		add({measure, show(*f.value), base_name + " " + show(*base.value) + ", " + bound,
			fixed(ratio, 2), ratio <= most ? "ok" : "over"});
	}

	/*
	 * The same, with the ratio the program measured pair by pair (the median
	 * of each block's value over its baseline block): on a machine whose
	 * speed drifts, a pair taken back to back shares its conditions, where
	 * the two medians may come from different stretches of the run.
	 */
	void paired_ratio_at_most(const std::string &measure, const Figure &f, const Figure &base,
		const Figure &paired, double most, const std::function<std::string(double)> &show,
		const std::string &base_name)
	{
		const std::string bound = "<= " + fixed(most, 2) + "x";
		if (!f.value)
			return missing(measure, bound + " " + base_name, f.why);
		if (!base.value || *base.value <= 0)
			return missing(measure, bound + " " + base_name, base_name + ": " + base.why);
		// All three figures are required, although the value and baseline are only displayed here
		// and take no part in the verdict.
		if (!paired.value)
			return missing(measure, bound + " " + base_name, paired.why);
		// The ratio column holds the paired figure, so it need not equal the quotient of the two
		// numbers beside it. A value of 120 over a baseline of 100 with a paired ratio of 1.15
		// prints 1.15, and passes a limit of 1.2.
		add({measure, show(*f.value), base_name + " " + show(*base.value) + ", " + bound + ", paired",
			fixed(*paired.value, 2), *paired.value <= most ? "ok" : "over"});
	}

	/* value / baseline against a smallest ratio. */
	void ratio_at_least(const std::string &measure, const Figure &f, const Figure &base, double least,
		const std::function<std::string(double)> &show, const std::string &base_name)
	{
		const std::string bound = ">= " + fixed(least, 2) + "x";
		if (!f.value)
			return missing(measure, bound + " " + base_name, f.why);
		if (!base.value || *base.value <= 0)
			return missing(measure, bound + " " + base_name, base_name + ": " + base.why);
		// Higher is better here, so callers pass rates, not times.
		const double ratio = *f.value / *base.value;
		add({measure, show(*f.value), base_name + " " + show(*base.value) + ", " + bound,
			fixed(ratio, 2), ratio >= least ? "ok" : "under"});
	}

	/* A count that must be none. */
	void none(const std::string &measure, const Figure &f, const std::string &target)
	{
		if (!f.value)
			return missing(measure, target, f.why);
		// The test is on the exact value while the cell is rounded: 0.4 would print as "0" with
		// "over".
		add({measure, grouped(*f.value), target, "", *f.value == 0 ? "ok" : "over"});
	}

	// A row without a bound, its ratio and verdict left blank. Its figure is still required: if it
	// is absent, the table is incomplete and the exit status becomes 1.
	void info(const std::string &measure, const Figure &f, const std::function<std::string(double)> &show,
		const std::string &note)
	{
		if (!f.value)
			return missing(measure, note, f.why);
		add({measure, show(*f.value), note, "", ""});
	}

	// Goes over the rows twice, first to find the widest cell of each column and then to print, so
	// it has to follow the last added row.
	void print() const
	{
		const Row head = {"measure", "value", "baseline / target", "ratio", "verdict"};
		// Widths count bytes, which equal screen columns only for ASCII text.
		size_t w[5] = {};
		auto widen = [&](const Row &r) {
			const std::string *c[5] = {&r.measure, &r.value, &r.target, &r.ratio, &r.verdict};
			for (int i = 0; i < 5; i++)
				w[i] = std::max(w[i], c[i]->size());
		};
		widen(head);
		for (const Row &r : rows_)
			widen(r);
		auto line = [&](const Row &r) {
			// Text columns are padded on the right and the value and ratio on the left, so that
			// numbers line up at their ends. The verdict comes last and needs no padding.
			std::printf("%-*s  %*s  %-*s  %*s  %s\n", static_cast<int>(w[0]), r.measure.c_str(),
				static_cast<int>(w[1]), r.value.c_str(), static_cast<int>(w[2]),
				r.target.c_str(), static_cast<int>(w[3]), r.ratio.c_str(), r.verdict.c_str());
		};
		line(head);
		// The 8 is the four two-space gaps between the five columns.
		std::printf("%s\n", std::string(w[0] + w[1] + w[2] + w[3] + w[4] + 8, '-').c_str());
		for (const Row &r : rows_)
			line(r);
	}

	bool complete() const { return complete_; }

private:
	// Every path without a usable figure ends here, which is what ties an "n/a" row to the exit
	// status.
	void missing(const std::string &measure, const std::string &target, const std::string &why)
	{
		add({measure, "n/a", target, "", why});
		complete_ = false;
	}

	std::vector<Row> rows_;
	// Goes from true to false and is never set back, so one missing figure anywhere is enough.
	bool complete_ = true;
};

// Makes a formatter that multiplies by `scale` before rounding: with " ms", 2 and 1e-6, the value
// 2,500,000 becomes "2.50 ms". The suffix is captured as a pointer and must outlive the formatter,
// which string literals do.
std::function<std::string(double)> unit(const char *suffix, int digits, double scale = 1.0)
{
	return [=](double v) { return fixed(v * scale, digits) + suffix; };
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		std::fprintf(stderr, "usage: bench-report RESULTS_DIR\n");
		return 2;
	}
	// Lives to the end of main, as the context and every lookup below borrow from it. Figures copy
	// their number and text and do not depend on it.
	Results r;
	if (!load(argv[1], r))
		return 1;

	// The machine line is left out when no file had a context. Within it, an absent number prints
	// as 0 and an absent build type as nothing.
	if (r.context) {
		json_t *c = r.context;
		std::printf("machine: %lld CPUs at %lld MHz, CPU scaling %s; Google Benchmark library: %s "
			    "build (the package's; it does not change the figures below)\n",
			static_cast<long long>(json_integer_value(json_object_get(c, "num_cpus"))),
			static_cast<long long>(json_integer_value(json_object_get(c, "mhz_per_cpu"))),
			json_is_true(json_object_get(c, "cpu_scaling_enabled")) ? "on" : "off",
			text_of(c, "library_build_type").c_str());
	}

	Table t;
	const auto ns = unit(" ns", 0);

	const Figure bare1 = number(r, "BM_Detection/1", "bare_ns");
	const Figure one = number(r, "BM_Detection/1", "handled_ns");
	const Figure bare100k = number(r, "BM_Detection/100000", "bare_ns");
	const Figure many = number(r, "BM_Detection/100000", "handled_ns");
	t.paired_ratio_at_most("detection handled, 1 track", one, bare1,
		number(r, "BM_Detection/1", "paired_ratio"), 1.2, ns, "bare");
	t.paired_ratio_at_most("detection handled, 100,000 tracks", many, bare100k,
		number(r, "BM_Detection/100000", "paired_ratio"), 1.3, ns, "bare");
	// Takes both sizes from one benchmark, which supplies their paired ratio, instead of dividing
	// the two 100,000-track and 1-track figures above. Two leading spaces in a measure mark a
	// detail of the row before it.
	t.paired_ratio_at_most("  flatness: 100,000 vs 1 track",
		number(r, "BM_DetectionFlatness", "many_ns"), number(r, "BM_DetectionFlatness", "one_ns"),
		number(r, "BM_DetectionFlatness", "paired_ratio"), 1.10, ns, "1 track");
	t.ratio_at_most("detection handled, two cameras", number(r, "BM_DetectionCameras", "cameras_ns"),
		number(r, "BM_DetectionCameras", "no_cameras_ns"), 1.10, ns, "no cameras");
	t.info("  registry search, 1 track", nanoseconds(r, "BM_RegistrySearch/1"), ns, "");
	t.info("  registry search, 100,000 tracks", nanoseconds(r, "BM_RegistrySearch/100000"), ns, "");
	t.at_most("bytes per track (100,000 tracks)", number(r, "BM_TrackMemory/100000", "bytes_per_track"),
		200, unit(" B", 1), "<= 200 B");
	t.info("  tracked bytes per track", number(r, "BM_TrackMemory/100000", "tracked_bytes_per_track"),
		unit(" B", 1), "host account, no malloc overhead");
	t.info("  new track + its event", number(r, "BM_TrackMemory/100000", "new_track_ns"), ns, "");

	// Events per second from a run's time. Google Benchmark gives real_time per iteration, so
	// "events" has to be the count of one iteration: 50,000 events in 250 ms is 50,000 / 0.25, or
	// 200,000 per second. When both figures are missing, the reason for the time is the one
	// reported.
	auto rate = [&](const std::string &name) -> Figure {
		const Figure time = nanoseconds(r, name);
		const Figure events = number(r, name, "events");
		if (!time.value || !events.value)
			return time.value ? events : time;
		return {*events.value / (*time.value * 1e-9), ""};
	};
	const auto per_s = [](double v) { return grouped(v) + " /s"; };
	t.at_least("audit writer, 8 classifiers", rate("BM_WriterThroughput/50000/0"), 100000, per_s,
		">= 100,000 /s");
	t.at_least("audit writer, + 2 witnesses, 2 snapshots", rate("BM_WriterThroughput/50000/2"), 100000,
		per_s, ">= 100,000 /s");
	/* A cost per event at most the bare one's is a rate at least the bare one's. */
	t.ratio_at_least("  against bare SQLite, 8 classifiers (cost <= 1.0x)",
		rate("BM_WriterThroughput/50000/0"), rate("BM_BareSqliteInsert/50000/0"), 1.0, per_s, "bare");
	t.ratio_at_least("  against bare SQLite, + 2 witnesses, 2 snapshots (cost <= 1.0x)",
		rate("BM_WriterThroughput/50000/2"), rate("BM_BareSqliteInsert/50000/2"), 1.0, per_s, "bare");
	// The writer's own rate is the baseline, so the spill file has to take events at least as fast
	// as the writer stores them.
	t.ratio_at_least("audit spill file, store held", rate("BM_SpillThroughput/50000"),
		rate("BM_WriterThroughput/50000/0"), 1.0, per_s, "writer");
	t.info("  audit threads' CPU time / burst wall time",
		number(r, "BM_WriterThroughput/50000/0", "writer_cpu_share"), unit("", 2),
		"near 1: CPU-bound, not disk-bound");
	t.ratio_at_most("classifier texts of a detection", number(r, "BM_ClassifierTexts", "ours_ns"),
		number(r, "BM_ClassifierTexts", "vsnprintf_ns"), 1.0, ns, "vsnprintf");
	t.info("push latency p99, writer storing", number(r, "BM_PushLatency/0", "push_p99_ns"), ns, "");
	t.info("push latency max, writer storing", number(r, "BM_PushLatency/0", "push_max_ns"), ns,
		"wall time: preemption included");
	{
		/* Every push of the burst returned while the writer could store none of it. */
		const Figure p999 = number(r, "BM_PushLatency/1", "push_p999_ns");
		const Figure pending = number(r, "BM_PushLatency/1", "pending_while_locked");
		const Figure pushes = number(r, "BM_PushLatency/1", "pushes");
		// A copy, so that the latency can be replaced by a reason without a value.
		Figure never_waits = p999;
		// A pending count that differs from the pushes means the lock did not cover the whole
		// burst, and the latency would then not show what the row claims. The figure is turned
		// into a missing one, which prints the reason and makes the exit status 1.
		if (p999.value && pending.value && pushes.value && *pending.value != *pushes.value)
			never_waits = {std::nullopt, "the store was not held for the whole burst"};
		t.at_most("push latency p99.9, store locked 300+ ms", never_waits, 1e6, ns,
			"<= 1 ms (never waits on disk)");
	}
	t.info("push latency max, store locked", number(r, "BM_PushLatency/1", "push_max_ns"), ns,
		"wall time: preemption included");
	// The limit follows the timeout the benchmark itself reports: with a timeout of 2 s, a stop
	// may take up to 3 s.
	t.ratio_at_most("stop, store locked, 20,000 queued", number(r, "BM_StopWhileLocked", "stop_s"),
		number(r, "BM_StopWhileLocked", "stop_timeout_s"), 1.5, unit(" s", 2), "stop timeout");

	/*
	 * The audit trail end to end: the updates the servers sent against the
	 * events stored, and the host's CPU per event at the load's nominal rate
	 * (the servers answer each target's latest state, so a device that polls
	 * late gets fewer updates than the nominal rate).
	 */
	const struct {
		const char *run, *name;
		// `rate` is the nominal load in events per second, and `cores` the most host CPU allowed
		// at that rate.
		double rate, cores;
	} loads[] = {
		{"BM_SensorLoad/10/100000", "100,000/s, 10 devices", 1e5, 1.0},
		{"BM_SensorLoad/50/100000", "100,000/s, 50 devices", 1e5, 1.0},
		{"BM_SensorLoad/100/100000", "100,000/s, 100 devices", 1e5, 1.0},
		{"BM_SensorLoad/100/200000", "200,000/s, 100 devices", 2e5, 2.0},
	};
	for (const auto &l : loads) {
		const Figure sent = number(r, l.run, "sent");
		// Only "lost" decides this row. The count sent is part of the target text, so its absence
		// shows as "?" and does not make the table incomplete.
		t.none(std::string("audit end to end, ") + l.name + ", lost", number(r, l.run, "lost"),
			"0 of " + (sent.value ? grouped(*sent.value) : std::string("?")) + " sent");
		// Starts as microseconds of CPU per event and becomes cores: 8 us at 100,000 events per
		// second is 8e-6 * 1e5 = 0.8 CPU seconds per second. Without a value it is passed on
		// unchanged, so at_most prints its reason.
		Figure cores = number(r, l.run, "us_per_event");
		if (cores.value)
			cores.value = *cores.value * 1e-6 * l.rate;
		t.at_most("  host CPU at the nominal rate", cores, l.cores, unit(" cores", 2),
			"<= " + fixed(l.cores, 1) + " cores");
		t.info("  events stored per second, measured", number(r, l.run, "events_per_s"), per_s, "");
		// Two figures share this row: the host's total is the value, and the writer's part goes
		// into the note through a lambda called on the spot. A missing writer part prints "?" and
		// is not counted as missing.
		t.info(
			"  host CPU measured / of it the writer", number(r, l.run, "cores"),
			unit(" cores", 2), "writer " + [&] {
				const Figure w = number(r, l.run, "writer_cores");
				return w.value ? fixed(*w.value, 2) : std::string("?");
			}());
	}

	t.at_most("idle device CPU", number(r, "BM_IdleDeviceCpu/1", "cpu_s_per_min"), 0.15,
		unit(" s/min", 3), "<= 0.15 s/min");
	t.info("  polling loop thread", number(r, "BM_IdleDeviceCpu/1", "loop_thread_s_per_min"),
		unit(" s/min", 3), "one wait of 0.8 s per pass");
	t.info("  gRPC client threads", number(r, "BM_IdleDeviceCpu/1", "other_threads_s_per_min"),
		unit(" s/min", 3), "");
	t.info("  loop CPU per pass", number(r, "BM_IdleDeviceCpu/1", "us_per_pass"), unit(" us", 1), "");
	t.info("  polls per minute", number(r, "BM_IdleDeviceCpu/1", "polls_per_min"), unit("", 1), "");
	// The bound covers the ten together, 0.06 s/min each, well under the 0.15 allowed to a single
	// device, so cost that grows in full with each device would not fit.
	t.at_most("ten idle devices in one host, CPU in all",
		number(r, "BM_IdleDeviceCpu/10", "cpu_s_per_min"), 0.6, unit(" s/min", 3), "<= 0.6 s/min");
	t.info("  polling loop threads", number(r, "BM_IdleDeviceCpu/10", "loop_thread_s_per_min"),
		unit(" s/min", 3), "");
	t.info("  gRPC client threads", number(r, "BM_IdleDeviceCpu/10", "other_threads_s_per_min"),
		unit(" s/min", 3), "");
	t.ratio_at_most("poll round trip", number(r, "BM_RoundTrip", "host_us"),
		number(r, "BM_RoundTrip", "bare_us"), 1.10, unit(" us", 1), "bare grpc++");
	t.info("  bare grpc++ on the caller's own queue", number(r, "BM_RoundTrip", "bare_queue_us"),
		unit(" us", 1), "no hand-off between threads");

	const auto ms = unit(" ms", 1);
	/* Throughput at least 0.97x the bare loop's is a time at most 1/0.97 of it. */
	t.ratio_at_most("H.264 1080p 30 s at FULL, host decoder (>= 0.97x throughput)",
		number(r, "BM_H264Full", "host_ms"), number(r, "BM_H264Full", "raw_ms"), 1.0 / 0.97, ms,
		"bare send/receive");
	t.ratio_at_most("HEVC 1080p 8 s at FULL, host decoder's slice threads, wall time",
		number(r, "BM_HevcSliceThreads", "host_ms"),
		number(r, "BM_HevcSliceThreads", "one_thread_ms"), 1.05, ms, "one thread");
	// CPU time, not wall time: if FULL takes 10,000 ms, KEY_1FPS may take 600 ms.
	t.ratio_at_most("H.264 1080p 30 s CPU time, KEY_1FPS", number(r, "BM_H264KeyRate", "key_cpu_ms"),
		number(r, "BM_H264KeyRate", "full_cpu_ms"), 0.06, ms, "FULL");

	// Compares CPU times, with the throughput limit turned into a cost limit as above. The bound
	// prints as "1.03x" but the test uses 1/0.97, about 1.0309, so 1,030 ms against 1,000 ms
	// passes.
	t.ratio_at_most("H.264 1080p 30 s at FULL, camera pipeline with pelcane (>= 0.97x throughput)",
		number(r, "BM_PelcanePipeline", "pipeline_cpu_ms"),
		number(r, "BM_PelcanePipeline", "raw_cpu_ms"), 1.0 / 0.97, ms, "bare send/receive, CPU");
	t.info("  of it the pushing thread (the source's part)",
		number(r, "BM_PelcanePipeline", "pusher_cpu_ms"), ms, "the rest is the attachment's worker");
	// The figure is already a difference, so the ratio column is its share of the 30 ns allowance
	// and not the slowdown of a decode: 24 ns added prints 0.80. A difference below zero passes as
	// well.
	t.at_most("pelcane process() over a direct decode", number(r, "BM_PelcaneProcess", "added_ns"), 30,
		unit(" ns", 1), "<= 30 ns more");
	t.info("  direct decode, instant decoder", number(r, "BM_PelcaneProcess", "direct_ns"),
		unit(" ns", 1), "");
	t.info("  process(), same decoder", number(r, "BM_PelcaneProcess", "process_ns"), unit(" ns", 1), "");

	// The figures are in nanoseconds and the 1e-6 scale affects the display alone; the ratio is
	// taken from the raw values.
	t.ratio_at_most("snapshot JPEG, 1080p full range", number(r, "BM_SnapshotJpeg", "ours_ns"),
		number(r, "BM_SnapshotJpeg", "turbojpeg_ns"), 1.05, unit(" ms", 2, 1e-6), "TurboJPEG alone");
	t.ratio_at_most("snapshot JPEG, 1080p limited range, expansion included",
		number(r, "BM_SnapshotJpeg", "limited_ns"),
		number(r, "BM_SnapshotJpeg", "turbojpeg_limited_ns"), 1.10, unit(" ms", 2, 1e-6),
		"TurboJPEG alone");
	t.ratio_at_most("snapshot in place, FULL 1080p limited-range camera, one per event",
		number(r, "BM_SnapshotInPlace", "worker_ns"), number(r, "BM_SnapshotInPlace", "turbojpeg_ns"),
		1.30, unit(" ms", 2, 1e-6), "TurboJPEG alone");
	t.info("  range expansion alone, 1080p planes, the variant chosen here",
		number(r, "BM_RangeExpansion", "chosen_ns"), unit(" ms", 3, 1e-6),
		"the portable loop and memcpy below");
	t.info("  the portable loop", number(r, "BM_RangeExpansion", "portable_ns"), unit(" ms", 3, 1e-6),
		"");
	t.info("  memcpy of the same rows", number(r, "BM_RangeExpansion", "memcpy_ns"), unit(" ms", 3, 1e-6),
		"");
	t.ratio_at_most("push with a snapshot request", number(r, "BM_SnapshotPush", "with_ns"),
		number(r, "BM_SnapshotPush", "without_ns"), 1.10, unit(" ns", 1), "without");

	// Having both on may cost at most 5% of the rate: 20,000 events per second with both off
	// requires 19,000 with them on.
	t.ratio_at_least("sensor path events stored, HTTP (live client) and MQTT (mosquitto) on",
		number(r, "BM_SensorPathDoors/20000", "on_events_per_s"),
		number(r, "BM_SensorPathDoors/20000", "off_events_per_s"), 0.95, per_s, "both off");
	t.info("  events the broker acknowledged per pass",
		number(r, "BM_SensorPathDoors/20000", "published_per_pass"), unit("", 0), "its 20,000 and the off pass's before it");
	t.info("  bytes the live client read per pass",
		number(r, "BM_SensorPathDoors/20000", "live_bytes_per_pass"), unit(" B", 0), "");

	t.print();
	return t.complete() ? 0 : 1;
}
