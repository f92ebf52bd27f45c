/*
 * The kinds of a configuration value, and the rows that tables of keys are
 * made of: the host's own keys (config.cc) and a camera's
 * (host/camera/camera_config.cc) are each one table of Key rows, read by
 * the same rules, so that every key of a kind takes the same forms and
 * every mistake of a kind gets the same message.
 *
 * An empty value means the key's default for a text or a path, and for a
 * key that has no default (it is off then); for other keys it is refused.
 * The forms, by kind:
 *   text, path        any text
 *   names             names separated by commas or blanks, empty ones left out
 *   yes_no            yes, true, on, 1 or no, false, off, 0, in any case
 *   choice            one of the row's words, exactly
 *   integer           a whole number within the row's bounds
 *   seconds           a whole number of seconds within the bounds
 *   decimal_seconds   seconds with an optional fraction (2, 0.5), within the bounds (in ms)
 *   bytes             a whole number, optionally followed by K, M, G or T (1024-based, either case)
 *   bytes_or_percent  a size as above, or a percentage (5%, 2.5%) from 0 to 100
 *   host_port         host:port, the host a name, an IPv4 address or an IPv6 one in
 *                     brackets, the port 0 to 65535 (0: any free port)
 *   url               <scheme>://host[:port][/path], the scheme one of the row's words;
 *                     no user or password in it (they have keys of their own)
 *   topic             an MQTT topic level or levels: not empty, no '+', '#' or blank
 *
 * Messages quote a value only when it is short (32 characters at most) and on
 * one line, since a value may be part of a key or certificate (shown()).
 *
 * Pure functions: safe on any thread.
 */
#ifndef TARQ_HOST_CONFIG_KINDS_H
#define TARQ_HOST_CONFIG_KINDS_H

#include <span>
#include <string>
#include <vector>

namespace tarq::config {

enum class Kind {
	text,
	path,
	names,
	yes_no,
	choice,
	integer,
	seconds,
	decimal_seconds,
	bytes,
	bytes_or_percent,
	host_port,
	url,
	topic,
};

/* One key of a table. */
struct Key {
	const char *section; /* "general"; "" in a device's table */
	const char *name;    /* "*": any name (a section of names chosen by the site) */
	Kind kind;
	const char *fallback; /* the default, written as the file would; nullptr: none */
	long long min = 0;    /* integer, seconds, bytes: the bounds; decimal_seconds: in ms */
	long long max = 0;
	const char *words = nullptr; /* choice: the words; url: the schemes; integer: its unit ("MiB") */
};

/* A key's value as read. */
struct Value {
	std::string text;               /* as written (or the default) */
	bool given = false;             /* by the file, rather than the default */
	int line = 0;                   /* the line that gave it; 0 for the default */
	bool flag = false;              /* yes_no */
	long long number = 0;           /* integer, seconds, bytes; decimal_seconds in ms; port */
	double percent = -1;            /* bytes_or_percent given as a percentage; -1 otherwise */
	std::string host;               /* host_port, url */
	std::vector<std::string> names; /* names */
};

/* Reads text as key's kind into *out (text too); false when it is not in the kind's form or bounds. */
bool parse_value(const Key &key, const char *text, Value *out);

/* What key takes, as a message says it: "a number of seconds from 1 to 3600". */
std::string expected(const Key &key);

/* The message for a refused value: "<label> '<text>' is not <expected>". */
std::string refused(const std::string &label, const Key &key, const std::string &text);

/* A key or value as an error shows it: quoted only when short and on one line, since it may hold a secret. */
std::string shown(const std::string &text);

/* The row of table for section and name (a "*" row takes any name); nullptr when there is none. */
const Key *find_key(std::span<const Key> table, const std::string &section, const std::string &name);

/* Each key of a table at its default value, and the file's values over them. */
class Values {
public:
	explicit Values(std::span<const Key> table);

	/* Sets the key's row from text given on line; false, with *why a message, when refused. */
	bool set(const Key &key, const std::string &label, const char *text, int line, std::string *why);

	/* The value of a key of the table; a key the table lacks is a fault of the caller (an empty value). */
	const Value &get(const char *section, const char *name) const;
	/* Sets a key of the table from the host's own code (a command-line option, a test), unchecked. */
	void put(const char *section, const char *name, const std::string &text);

	std::span<const Key> table() const { return table_; }

private:
	std::span<const Key> table_;
	std::vector<Value> values_; /* one per row, in the table's order */
};

/* A yes/no value: yes, true, on, 1 or no, false, off, 0, in any case; false for anything else. */
bool parse_bool(const char *text, bool *out);

/* The names in a list separated by commas or blanks, empty names left out. */
std::vector<std::string> split_names(const char *text);

/* host:port as the host_port kind reads it. */
struct HostPort {
	std::string host; /* without brackets */
	int port = 0;
};
bool parse_host_port(const std::string &text, HostPort *out);

} // namespace tarq::config

#endif /* TARQ_HOST_CONFIG_KINDS_H */
