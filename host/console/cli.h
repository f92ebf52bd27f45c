/*
 * Console entries, the host side: the registry of tarq_cli_entry that
 * modules fill with __tarq_cli_register_multiple, and the lookup and run of
 * the entry that typed words name, for the console.
 *
 * At registration each handler is called with CLI_INIT; the host then splits
 * the entry's command into its words (cmda, at most TARQ_MAX_CMD_LEN - 1, the
 * array ending with NULL) and keeps a tracked copy of the whole command in
 * _full_cmd (cmdlen its length). Unregistration clears both.
 *
 * Every function is safe on any thread. A handler run by run() or
 * generate() holds its entry in use: unregistering it waits until the
 * handler has returned.
 */
#ifndef TARQ_HOST_CLI_H
#define TARQ_HOST_CLI_H

#include <string>
#include <vector>

#include "tarq/cli.h"

namespace tarq::cli {

/*
 * The registered entry whose command words begin words (the longest such
 * command), or nullptr. Lent: valid until the entry is unregistered.
 */
tarq_cli_entry *find(const std::vector<std::string> &words);

enum class Outcome {
	not_found, /* no entry's command begins the words */
	done,      /* the handler returned NULL or CLI_SUCCESS */
	usage,     /* the handler returned CLI_SHOWUSAGE; the usage was printed to fd */
	failure,   /* the handler returned CLI_FAILURE or any other text */
};

/* Runs the entry that words name with CLI_HANDLER, printing to fd. */
Outcome run(int fd, const std::vector<std::string> &words);

/* The commands of the registered entries, in registration order. */
std::vector<std::string> commands();

struct Listing {
	std::vector<std::string> words;
	std::string summary;
	std::string usage;
};

/* Each registered entry's command words, summary and usage, in registration order. */
std::vector<Listing> listing();

/*
 * The completions that the entry named by words offers for word, the word
 * being typed after them: its handler is called with CLI_GENERATE and n = 0,
 * 1, ... until it returns NULL (at most 256 times); each text it returns is
 * a tracked copy, taken and freed here. line is the line typed so far.
 */
std::vector<std::string> generate(const std::vector<std::string> &words, const std::string &line,
	const std::string &word);

} // namespace tarq::cli

#endif /* TARQ_HOST_CLI_H */
