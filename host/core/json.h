/*
 * JSON values, the host's side: a tarq_json is a jansson json_t, so host code
 * converts between the two freely.
 */
#ifndef TARQ_HOST_JSON_H
#define TARQ_HOST_JSON_H

#include <jansson.h>

#include "tarq/json.h"

namespace tarq::json {

inline json_t *to_jansson(struct tarq_json *value)
{
	return reinterpret_cast<json_t *>(value);
}

inline const json_t *to_jansson(const struct tarq_json *value)
{
	return reinterpret_cast<const json_t *>(value);
}

/* Lends value as a tarq_json; the reference stays the caller's. */
inline struct tarq_json *from_jansson(json_t *value)
{
	return reinterpret_cast<struct tarq_json *>(value);
}

} // namespace tarq::json

#endif /* TARQ_HOST_JSON_H */
