/*
 * Faults of onyx-sim: the ready-made kinds and the --fault option of
 * the program. Pure functions, safe on any thread.
 */
#include <charconv>
#include <string>

#include "onyx_sim.h"

namespace onyx_sim {
namespace {

// Accepts the text only if from_chars consumes all of it: "12x" stops at the x and is refused, as
// is a number too large for Int. The output can already hold 12 by then, so callers must use it
// only after true.
template <typename Int> bool to_int(std::string_view s, Int *out)
{
	if (s.empty())
		return false;
	auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
	return ec == std::errc() && end == s.data() + s.size();
}

// Turns each pair of digits into one byte, so "0aff" gives 0x0a and 0xff. Empty text succeeds with
// no bytes; on failure the output may hold the bytes decoded so far.
bool from_hex(std::string_view hex, std::string *out)
{
	if (hex.size() % 2)
		return false;
	out->clear();
	for (size_t i = 0; i < hex.size(); i += 2) {
		unsigned v;
		auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
		// Both digits must be consumed; otherwise a pair such as "1g" would pass as 1.
		if (ec != std::errc() || end != hex.data() + i + 2)
			return false;
		out->push_back(static_cast<char>(v));
	}
	return true;
}

// Always returns false, so a caller can set the error and give up in one return statement. A null
// error drops the text.
bool fail(std::string *error, std::string_view rule_text, const std::string &why)
{
	if (error)
		*error = "--fault " + std::string(rule_text) + ": " + why;
	return false;
}

} // namespace

// Like the factories below, sets the kind and only the fields that go with it; the others keep the
// defaults of Fault.
Fault Fault::error(int code, std::string message)
{
	Fault f;
	f.kind = Kind::status;
	f.code = code;
	f.message = std::move(message);
	return f;
}

Fault Fault::delayed(std::chrono::milliseconds delay)
{
	Fault f;
	f.kind = Kind::delay;
	f.delay = delay;
	return f;
}

Fault Fault::silence()
{
	Fault f;
	f.kind = Kind::no_answer;
	return f;
}

Fault Fault::raw_bytes(std::string bytes)
{
	Fault f;
	f.kind = Kind::raw;
	f.bytes = std::move(bytes);
	return f;
}

Fault Fault::malformed_message()
{
	Fault f;
	f.kind = Kind::malformed;
	return f;
}

Fault Fault::truncated_message()
{
	Fault f;
	f.kind = Kind::truncated;
	return f;
}

Fault Fault::long_id(size_t length)
{
	Fault f;
	f.kind = Kind::long_id;
	f.length = length;
	return f;
}

Fault Fault::long_classification(size_t length)
{
	Fault f;
	f.kind = Kind::long_classification;
	f.length = length;
	return f;
}

Fault Fault::unknown_fields()
{
	Fault f;
	f.kind = Kind::unknown_fields;
	return f;
}

// Builds the rule in a local and writes the output only on success, so a refused rule leaves the
// caller's object untouched.
bool parse_fault_rule(std::string_view rule_text, FaultRule *out, std::string *error)
{
	// The first '@' and the first '=' split the rule, so a status message may contain either
	// character. In "detections@3+=status:14:maintenance" they are at 10 and 13, which leaves "3+"
	// as the call.
	size_t at = rule_text.find('@');
	size_t eq = rule_text.find('=');
	if (at == std::string_view::npos || eq == std::string_view::npos || eq < at)
		return fail(error, rule_text, "expected METHOD@CALL[+]=KIND[:ARGS]");
	FaultRule rule;
	std::string_view method = rule_text.substr(0, at);
	if (method == "detections")
		rule.method = Method::detections;
	else if (method == "status")
		rule.method = Method::status;
	else if (method == "any")
		rule.method = Method::any;
	else
		return fail(
			error, rule_text, "method must be detections, status or any, not \"" + std::string(method) + "\"");

	std::string_view call = rule_text.substr(at + 1, eq - at - 1);
	// The '+' must come off before the number is parsed, since to_int refuses trailing characters.
	// A lone '+' leaves an empty call, which is refused too.
	if (!call.empty() && call.back() == '+') {
		rule.onwards = true;
		call.remove_suffix(1);
	}
	if (!to_int(call, &rule.first_call) || rule.first_call == 0)
		return fail(error, rule_text, "call must be a number from 1, not \"" + std::string(call) + "\"");

	std::string_view kind = rule_text.substr(eq + 1);
	std::string_view args;
	// Only the first colon separates kind from arguments: "status:14:maintenance" leaves
	// "14:maintenance" for the status branch to split again.
	if (size_t colon = kind.find(':'); colon != std::string_view::npos) {
		args = kind.substr(colon + 1);
		kind = kind.substr(0, colon);
	}
	// Tests args, so a bare trailing colon, as in "hang:", still passes. On failure it has already
	// filled in the error, and the branches just return false.
	auto no_args = [&] { return args.empty() || fail(error, rule_text, std::string(kind) + " takes no arguments"); };
	if (kind == "status") {
		std::string_view code = args.substr(0, args.find(':'));
		std::string message =
			args.find(':') == std::string_view::npos ? "" : std::string(args.substr(args.find(':') + 1));
		int c = 0;
		// 0 is OK in gRPC and so no error status; 16 is the highest standard code.
		if (!to_int(code, &c) || c < 1 || c > 16)
			return fail(error, rule_text, "status needs a gRPC code from 1 to 16");
		rule.fault = Fault::error(c, message);
	} else if (kind == "delay") {
		long ms = 0;
		// The type is signed, so a minus sign parses and has to be refused here; a delay of 0 is
		// accepted.
		if (!to_int(args, &ms) || ms < 0)
			return fail(error, rule_text, "delay needs milliseconds");
		rule.fault = Fault::delayed(std::chrono::milliseconds(ms));
	} else if (kind == "hang") {
		if (!no_args())
			return false;
		rule.fault = Fault::silence();
	} else if (kind == "raw") {
		std::string bytes;
		if (!from_hex(args, &bytes))
			return fail(error, rule_text, "raw needs hexadecimal bytes");
		rule.fault = Fault::raw_bytes(bytes);
	} else if (kind == "malformed") {
		if (!no_args())
			return false;
		rule.fault = Fault::malformed_message();
	} else if (kind == "truncated") {
		if (!no_args())
			return false;
		rule.fault = Fault::truncated_message();
	} else if (kind == "long-id" || kind == "long-classification") {
		// Stays in force when the length is left out, including after a bare colon.
		size_t length = 128;
		if (!args.empty() && !to_int(args, &length))
			return fail(error, rule_text, std::string(kind) + " takes a length in bytes");
		rule.fault = kind == "long-id" ? Fault::long_id(length) : Fault::long_classification(length);
	} else if (kind == "unknown-fields") {
		if (!no_args())
			return false;
		rule.fault = Fault::unknown_fields();
	} else {
		return fail(error, rule_text, "unknown fault \"" + std::string(kind) + "\"");
	}
	*out = std::move(rule);
	return true;
}

} // namespace onyx_sim
