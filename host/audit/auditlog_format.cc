/*
 * The audit entries' text formatter (see host/audit/auditlog_format.h). At the
 * first conversion it does not know, the whole format goes to vsnprintf with
 * a copy of the va_list taken before any argument was read.
 */
#include "host/audit/auditlog_format.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace tarq::auditlog {
namespace {

enum class Conversion {
	text,
	int_,
	long_,
	long_width3,
	fixed6,
	percent,
	other
};

/* The conversion at p (just after a '%') and its length in *n. */
Conversion conversion_at(const char *p, std::size_t *n)
{
	switch (p[0]) {
	case 's':
		*n = 1;
		return Conversion::text;
	case 'd':
		*n = 1;
		return Conversion::int_;
	case '%':
		*n = 1;
		return Conversion::percent;
	case 'l':
		*n = 2;
		return p[1] == 'd' ? Conversion::long_ : Conversion::other;
	case '0':
		*n = 4;
		return p[1] == '3' && p[2] == 'l' && p[3] == 'd' ? Conversion::long_width3
								 : Conversion::other;
	case '.':
		*n = 3;
		return p[1] == '6' && p[2] == 'f' ? Conversion::fixed6 : Conversion::other;
	default:
		return Conversion::other;
	}
}

/* Appends to out as far as room allows, and counts the whole length. */
class Writer {
public:
	Writer(char *out, std::size_t room) : out_(out), room_(room) {}

	void put(const char *p, std::size_t n)
	{
		if (length_ + 1 < room_) {
			const std::size_t fits = std::min(n, room_ - 1 - length_);
			std::memcpy(out_ + length_, p, fits);
		}
		length_ += n;
	}

	int finish()
	{
		if (room_ > 0) {
			out_[std::min(length_, room_ - 1)] = '\0';
		}
		return static_cast<int>(length_);
	}

private:
	char *out_;
	std::size_t room_;
	std::size_t length_ = 0;
};

void put_long(Writer &w, long v, int width)
{
	char digits[24];
	char *end = std::to_chars(digits, digits + sizeof digits, v).ptr;
	const char *first = digits;
	std::size_t n = static_cast<std::size_t>(end - digits);
	if (n < static_cast<std::size_t>(width)) {
		/* printf's zero padding goes after the sign. */
		if (*first == '-') {
			w.put("-", 1);
			++first;
			--width;
			--n;
		}
		static const char zeros[] = "000";
		w.put(zeros, static_cast<std::size_t>(width) - n);
	}
	w.put(first, n);
}

/* As printf's %.6f; false when to_chars cannot (then vsnprintf does it). */
bool put_fixed6(Writer &w, double v)
{
	char text[512]; /* DBL_MAX has 309 digits before the point */
	const auto r = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 6);
	if (r.ec != std::errc()) {
		return false;
	}
	w.put(text, static_cast<std::size_t>(r.ptr - text));
	return true;
}

} // namespace

int format_text(char *out, std::size_t room, const char *fmt, va_list ap)
{
	va_list again;
	va_copy(again, ap);
	Writer w(out, room);
	const char *p = fmt;
	for (const char *percent; (percent = std::strchr(p, '%'));) {
		w.put(p, static_cast<std::size_t>(percent - p));
		std::size_t n = 0;
		const Conversion c = conversion_at(percent + 1, &n);
		p = percent + 1 + n;
		bool done = true;
		switch (c) {
		case Conversion::text: {
			const char *s = va_arg(ap, const char *);
			if (!s) {
				s = "(null)"; /* glibc's text for a null %s */
			}
			w.put(s, std::strlen(s));
			break;
		}
		case Conversion::int_:
			put_long(w, va_arg(ap, int), 0);
			break;
		case Conversion::long_:
			put_long(w, va_arg(ap, long), 0);
			break;
		case Conversion::long_width3:
			put_long(w, va_arg(ap, long), 3);
			break;
		case Conversion::fixed6:
			done = put_fixed6(w, va_arg(ap, double));
			break;
		case Conversion::percent:
			w.put("%", 1);
			break;
		case Conversion::other:
			done = false;
			break;
		}
		if (!done) {
			/* From the start, with the arguments unread: vsnprintf's text overwrites ours. */
			const int rc = std::vsnprintf(out, room, fmt, again);
			va_end(again);
			return rc;
		}
	}
	va_end(again);
	w.put(p, std::strlen(p));
	return w.finish();
}

} // namespace tarq::auditlog
