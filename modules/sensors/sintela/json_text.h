/*
 * Server text as the content of a JSON string. The id and classification of
 * a detection go into the JSON values of an event's classifiers; this makes
 * them valid there, and hands the text back untouched (no copy) when it needs
 * no escaping, which is the common case.
 *
 * Threads: any; the functions keep no state.
 */
#ifndef ZENTROP_JSON_TEXT_H
#define ZENTROP_JSON_TEXT_H

#include <cstddef>

/* Longest text escaped whole, without its NUL: a Detection string field. */
constexpr size_t SINTELA_JSON_TEXT_MAX = 127;

/* Each byte escapes to at most six characters (\u00XX, or \ufffd for a stray byte). */
constexpr size_t SINTELA_JSON_ESCAPED_SIZE = SINTELA_JSON_TEXT_MAX * 6 + 1;

/*
 * text as the content of a JSON string: text itself when it can stand as it
 * is, otherwise its escaped form written into buf. Quote, backslash and
 * control characters are escaped; a byte that is not part of valid UTF-8
 * becomes U+FFFD, since no JSON text can hold it. A text longer than
 * SINTELA_JSON_TEXT_MAX that needs escaping is cut where buf ends.
 */
const char *sintela_json_string_content(const char *text, char (&buf)[SINTELA_JSON_ESCAPED_SIZE]);

#endif /* ZENTROP_JSON_TEXT_H */
