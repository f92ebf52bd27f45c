/*
 * Module records and optional host functions.
 *
 * A module library registers its tarq_module_info from a load-time
 * constructor (tarq_module_register) while the host is inside dlopen(); the
 * host then calls the record's load. Before the library is closed the host
 * calls unload, and the library's destructor unregisters the record.
 *
 * A record whose buildopt_sum differs from the host's TARQ_BUILDOPT_SUM is
 * refused: the host logs a message that names the module and never calls load.
 *
 * Optional functions: a module declares a slot of its own, pre-set to a stub,
 * with tarq_optional_api_use. While some module provides the function
 * (tarq_optional_api_provide), every user's slot points at the provider's
 * function; when the provider withdraws it, the slots get their stubs back.
 */
#ifndef TARQ_MODULE_H
#define TARQ_MODULE_H

#include "tarq/compiler.h"

TARQ_BEGIN_DECLS

/* The host's handle of a registered module. */
struct tarq_module;

enum tarq_module_load_result {
	TARQ_MODULE_LOAD_SUCCESS = 0,
	TARQ_MODULE_LOAD_DECLINE = 1,
	TARQ_MODULE_LOAD_SKIP = 2,
	TARQ_MODULE_LOAD_PRIORITY = 3,
	TARQ_MODULE_LOAD_FAILURE = -1,
};

enum tarq_module_flags {
	TARQ_MODFLAG_DEFAULT = 0,
	TARQ_MODFLAG_GLOBAL_SYMBOLS = (1 << 0),
	TARQ_MODFLAG_LOAD_ORDER = (1 << 1),
};

enum tarq_module_load_priority {
	TARQ_MODPRI_REALTIME_DEPEND = 10,
	TARQ_MODPRI_CORE = 40,
	TARQ_MODPRI_DEFAULT = 128,
};

enum tarq_module_support_level {
	TARQ_MODULE_SUPPORT_UNKNOWN = 0,
	TARQ_MODULE_SUPPORT_CORE = 1,
	TARQ_MODULE_SUPPORT_EXTENDED = 2,
	TARQ_MODULE_SUPPORT_DEPRECATED = 3,
};

/* Length of buildopt_sum: 32 hexadecimal digits and a NUL. */
#define TARQ_BUILDOPT_SUM_SIZE 33

struct tarq_module_info {
	struct tarq_module *self;                     /* set by the host at registration */
	enum tarq_module_load_result (*load)(void);   /* called after the library is loaded */
	int (*reload)(void);                          /* NULL when not offered */
	int (*unload)(void);                          /* called before the library is closed */
	const char *name;                             /* the module's name, e.g. "zentrop" */
	const char *description;
	unsigned int flags;                           /* enum tarq_module_flags */
	const char buildopt_sum[TARQ_BUILDOPT_SUM_SIZE];
	unsigned char load_pri;                       /* enum tarq_module_load_priority */
#ifdef __cplusplus
	const char *requires_; /* "requires" is a keyword of C++20: same field, same place */
#else
	const char *requires; /* comma-separated module names */
#endif
	const char *optional_modules;
	const char *enhances;
	void *reserved1;
	void *reserved2;
	void *reserved3;
	void *reserved4;
	enum tarq_module_support_level support_level;
};

/* Called from a module's load-time constructor; the record stays the module's. */
void tarq_module_register(const struct tarq_module_info *info);
/* Called from a module's unload-time destructor. */
void tarq_module_unregister(const struct tarq_module_info *info);

typedef void (*tarq_optional_fn)(void);

/*
 * Declares that module uses the optional function symname through *slot.
 * *slot is set to the provider's function while one is provided, else to stub.
 */
void tarq_optional_api_use(const char *symname, tarq_optional_fn *slot, tarq_optional_fn stub,
	const char *module);
/* Withdraws a use; *slot is left pointing at the stub. */
void tarq_optional_api_unuse(const char *symname, tarq_optional_fn *slot, const char *module);
/* Offers impl as symname to every present and future user. */
void tarq_optional_api_provide(const char *symname, tarq_optional_fn impl, const char *module);
/* Withdraws impl; every user's slot goes back to its stub. */
void tarq_optional_api_unprovide(const char *symname, tarq_optional_fn impl, const char *module);

TARQ_END_DECLS

#endif /* TARQ_MODULE_H */
