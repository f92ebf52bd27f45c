/*
 * The audit entries' formatter (host/text_format.h). One pass over the
 * format; the first conversion it does not know hands the whole format, with
 * a copy of the arguments taken before any was read, to vsnprintf.
 *
 * Threads: any; it keeps no state.
 */
#include "host/text_format.h"

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>

namespace tarq::text {
namespace {

/* What has been written so far, and how long the whole text is. */
struct Out {
	char *buf;
	std::size_t size;
	std::size_t length = 0;

	void put(const char *s, std::size_t n)
	{
		if (length + 1 < size) {
			const std::size_t room = size - 1 - length;
			std::memcpy(buf + length, s, n < room ? n : room);
		}
		length += n;
	}
	void end()
	{
		if (size)
			buf[length < size ? length : size - 1] = '\0';
	}
};

/* The conversion that spec begins; the number of characters of it after the %, 0 when unknown. */
enum class Conversion { text, int_number, long_number, long_3, fixed_6, percent, unknown };

Conversion conversion(const char *spec, std::size_t *skip)
{
	switch (spec[0]) {
	case 's':
		*skip = 1;
		return Conversion::text;
	case 'd':
		*skip = 1;
		return Conversion::int_number;
	case '%':
		*skip = 1;
		return Conversion::percent;
	case 'l':
		if (spec[1] == 'd') {
			*skip = 2;
			return Conversion::long_number;
		}
		break;
	case '0':
		if (spec[1] == '3' && spec[2] == 'l' && spec[3] == 'd') {
			*skip = 4;
			return Conversion::long_3;
		}
		break;
	case '.':
		if (spec[1] == '6' && spec[2] == 'f') {
			*skip = 3;
			return Conversion::fixed_6;
		}
		break;
	default:
		break;
	}
	return Conversion::unknown;
}

/* %03ld: at least three characters, the sign first and zeros after it. */
void put_long_3(Out &out, long value)
{
	char digits[24];
	const auto r = std::to_chars(digits, digits + sizeof digits, value);
	std::size_t n = static_cast<std::size_t>(r.ptr - digits);
	if (n >= 3) {
		out.put(digits, n);
		return;
	}
	const bool negative = value < 0;
	if (negative)
		out.put("-", 1);
	const char *magnitude = digits + (negative ? 1 : 0);
	n -= negative ? 1 : 0;
	out.put("00", 3 - (negative ? 1 : 0) - n);
	out.put(magnitude, n);
}

} // namespace

int vformat(char *buf, std::size_t size, const char *fmt, va_list ap)
{
	va_list again;
	va_copy(again, ap);
	Out out{buf, size};
	const char *p = fmt;
	while (*p) {
		const char *percent = std::strchr(p, '%');
		if (!percent) {
			out.put(p, std::strlen(p));
			break;
		}
		out.put(p, static_cast<std::size_t>(percent - p));
		std::size_t skip = 0;
		switch (conversion(percent + 1, &skip)) {
		case Conversion::text: {
			const char *s = va_arg(ap, const char *);
			if (!s)
				s = "(null)";
			out.put(s, std::strlen(s));
			break;
		}
		case Conversion::int_number: {
			char digits[16];
			const auto r = std::to_chars(digits, digits + sizeof digits, va_arg(ap, int));
			out.put(digits, static_cast<std::size_t>(r.ptr - digits));
			break;
		}
		case Conversion::long_number: {
			char digits[24];
			const auto r = std::to_chars(digits, digits + sizeof digits, va_arg(ap, long));
			out.put(digits, static_cast<std::size_t>(r.ptr - digits));
			break;
		}
		case Conversion::long_3:
			put_long_3(out, va_arg(ap, long));
			break;
		case Conversion::fixed_6: {
			/* DBL_MAX takes 309 digits before the point. */
			char digits[330];
			const auto r = std::to_chars(digits, digits + sizeof digits, va_arg(ap, double),
				std::chars_format::fixed, 6);
			if (r.ec != std::errc())
				goto fallback;
			out.put(digits, static_cast<std::size_t>(r.ptr - digits));
			break;
		}
		case Conversion::percent:
			out.put("%", 1);
			break;
		case Conversion::unknown:
			goto fallback;
		}
		p = percent + 1 + skip;
	}
	va_end(again);
	out.end();
	return out.length > INT_MAX ? -1 : static_cast<int>(out.length);

fallback:
	const int n = std::vsnprintf(buf, size, fmt, again);
	va_end(again);
	return n;
}

} // namespace tarq::text
