/*
 * The kinds of a configuration value (host/core/config_kinds.h): each kind's
 * reader, and the one place that words what a kind takes.
 */
#include "host/core/config_kinds.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace tarq::config {
namespace {

// False for an empty text, a sign or a blank, so a text that passes holds at least one digit; with
// the callers' length limits, std::stoll and std::stoi cannot throw on it.
bool all_digits(const std::string &text)
{
	return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

/* A whole number, optionally signed; false when it has anything else or does not fit. */
bool parse_whole(const char *text, long long *out)
{
	// strtoll reports overflow through errno but does not clear it, so a leftover error would
	// refuse a good number.
	errno = 0;
	char *end = nullptr;
	const long long value = strtoll(text, &end, 10);
	// An empty text leaves end at text, and "5x" leaves it before the x. strtoll skips leading
	// blanks by itself, so " 5" needs its own test.
	if (errno != 0 || end == text || *end != '\0' || isspace(static_cast<unsigned char>(*text))) {
		return false;
	}
	*out = value;
	return true;
}

/*
 * digits[.ddd] in thousandths; false with more than three decimals, as they
 * would be dropped silently, or beyond LLONG_MAX / 1000.
 */
bool parse_thousandths(const std::string &text, long long *out)
{
	const size_t dot = text.find('.');
	const std::string whole = text.substr(0, dot);
	const std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
	// A dot needs digits on both sides: "2." and ".5" are refused. Fifteen whole digits times 1000
	// stay below 10^18, which a long long holds.
	if (!all_digits(whole) || (dot != std::string::npos && !all_digits(fraction)) ||
		fraction.size() > 3 || whole.size() > 15) {
		return false;
	}
	long long value = std::stoll(whole) * 1000;
	// The first decimal is worth 100 thousandths, the next 10, then 1: "2.05" gives 2000 + 0 * 100
	// + 5 * 10 = 2050.
	long long scale = 100;
	for (const char c : fraction) {
		value += (c - '0') * scale;
		scale /= 10;
	}
	*out = value;
	return true;
}

/* digits[K|M|G|T] in bytes. */
bool parse_size(const std::string &text, long long *out)
{
	static const struct {
		char suffix;
		int shift;
	} units[] = {{'K', 10}, {'M', 20}, {'G', 30}, {'T', 40}};
	std::string digits = text;
	int shift = 0;
	for (const auto &unit : units) {
		// back() on an empty string is undefined, hence the first test. A lone "K" leaves no
		// digits and is refused below.
		if (!text.empty() && toupper(static_cast<unsigned char>(text.back())) == unit.suffix) {
			digits = text.substr(0, text.size() - 1);
			shift = unit.shift;
		}
	}
	if (!all_digits(digits) || digits.size() > 18) {
		return false;
	}
	const long long value = std::stoll(digits);
	// Compared before shifting, as a shift past the top would lose bits: with T the limit is
	// LLONG_MAX >> 40 = 8388607, so "8388608T" is refused.
	if (value > (LLONG_MAX >> shift)) {
		return false;
	}
	*out = value << shift;
	return true;
}

/* A size as the file would write it: 64K rather than 65536. */
std::string size_text(long long bytes)
{
	static const char suffixes[] = "TGMK";
	// Tries the largest unit first and takes one that divides exactly, so nothing is rounded:
	// 1610612736 gives "1536M", while 1536 stays "1536". Zero divides by every unit and is kept
	// out, or it would read "0T".
	for (int i = 0; i < 4; ++i) {
		const int shift = 40 - 10 * i;
		if (bytes != 0 && bytes % (1LL << shift) == 0) {
			return std::to_string(bytes >> shift) + suffixes[i];
		}
	}
	return std::to_string(bytes);
}

// The reverse of parse_thousandths, for values of zero or more.
std::string thousandths_text(long long value)
{
	std::string text = std::to_string(value / 1000);
	long long fraction = value % 1000;
	if (fraction != 0) {
		// Adding 1000 keeps the leading zeros: for 2050 the fraction 50 becomes "1050", then
		// "050", and without its trailing zero "05", giving "2.05".
		std::string digits = std::to_string(1000 + fraction).substr(1);
		digits.erase(digits.find_last_not_of('0') + 1);
		text += "." + digits;
	}
	return text;
}

/* a, b or c */
std::string either(const char *words, const char *last_joiner)
{
	std::vector<std::string> list = split_names(words != nullptr ? words : "");
	std::string text;
	for (size_t i = 0; i < list.size(); ++i) {
		if (i > 0) {
			text += i + 1 == list.size() ? last_joiner : ", ";
		}
		text += list[i];
	}
	return text;
}

// Compares exactly, case included, so a scheme in capitals does not match a row's lower-case one.
// Null words match nothing.
bool is_word(const char *words, const std::string &text)
{
	for (const std::string &word : split_names(words != nullptr ? words : "")) {
		if (word == text) {
			return true;
		}
	}
	return false;
}

bool host_name_char(char c)
{
	return isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

/* host[:port] or [v6][:port]; port is -1 when absent. */
bool parse_authority(const std::string &text, std::string *host, int *port)
{
	// rest receives what follows the host, its colon included. *host may already be written when
	// this returns false, so callers must not use it then.
	std::string rest;
	if (!text.empty() && text[0] == '[') {
		const size_t close = text.find(']');
		if (close == std::string::npos || close == 1) {
			return false;
		}
		*host = text.substr(1, close - 1);
		if (host->find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos ||
			host->find(':') == std::string::npos) {
			return false;
		}
		rest = text.substr(close + 1);
	} else {
		// Splits at the first colon, which is why IPv6 needs brackets: "fe80::1" leaves "::1" as
		// the rest, and that is no port.
		const size_t colon = text.find(':');
		*host = text.substr(0, colon);
		rest = colon == std::string::npos ? "" : text.substr(colon);
		for (const char c : *host) {
			if (!host_name_char(c)) {
				return false;
			}
		}
		if (host->empty()) {
			return false;
		}
	}
	*port = -1;
	if (rest.empty()) {
		return true;
	}
	// The colon and five digits at most, so stoi cannot overflow before the 65535 test. Text
	// directly after a bracket, as in "[::1]80", fails on the missing colon.
	if (rest[0] != ':' || !all_digits(rest.substr(1)) || rest.size() > 6) {
		return false;
	}
	*port = std::stoi(rest.substr(1));
	return *port <= 65535;
}

} // namespace

bool parse_value(const Key &key, const char *text, Value *out)
{
	const std::string value = text != nullptr ? text : "";
	// Stored before the form is checked, so *out is partly filled even when the result is false.
	out->text = value;
	switch (key.kind) {
	case Kind::text:
	case Kind::path:
		return true;
	case Kind::names:
		out->names = split_names(value.c_str());
		return true;
	case Kind::yes_no:
		return parse_bool(value.c_str(), &out->flag);
	case Kind::choice:
		return is_word(key.words, value);
	case Kind::integer:
	case Kind::seconds: {
		long long number = 0;
		if (!parse_whole(value.c_str(), &number) || number < key.min || number > key.max) {
			return false;
		}
		out->number = number;
		return true;
	}
	case Kind::decimal_seconds: {
		long long ms = 0;
		if (!parse_thousandths(value, &ms) || ms < key.min || ms > key.max) {
			return false;
		}
		out->number = ms;
		return true;
	}
	case Kind::bytes:
	case Kind::bytes_or_percent: {
		long long number = 0;
		// The row's bounds do not apply to a percentage; it has its own limit, in thousandths:
		// "2.5%" reads as 2500 and is stored as 2.5, and anything over 100000 is refused.
		if (key.kind == Kind::bytes_or_percent && !value.empty() && value.back() == '%') {
			if (!parse_thousandths(value.substr(0, value.size() - 1), &number) ||
				number > 100000) {
				return false;
			}
			out->percent = static_cast<double>(number) / 1000.0;
			out->number = 0;
			return true;
		}
		if (!parse_size(value, &number) || number < key.min || number > key.max) {
			return false;
		}
		// A negative percent tells a reader that number holds the size.
		out->percent = -1;
		out->number = number;
		return true;
	}
	case Kind::host_port: {
		HostPort endpoint;
		if (!parse_host_port(value, &endpoint)) {
			return false;
		}
		out->host = endpoint.host;
		out->number = endpoint.port;
		return true;
	}
	case Kind::url: {
		const size_t colon = value.find("://");
		if (colon == std::string::npos || !is_word(key.words, value.substr(0, colon))) {
			return false;
		}
		const std::string after = value.substr(colon + 3);
		const std::string authority = after.substr(0, after.find_first_of("/?#"));
		int port = -1;
		// Port 0 is refused because a number of 0 means below that the URL names no port.
		if (authority.find('@') != std::string::npos ||
			!parse_authority(authority, &out->host, &port) || port == 0) {
			return false;
		}
		out->number = port < 0 ? 0 : port;
		return true;
	}
	case Kind::topic:
		return !value.empty() && value.find_first_of("+# \t") == std::string::npos;
	}
	return false;
}

std::string expected(const Key &key)
{
	const std::string range = " from " + std::to_string(key.min) + " to " + std::to_string(key.max);
	switch (key.kind) {
	case Kind::text:
	case Kind::path:
	case Kind::names:
		return "a text";
	case Kind::yes_no:
		return "yes or no";
	case Kind::choice:
		return either(key.words, " or ");
	case Kind::integer:
		// The row's words are the unit here: "MiB" with bounds 1 and 1024 reads "a number of MiB
		// from 1 to 1024".
		return (key.words != nullptr ? std::string("a number of ") + key.words : "an integer") +
			range;
	case Kind::seconds:
		return "a number of seconds" + range;
	case Kind::decimal_seconds:
		return "a number of seconds from " + thousandths_text(key.min) + " to " +
			thousandths_text(key.max);
	case Kind::bytes:
		return "a size from " + size_text(key.min) + " to " + size_text(key.max) +
			" (a number of bytes, or of K, M, G or T)";
	case Kind::bytes_or_percent:
		return "a size from " + size_text(key.min) + " to " + size_text(key.max) +
			" (a number of bytes, or of K, M, G or T) or a percentage from 0% to 100%";
	case Kind::host_port:
		return "host:port (a name or an address, IPv6 in brackets, and a port from 0 to 65535)";
	case Kind::url:
		return "a URL " + either(key.words, " or ") + "://host[:port] without a user or password";
	case Kind::topic:
		return "a topic without '+', '#' or blanks";
	}
	return "valid";
}

std::string refused(const std::string &label, const Key &key, const std::string &text)
{
	return label + " " + shown(text) + " is not " + expected(key);
}

std::string shown(const std::string &text)
{
	// A line break would split the message, so such a text is described by its length, as a long
	// one is.
	if (text.size() <= 32 && text.find_first_of("\r\n") == std::string::npos) {
		return "'" + text + "'";
	}
	return "(" + std::to_string(text.size()) + " characters, not shown)";
}

const Key *find_key(std::span<const Key> table, const std::string &section, const std::string &name)
{
	// A "*" row is remembered while the search goes on, so an exact name wins wherever it stands
	// in the table. The result points into the table, which Values::set relies on.
	const Key *any = nullptr;
	for (const Key &key : table) {
		if (section == key.section) {
			if (name == key.name) {
				return &key;
			}
			if (strcmp(key.name, "*") == 0) {
				any = &key;
			}
		}
	}
	return any;
}

Values::Values(std::span<const Key> table) : table_(table), values_(table.size())
{
	for (size_t i = 0; i < table_.size(); ++i) {
		/* A default out of its own form is a fault of the table, which a test reads row by row. */
		parse_value(table_[i], table_[i].fallback != nullptr ? table_[i].fallback : "", &values_[i]);
	}
}

bool Values::set(const Key &key, const std::string &label, const char *text, int line, std::string *why)
{
	// The row's index is its distance from the table's start, so key must be an element of this
	// very table, as find_key returns it, and not a copy.
	Value &value = values_.at(static_cast<size_t>(&key - table_.data()));
	const bool empty = text == nullptr || *text == '\0';
	// An empty number, size or yes/no that has a default is not caught here and is refused by
	// parse_value further down.
	if (empty && (key.kind == Kind::text || key.kind == Kind::path || key.fallback == nullptr)) {
		/* An empty value is the default: "log_file =" logs to stderr, "listen =" is off. */
		value = Value();
		parse_value(key, key.fallback != nullptr ? key.fallback : "", &value);
		value.given = true;
		value.line = line;
		return true;
	}
	// "a, b" followed by "c" gives the names a, b, c and the text "a, b c"; the line stays that of
	// the first.
	if (key.kind == Kind::names && value.given) {
		/* A continuation line lists more names. */
		for (auto &name : split_names(text != nullptr ? text : "")) {
			value.names.push_back(std::move(name));
		}
		value.text += std::string(" ") + (text != nullptr ? text : "");
		return true;
	}
	// Parsed into a local, so a refused text leaves the row's earlier value whole.
	Value parsed;
	if (!parse_value(key, text, &parsed)) {
		if (why != nullptr) {
			*why = refused(label, key, text != nullptr ? text : "");
		}
		return false;
	}
	parsed.given = true;
	parsed.line = line;
	value = std::move(parsed);
	return true;
}

// Names are compared literally, so a "*" row is found by the name "*" alone. The reference is to
// the row itself and shows a later set or put.
const Value &Values::get(const char *section, const char *name) const
{
	static const Value none;
	for (size_t i = 0; i < table_.size(); ++i) {
		if (strcmp(table_[i].section, section) == 0 && strcmp(table_[i].name, name) == 0) {
			return values_[i];
		}
	}
	return none;
}

void Values::put(const char *section, const char *name, const std::string &text)
{
	for (size_t i = 0; i < table_.size(); ++i) {
		if (strcmp(table_[i].section, section) == 0 && strcmp(table_[i].name, name) == 0) {
			Value value;
			parse_value(table_[i], text.c_str(), &value);
			value.given = true;
			values_[i] = std::move(value);
		}
	}
}

// text must not be null, as strcasecmp reads it; *out is left alone when no word matches.
bool parse_bool(const char *text, bool *out)
{
	static const struct {
		const char *text;
		bool value;
	} words[] = {{"yes", true}, {"true", true}, {"on", true}, {"1", true}, {"no", false},
		{"false", false}, {"off", false}, {"0", false}};
	for (const auto &word : words) {
		if (strcasecmp(text, word.text) == 0) {
			*out = word.value;
			return true;
		}
	}
	return false;
}

std::vector<std::string> split_names(const char *text)
{
	std::vector<std::string> names;
	std::string name;
	for (const char *p = text;; ++p) {
		// The terminator counts as a separator, so the last name is stored before the return.
		// Empty names are dropped: "a,, b" gives a and b.
		if (*p == '\0' || *p == ',' || *p == ' ' || *p == '\t') {
			if (!name.empty()) {
				names.push_back(name);
				name.clear();
			}
			if (*p == '\0') {
				return names;
			}
		} else {
			name += *p;
		}
	}
}

bool parse_host_port(const std::string &text, HostPort *out)
{
	std::string host;
	int port = -1;
	// A port is required, though it may be 0: "localhost" is refused and "localhost:0" taken. *out
	// is written on success only.
	if (!parse_authority(text, &host, &port) || port < 0) {
		return false;
	}
	out->host = host;
	out->port = port;
	return true;
}

} // namespace tarq::config
