/*
 * Configuration: categories of name/value variables, device attributes, and
 * the host's directories.
 *
 * Conventions:
 * - A category owns its variables; tarq_category_destroy frees both.
 * - Texts returned by tarq_variable_find and the fields of a variable are lent:
 *   they live as long as the category.
 * - tarq_get_device_config_attr returns a tracked copy that the caller frees
 *   with __tarq_free.
 * - The host's own file is INI-style; each [device:<objid>] section becomes the
 *   category of that device (see host/core/config.h for the keys the host reads).
 */
#ifndef TARQ_CONFIG_H
#define TARQ_CONFIG_H

#include "tarq/compiler.h"

TARQ_BEGIN_DECLS

struct tarq_category;

struct tarq_variable {
	const char *name;
	const char *value;
	struct tarq_variable *next; /* the category's next variable, or NULL */
	const char *file;           /* file the variable was read from, "" when made in code */
	int lineno;
};

/* The value of the first variable called name, or NULL. NULL category gives NULL. */
const char *tarq_variable_find(const struct tarq_category *category, const char *name);

/* A new empty category, or NULL. in_file and lineno tell where it came from. */
struct tarq_category *tarq_category_new(const char *name, const char *in_file, int lineno);

/*
 * A new variable holding copies of name and value, or NULL. filename is the
 * configuration file it belongs to; file, function and lineno the caller's
 * position for the memory account.
 */
struct tarq_variable *_tarq_variable_new(const char *name, const char *value, const char *filename,
	const char *file, const char *function, int lineno);
#define tarq_variable_new(name, value, filename) \
	_tarq_variable_new((name), (value), (filename), __FILE__, __func__, __LINE__)

/* Appends var (and any variables chained after it); the category takes them. */
void tarq_variable_append(struct tarq_category *category, struct tarq_variable *var);

/* The category's first variable, or NULL; walk on along ->next. */
struct tarq_variable *tarq_category_first(struct tarq_category *category);

/* The category's name ("" when it has none). */
const char *tarq_category_get_name(const struct tarq_category *category);

/* Frees the category and all its variables; NULL is accepted. */
void tarq_category_destroy(struct tarq_category *category);

/*
 * The attribute name of the device with object id objid, as a tracked copy,
 * or NULL when there is no such device or attribute.
 */
char *tarq_get_device_config_attr(const char *objid, const char *name);

/* The host's variable-data directory (audit database, per-device files). */
extern const char *tarq_config_TARQ_VAR_DIR;

TARQ_END_DECLS

#endif /* TARQ_CONFIG_H */
