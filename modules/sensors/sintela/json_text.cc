/*
 * JSON string content from server text: quote, backslash and control
 * characters escaped, UTF-8 checked sequence by sequence. See json_text.h.
 *
 * Threads: any; nothing here keeps state.
 */
#include <array>
#include <cstring>

#include "json_text.h"

namespace {

/* Length of the valid UTF-8 sequence at p (first byte >= 0x80), 0 when it is not one. */
size_t utf8_sequence_length(const unsigned char *p)
{
	auto cont = [](unsigned char c) { return c >= 0x80 && c <= 0xBF; };
	const unsigned char c = p[0];
	if (c >= 0xC2 && c <= 0xDF) {
		return cont(p[1]) ? 2 : 0;
	}
	if (c >= 0xE0 && c <= 0xEF) {
		/* no overlong forms (E0 80..9F), no surrogates (ED A0..BF) */
		const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
		const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
		return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
	}
	if (c >= 0xF0 && c <= 0xF4) {
		/* no overlong forms (F0 80..8F), nothing above U+10FFFF (F4 90..) */
		const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
		const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
		return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
	}
	return 0;
}

/* Bytes that a JSON string cannot hold as they stand, the NUL that ends the
 * text, and bytes of 0x80 and above, whose UTF-8 sequence must be checked. */
constexpr auto kNeedsLook = [] {
	std::array<bool, 256> table{};
	for (int c = 0; c < 256; c++) {
		table[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
	}
	return table;
}();

} // namespace

const char *sintela_json_string_content(const char *text, char (&buf)[SINTELA_JSON_ESCAPED_SIZE])
{
	const auto *p = reinterpret_cast<const unsigned char *>(text);
	for (;;) {
		while (!kNeedsLook[*p]) {
			p++;
		}
		const unsigned char c = *p;
		if (c == '\0') {
			return text;
		}
		if (c >= 0x80) {
			const size_t n = utf8_sequence_length(p);
			if (n) {
				p += n;
				continue;
			}
		}
		break;
	}

	static constexpr char hex[] = "0123456789abcdef";
	const size_t clean = static_cast<size_t>(reinterpret_cast<const char *>(p) - text);
	std::memcpy(buf, text, clean);
	char *out = buf + clean;
	/* Each step writes at most six characters and leaves room for the NUL;
	 * only a text longer than SINTELA_JSON_TEXT_MAX could reach the end, and
	 * such a text is cut there. */
	char *const end = buf + SINTELA_JSON_ESCAPED_SIZE - 6;
	while (*p && out < end) {
		const unsigned char c = *p;
		/* clang-format off */
		switch (c) {
		case '"': *out++ = '\\'; *out++ = '"'; p++; continue;
		case '\\': *out++ = '\\'; *out++ = '\\'; p++; continue;
		case '\b': *out++ = '\\'; *out++ = 'b'; p++; continue;
		case '\f': *out++ = '\\'; *out++ = 'f'; p++; continue;
		case '\n': *out++ = '\\'; *out++ = 'n'; p++; continue;
		case '\r': *out++ = '\\'; *out++ = 'r'; p++; continue;
		case '\t': *out++ = '\\'; *out++ = 't'; p++; continue;
		default: break;
		}
		/* clang-format on */
		if (c < 0x20) {
			std::memcpy(out, "\\u00", 4);
			out[4] = hex[c >> 4];
			out[5] = hex[c & 0xF];
			out += 6;
			p++;
		} else if (c < 0x80) {
			*out++ = static_cast<char>(c);
			p++;
		} else if (const size_t n = utf8_sequence_length(p)) {
			std::memcpy(out, p, n);
			out += n;
			p += n;
		} else {
			std::memcpy(out, "\\ufffd", 6);
			out += 6;
			p++;
		}
	}
	*out = '\0';
	return buf;
}
