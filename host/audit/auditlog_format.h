/*
 * The audit entries' text formatter: vsnprintf for the few conversions that
 * classifiers use (%s %d %ld %03ld %.6f %%), without vsnprintf's cost. Any
 * other format goes to vsnprintf whole, so the text is always the one
 * vsnprintf would make. Pure; safe on any thread.
 */
#ifndef TARQ_HOST_AUDITLOG_FORMAT_H
#define TARQ_HOST_AUDITLOG_FORMAT_H

#include <cstdarg>
#include <cstddef>

namespace tarq::auditlog {

/*
 * As vsnprintf(out, room, fmt, ap): writes at most room - 1 bytes and a NUL
 * (nothing when room is 0) and returns the length of the whole text, or a
 * negative number when the format cannot be applied.
 */
int format_text(char *out, std::size_t room, const char *fmt, va_list ap);

} // namespace tarq::auditlog

#endif /* TARQ_HOST_AUDITLOG_FORMAT_H */
