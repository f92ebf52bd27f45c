/*
 * Table test of the JSON string content that server texts become: each case
 * gives a text and the exact characters that must stand between the quotes,
 * and jansson reads the result back to check that it is valid JSON holding
 * the text (or U+FFFD where the text was no UTF-8).
 *
 * Everything runs on the test's thread.
 */
#include <string>

#include <gtest/gtest.h>
#include <jansson.h>

#include "json_text.h"

namespace {

/* What a JSON parser reads from "content", or why it cannot. */
std::string parsed(const std::string &content)
{
	const std::string doc = "[\"" + content + "\"]";
	json_error_t error;
	json_t *root = json_loadb(doc.data(), doc.size(), 0, &error);
	if (!root)
		return std::string("(invalid JSON: ") + error.text + ")";
	json_t *value = json_array_get(root, 0);
	std::string out(json_string_value(value), json_string_length(value));
	json_decref(root);
	return out;
}

std::string repeat(const std::string &text, int times)
{
	std::string out;
	for (int i = 0; i < times; i++)
		out += text;
	return out;
}

TEST(JsonText, EscapesWhatAJsonStringCannotHold)
{
	const std::string fffd = "\xef\xbf\xbd";
	const struct {
		const char *name;
		std::string text;
		std::string content; /* between the quotes */
		std::string reads;   /* what a parser reads back */
	} cases[] = {
		{"empty", "", "", ""},
		{"plain", "vehicle", "vehicle", "vehicle"},
		{"quote", "a\"b", "a\\\"b", "a\"b"},
		{"backslash", "a\\b", "a\\\\b", "a\\b"},
		{"short escapes", "\b\f\n\r\t", "\\b\\f\\n\\r\\t", "\b\f\n\r\t"},
		{"other control characters", "\x01x\x1f", "\\u0001x\\u001f", "\x01x\x1f"},
		{"delete stays", "a\x7f", "a\x7f", "a\x7f"},
		{"two-byte UTF-8", "\xc3\xbc", "\xc3\xbc", "\xc3\xbc"},
		{"three-byte UTF-8", "\xe2\x9c\x93", "\xe2\x9c\x93", "\xe2\x9c\x93"},
		{"four-byte UTF-8", "\xf0\x9d\x84\x9e", "\xf0\x9d\x84\x9e", "\xf0\x9d\x84\x9e"},
		{"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
		{"stray byte",
			"a\xff"
			"b",
			"a\\ufffdb", "a" + fffd + "b"},
		{"lone continuation", "\x80", "\\ufffd", fffd},
		{"cut sequence at the end", "a\xc3", "a\\ufffd", "a" + fffd},
		{"overlong two-byte", "\xc0\xaf", "\\ufffd\\ufffd", fffd + fffd},
		{"overlong three-byte", "\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd", fffd + fffd + fffd},
		{"surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd", fffd + fffd + fffd},
		{"above U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd",
			fffd + fffd + fffd + fffd},
		{"escape after valid UTF-8", "\xc3\xbc\"", "\xc3\xbc\\\"", "\xc3\xbc\""},
		{"valid UTF-8 after an escape", "\"\xc3\xbc", "\\\"\xc3\xbc", "\"\xc3\xbc"},
		/* the longest texts, each byte at its longest escape */
		{"127 quotes", repeat("\"", 127), repeat("\\\"", 127), repeat("\"", 127)},
		{"127 control characters", repeat("\x01", 127), repeat("\\u0001", 127), repeat("\x01", 127)},
		{"127 stray bytes", repeat("\xff", 127), repeat("\\ufffd", 127), repeat(fffd, 127)},
	};
	for (const auto &c : cases) {
		char buf[SINTELA_JSON_ESCAPED_SIZE];
		const char *out = sintela_json_string_content(c.text.c_str(), buf);
		EXPECT_EQ(out, c.content) << c.name;
		const bool verbatim = c.text == c.content;
		EXPECT_EQ(out == c.text.c_str(), verbatim) << c.name << ": untouched text is not copied";
		EXPECT_EQ(parsed(out), c.reads) << c.name;
	}
}

} // namespace
