/*
 * The console command "sensor probe sintela": its handler fills the entry's
 * command words and usage at registration, offers no completions, and shows
 * the usage when too few words are typed. The probe it runs is not part of
 * this build yet, and the command says so rather than pretend.
 *
 * Threads: the host calls the handler on its registering thread (CLI_INIT)
 * and on the console's thread; the handler keeps no state.
 */
#include "tarq/cli.h"

#include "sintela.h"

namespace {

/* The command words, then the URL, the certificate file and the key file. */
constexpr int probe_words = 6;

constexpr const char *probe_usage =
	"Usage: sensor probe sintela <url> <certificate file> <privatekey file>\n"
	"       Probe Sintela sensor\n"
	"       Example: sensor probe sintela https://192.168.10.20:8181 "
	"/etc/tarq/keys/sintela-client.pem /etc/tarq/keys/sintela-client.key\n";

} // namespace

char *cli_handle_probe(struct tarq_cli_entry *e, int cmd, struct tarq_cli_args *a)
{
	switch (cmd) {
	case CLI_INIT:
		e->command = "sensor probe sintela";
		e->usage = probe_usage;
		return nullptr;
	case CLI_GENERATE:
		return nullptr;
	default:
		break;
	}
	if (a->argc < probe_words)
		return CLI_SHOWUSAGE;
	tarq_cli(a->fd, "Probing '%s' is not available yet: this build has no Sintela probe.\n",
		a->argv[3]);
	return nullptr;
}
