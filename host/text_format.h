/*
 * A printf formatter for the few conversions that audit entries use: %s, %d,
 * %ld, %03ld, %.6f and %%, the numbers written with std::to_chars. Any other
 * conversion sends the whole format to vsnprintf. The text and the return
 * value are those of vsnprintf, byte for byte; it only spends less time on
 * them.
 *
 * Threads: any; it keeps no state.
 */
#ifndef TARQ_HOST_TEXT_FORMAT_H
#define TARQ_HOST_TEXT_FORMAT_H

#include <cstdarg>
#include <cstddef>

namespace tarq::text {

/*
 * As vsnprintf(buf, size, fmt, ap): writes at most size - 1 characters and a
 * NUL (nothing when size is 0) and returns the length of the whole text, or
 * -1 when it would not fit an int.
 */
int vformat(char *buf, std::size_t size, const char *fmt, va_list ap);

} // namespace tarq::text

#endif /* TARQ_HOST_TEXT_FORMAT_H */
