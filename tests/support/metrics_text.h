/*
 * Reading Prometheus' text format in tests: the value of one series.
 */
#ifndef TARQ_TESTS_SUPPORT_METRICS_TEXT_H
#define TARQ_TESTS_SUPPORT_METRICS_TEXT_H

#include <string>

namespace tarq::test {

/* The value of the sample line that starts with series (name and labels), or -1 without one. */
inline double sample(const std::string &text, const std::string &series)
{
	const std::string lead = series + " ";
	for (size_t at = 0; at < text.size();) {
		size_t end = text.find('\n', at);
		if (end == std::string::npos) {
			end = text.size();
		}
		if (text.compare(at, lead.size(), lead) == 0) {
			return std::stod(text.substr(at + lead.size(), end - at - lead.size()));
		}
		at = end + 1;
	}
	return -1;
}

} // namespace tarq::test

#endif /* TARQ_TESTS_SUPPORT_METRICS_TEXT_H */
