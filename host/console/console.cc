/*
 * The console's lines: words split from a typed line, the run of the command
 * they name, the closest commands when none does, and completion.
 *
 * Runs on the thread of whichever console the line came from (the terminal's,
 * a socket connection's, or main for -x); it keeps no state of its own.
 */
#include "host/console/console.h"

#include <algorithm>
#include <set>

#include "tarq/cli.h"

namespace tarq::console {

namespace {

/* Edit distance between two words. */
size_t distance(const std::string &a, const std::string &b)
{
	std::vector<size_t> row(b.size() + 1);
	for (size_t j = 0; j <= b.size(); ++j) {
		row[j] = j;
	}
	for (size_t i = 1; i <= a.size(); ++i) {
		size_t diagonal = row[0];
		row[0] = i;
		for (size_t j = 1; j <= b.size(); ++j) {
			const size_t above = row[j];
			row[j] = std::min(
				{row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
			diagonal = above;
		}
	}
	return row[b.size()];
}

std::string join(const std::vector<std::string> &words)
{
	std::string all;
	for (const auto &w : words) {
		all += (all.empty() ? "" : " ") + w;
	}
	return all;
}

} // namespace

bool split(std::string_view line, std::vector<std::string> *words, std::string *error)
{
	words->clear();
	std::string word;
	bool in_word = false;
	bool quoted = false;
	for (char c : line) {
		if (quoted) {
			if (c == '\'') {
				quoted = false;
			} else {
				word += c;
			}
		} else if (c == '\'') {
			quoted = in_word = true;
		} else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
			if (in_word) {
				words->push_back(std::move(word));
			}
			word.clear();
			in_word = false;
		} else {
			word += c;
			in_word = true;
		}
	}
	if (quoted) {
		*error = "a quote (') is not closed";
		words->clear();
		return false;
	}
	if (in_word) {
		words->push_back(std::move(word));
	}
	return true;
}

std::vector<std::string> closest(const std::vector<std::string> &words, size_t max)
{
	/*
	 * A command's distance: the edit distances of its words from the words
	 * typed in their places. Words typed beyond a command's may be its
	 * arguments, and a command longer than the words typed may be what they
	 * begin, so neither counts.
	 */
	std::vector<std::pair<size_t, std::string>> ranked;
	for (const auto &listed : cli::listing()) {
		size_t d = 0;
		for (size_t i = 0; i < listed.words.size() && i < words.size(); ++i) {
			d += distance(listed.words[i], words[i]);
		}
		ranked.emplace_back(d, join(listed.words));
	}
	std::stable_sort(ranked.begin(), ranked.end(),
		[](const auto &a, const auto &b) { return a.first < b.first; });
	/* Only those nearly as close as the closest: the rest would be noise. */
	constexpr size_t slack = 2;
	std::vector<std::string> names;
	for (size_t i = 0; i < ranked.size() && i < max && ranked[i].first <= ranked[0].first + slack; ++i) {
		names.push_back(ranked[i].second);
	}
	return names;
}

cli::Outcome run_line(int fd, int err_fd, std::string_view line)
{
	std::vector<std::string> words;
	std::string error;
	if (!split(line, &words, &error)) {
		tarq_cli(err_fd, "Cannot read the command: %s\n", error.c_str());
		return cli::Outcome::not_found;
	}
	if (words.empty()) {
		return cli::Outcome::done;
	}
	const cli::Outcome outcome = cli::run(fd, words);
	if (outcome == cli::Outcome::not_found) {
		tarq_cli(err_fd, "No such command '%s' (type 'help' for the list)\n", join(words).c_str());
		const auto near = closest(words);
		if (!near.empty()) {
			tarq_cli(err_fd, "Closest commands:\n");
			for (const auto &name : near) {
				tarq_cli(err_fd, "  %s\n", name.c_str());
			}
		}
	}
	return outcome;
}

int exit_status(cli::Outcome outcome)
{
	switch (outcome) {
	case cli::Outcome::done:
		return 0;
	case cli::Outcome::usage:
		return 2;
	case cli::Outcome::not_found:
	case cli::Outcome::failure:
		break;
	}
	return 1;
}

std::vector<std::string> complete(std::string_view line)
{
	std::vector<std::string> words;
	std::string error;
	if (!split(line, &words, &error)) {
		return {};
	}
	/* The word being typed; empty after a blank. */
	std::string partial;
	if (!line.empty() && line.back() != ' ' && line.back() != '\t' && !words.empty()) {
		partial = words.back();
		words.pop_back();
	}

	std::set<std::string> found;
	bool named = false; /* some command's words are all typed */
	for (const auto &listed : cli::listing()) {
		const auto &cw = listed.words;
		const size_t n = std::min(cw.size(), words.size());
		if (!std::equal(cw.begin(), cw.begin() + n, words.begin())) {
			continue;
		}
		if (cw.size() > words.size()) {
			if (cw[words.size()].rfind(partial, 0) == 0) {
				found.insert(cw[words.size()]);
			}
		} else {
			named = true;
		}
	}
	if (found.empty() && named) {
		for (auto &text : cli::generate(words, std::string(line), partial)) {
			if (text.rfind(partial, 0) == 0) {
				found.insert(std::move(text));
			}
		}
	}
	return {found.begin(), found.end()};
}

} // namespace tarq::console
