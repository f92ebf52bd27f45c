/*
 * JSON values.
 *
 * Conventions:
 * - A loader returns a new value that the caller releases with tarq_json_unref.
 * - Getters lend: what they return lives as long as the value it came from.
 * - Every getter accepts NULL and then returns NULL (or 0, or the type NULL).
 * - tarq_json_unref accepts NULL.
 */
#ifndef TARQ_JSON_H
#define TARQ_JSON_H

#include <stddef.h>
#include <stdint.h>

#include "tarq/compiler.h"

TARQ_BEGIN_DECLS

struct tarq_json;

enum tarq_json_type {
	TARQ_JSON_OBJECT = 0,
	TARQ_JSON_ARRAY = 1,
	TARQ_JSON_STRING = 2,
	TARQ_JSON_INTEGER = 3,
	TARQ_JSON_REAL = 4,
	TARQ_JSON_TRUE = 5,
	TARQ_JSON_FALSE = 6,
	TARQ_JSON_NULL = 7,
};

#define TARQ_JSON_ERROR_TEXT_LENGTH 160
#define TARQ_JSON_ERROR_SOURCE_LENGTH 80

/* Where and why a text failed to parse. */
struct tarq_json_error {
	char text[TARQ_JSON_ERROR_TEXT_LENGTH];
	char source[TARQ_JSON_ERROR_SOURCE_LENGTH];
	int line;     /* 1-based, -1 when unknown */
	int column;   /* 1-based, -1 when unknown */
	int position; /* byte offset into the input */
};

/* Parses text; NULL on failure, with *error filled when error is not NULL. */
struct tarq_json *tarq_json_load_string(const char *input, struct tarq_json_error *error);
/* Parses the file at path; flags are reserved and must be 0. */
struct tarq_json *tarq_json_load_new_file(const char *path, size_t flags, struct tarq_json_error *error);

/* A NULL value has the type TARQ_JSON_NULL. */
enum tarq_json_type tarq_json_typeof(const struct tarq_json *value);

struct tarq_json *tarq_json_object_get(const struct tarq_json *object, const char *key);
size_t tarq_json_array_size(const struct tarq_json *array);
struct tarq_json *tarq_json_array_get(const struct tarq_json *array, size_t index);
/* The text of a JSON string, NULL for anything else. */
const char *tarq_json_string_get(const struct tarq_json *string);
/* 0 for anything but an integer. */
intmax_t tarq_json_integer_get(const struct tarq_json *integer);
/* 0.0 for anything but a real. */
double tarq_json_real_get(const struct tarq_json *real);
int tarq_json_is_true(const struct tarq_json *value);

/* A new reference to value (value itself), NULL accepted. */
struct tarq_json *tarq_json_ref(struct tarq_json *value);
void tarq_json_unref(struct tarq_json *value);

TARQ_END_DECLS

#endif /* TARQ_JSON_H */
