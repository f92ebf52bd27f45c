/*
 * Console commands.
 *
 * A module registers an array of tarq_cli_entry. At registration the host
 * calls each handler with CLI_INIT; the handler sets the entry's command (its
 * words, space-separated) and usage. The host then calls the handler with
 * CLI_GENERATE for completion and CLI_HANDLER to run the command typed.
 * A handler returns NULL when done, CLI_SHOWUSAGE to have the usage shown.
 * The entries stay the module's; they must be unregistered before unload.
 */
#ifndef TARQ_CLI_H
#define TARQ_CLI_H

#include "tarq/compiler.h"

TARQ_BEGIN_DECLS

struct tarq_module;

#define TARQ_MAX_CMD_LEN 16

enum tarq_cli_command {
	CLI_INIT = -2,
	CLI_GENERATE = -3,
	CLI_HANDLER = -4,
};

#define CLI_SUCCESS ((char *)2)
#define CLI_SHOWUSAGE ((char *)1)
#define CLI_FAILURE ((char *)3)

struct tarq_cli_args {
	int fd;                 /* console connection to print to */
	int argc;
	const char *const *argv; /* all words typed, the command words included */
	const char *line;        /* completion: the line so far */
	const char *word;        /* completion: the word being completed */
	int pos;
	int n;
};

struct tarq_cli_entry;
typedef char *(*tarq_cli_handler_fn)(struct tarq_cli_entry *e, int cmd, struct tarq_cli_args *a);

struct tarq_cli_entry {
	const char *cmda[TARQ_MAX_CMD_LEN]; /* command words, filled by the host */
	const char *summary;
	const char *usage;
	int inuse;
	struct tarq_module *module;
	char *_full_cmd;
	int cmdlen;
	char *args;
	const char *command;
	tarq_cli_handler_fn handler;
	struct {
		struct tarq_cli_entry *next;
	} list;
};

/* 0 when every entry was registered, -1 otherwise. */
int __tarq_cli_register_multiple(struct tarq_cli_entry *e, int len, struct tarq_module *module);
int tarq_cli_unregister_multiple(struct tarq_cli_entry *e, int len);

/* Prints to a console connection. */
void tarq_cli(int fd, const char *fmt, ...) TARQ_PRINTF(2, 3);

TARQ_END_DECLS

#endif /* TARQ_CLI_H */
