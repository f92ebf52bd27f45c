/*
 * tarq_json over jansson 2.14: the opaque tarq_json is a json_t. Getters
 * lend, accept NULL and give NULL (or 0) for anything of the wrong type.
 * jansson's reference counts are atomic, so values may cross threads.
 */
#include "host/core/json.h"

#include <cstdio>
#include <cstring>

using tarq::json::from_jansson;
using tarq::json::to_jansson;

namespace {

// Both strings are cut to the size of the target's own arrays and stay terminated, so the two
// structs need not have equal sizes.
void copy_error(const json_error_t &from, struct tarq_json_error *to)
{
	// The error argument is optional for callers of the loaders.
	if (to == nullptr) {
		return;
	}
	snprintf(to->text, sizeof to->text, "%s", from.text);
	snprintf(to->source, sizeof to->source, "%s", from.source);
	to->line = from.line;
	to->column = from.column;
	to->position = from.position;
}

// Fills in failures found before jansson runs. There is no place in the text to point at, hence -1
// for line and column.
void set_error(struct tarq_json_error *to, const char *text, const char *source)
{
	if (to == nullptr) {
		return;
	}
	// Passing text through "%s" keeps a percent sign in it, or in a path, from being read as a
	// conversion.
	snprintf(to->text, sizeof to->text, "%s", text);
	snprintf(to->source, sizeof to->source, "%s", source != nullptr ? source : "");
	to->line = -1;
	to->column = -1;
	to->position = 0;
}

} // namespace

extern "C" {

struct tarq_json *tarq_json_load_string(const char *input, struct tarq_json_error *error)
{
	if (input == nullptr) {
		set_error(error, "no text to parse", "<string>");
		return nullptr;
	}
	json_error_t jerror;
	// JSON_DECODE_ANY also accepts a bare value such as 42 or "x" at the top level; without it
	// jansson takes only an object or an array.
	json_t *value = json_loads(input, JSON_DECODE_ANY, &jerror);
	if (value == nullptr) {
		copy_error(jerror, error);
	}
	// On success the new reference passes to the caller, who gives it back with tarq_json_unref.
	// After a failure this is the null pointer.
	return from_jansson(value);
}

struct tarq_json *tarq_json_load_new_file(const char *path, size_t flags, struct tarq_json_error *error)
{
	if (path == nullptr) {
		set_error(error, "no file to parse", "");
		return nullptr;
	}
	// Unknown flags are refused before the file is opened, not ignored.
	if (flags != 0) {
		set_error(error, "flags must be 0", path);
		return nullptr;
	}
	json_error_t jerror;
	json_t *value = json_load_file(path, JSON_DECODE_ANY, &jerror);
	if (value == nullptr) {
		copy_error(jerror, error);
	}
	return from_jansson(value);
}

enum tarq_json_type tarq_json_typeof(const struct tarq_json *value)
{
	// A null pointer and a JSON null both answer TARQ_JSON_NULL, so the type alone does not tell a
	// missing member from one set to null.
	if (value == nullptr) {
		return TARQ_JSON_NULL;
	}
	switch (json_typeof(to_jansson(value))) {
	case JSON_OBJECT:
		return TARQ_JSON_OBJECT;
	case JSON_ARRAY:
		return TARQ_JSON_ARRAY;
	case JSON_STRING:
		return TARQ_JSON_STRING;
	case JSON_INTEGER:
		return TARQ_JSON_INTEGER;
	case JSON_REAL:
		return TARQ_JSON_REAL;
	case JSON_TRUE:
		return TARQ_JSON_TRUE;
	case JSON_FALSE:
		return TARQ_JSON_FALSE;
	case JSON_NULL:
		break;
	}
	return TARQ_JSON_NULL;
}

struct tarq_json *tarq_json_object_get(const struct tarq_json *object, const char *key)
{
	if (object == nullptr || key == nullptr) {
		return nullptr;
	}
	// jansson lends the member without raising its count, so it lives only as long as something
	// holds it; tarq_json_ref keeps it longer.
	return from_jansson(json_object_get(to_jansson(object), key));
}

size_t tarq_json_array_size(const struct tarq_json *array)
{
	return array != nullptr ? json_array_size(to_jansson(array)) : 0;
}

struct tarq_json *tarq_json_array_get(const struct tarq_json *array, size_t index)
{
	// jansson gives NULL for an index at or past the end, so no bounds check is needed here.
	return array != nullptr ? from_jansson(json_array_get(to_jansson(array), index)) : nullptr;
}

const char *tarq_json_string_get(const struct tarq_json *string)
{
	// The text belongs to the value and must not be freed or used after the value is gone.
	return string != nullptr ? json_string_value(to_jansson(string)) : nullptr;
}

intmax_t tarq_json_integer_get(const struct tarq_json *integer)
{
	// Numbers are not converted between kinds: a value parsed from 3.0 is a real and gives 0 here,
	// just as 3 gives 0.0 from tarq_json_real_get.
	if (integer == nullptr || !json_is_integer(to_jansson(integer))) {
		return 0;
	}
	return static_cast<intmax_t>(json_integer_value(to_jansson(integer)));
}

double tarq_json_real_get(const struct tarq_json *real)
{
	if (real == nullptr || !json_is_real(to_jansson(real))) {
		return 0.0;
	}
	return json_real_value(to_jansson(real));
}

int tarq_json_is_true(const struct tarq_json *value)
{
	// Only the JSON literal true counts; the number 1 and the string "true" give 0.
	return value != nullptr && json_is_true(to_jansson(value));
}

struct tarq_json *tarq_json_ref(struct tarq_json *value)
{
	// json_incref passes a null pointer through, so the result of a failed getter can be handed in
	// directly.
	return from_jansson(json_incref(to_jansson(value)));
}

void tarq_json_unref(struct tarq_json *value)
{
	// Dropping the last reference frees the value and releases the members it holds, which ends
	// the life of pointers lent from them.
	json_decref(to_jansson(value));
}

} /* extern "C" */
