/*
 * The console command "sensor probe sintela <url> <certificate file>
 * <privatekey file>": its handler fills the entry's command words and usage at
 * registration, offers no completions, shows the usage when too few words are
 * typed, and otherwise turns the words into probe parameters, runs the probe
 * and prints its outcome to the connection of the command.
 *
 * Threads: the host calls the handler on its registering thread (CLI_INIT)
 * and on the console's threads; the handler keeps no state, and a probe
 * blocks the calling thread for at most 15 s.
 */
#include "tarq/cli.h"
#include "tarq/config.h"
#include "tarq/discovery.h"
#include "tarq/logger.h"
#include "tarq/obj2.h"
#include "tarq/uri.h"
#include "tarq/utils.h"

#include "sintela.h"

namespace {

/* The command words, then the URL, the certificate file and the key file. */
constexpr int probe_words = 6;

constexpr const char *probe_usage = "Usage: sensor probe sintela <url> <certificate file> <privatekey file>\n"
				    "       Probe Sintela sensor\n"
				    "       Example: sensor probe sintela https://192.168.10.20:8181 "
				    "/etc/tarq/keys/sintela-client.pem /etc/tarq/keys/sintela-client.key\n";

/* A URL without a port leaves "port" out, so the probe says that it was not provided. */
void append(tarq_category *cfg, const char *name, const char *value)
{
	if (value) {
		tarq_variable_append(cfg, _tarq_variable_new(name, value, "", __FILE__, __func__, __LINE__));
	}
}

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
	if (a->argc < probe_words) {
		return CLI_SHOWUSAGE;
	}

	const char *url = a->argv[3];
	tarq_cli(a->fd, "Probing '%s'. Please wait...\n", url);
	tarq_uri *uri = tarq_uri_parse_http(url);
	if (!uri) {
		tarq_cli(a->fd, "Wrong url: %s\n", url);
		return nullptr;
	}

	tarq_category *cfg = tarq_category_new("", "", -1);
	if (!cfg) {
		__ao2_ref(uri, -1, "", TARQ_LOG_POS);
		tarq_cli(a->fd, "ERROR: '%s'\n", "Internal memory error");
		return nullptr;
	}
	append(cfg, "host", tarq_uri_host(uri));
	append(cfg, "port", tarq_uri_port(uri));
	append(cfg, "certificate_file", a->argv[4]);
	append(cfg, "privatekey_file", a->argv[5]);
	/* The variables hold copies of the URI's texts. */
	__ao2_ref(uri, -1, "", TARQ_LOG_POS);

	char *error = nullptr;
	tarq_discovery_item *item = sintela_sensor_probe(cfg, &error);
	if (error) {
		tarq_cli(a->fd, "ERROR: '%s'\n", error);
		tarq_free(error);
	} else if (!item) {
		tarq_cli(a->fd, "ERROR: '%s'\n", "No discovery item");
	} else {
		tarq_cli(a->fd, "Model:        '%s'\nFirmware:     '%s'\nSerial:       '%s'\n", item->model,
			item->firmware, item->serial);
		tarq_cli(a->fd, "Attrs:\n");
		for (tarq_variable *v = tarq_category_first(item->attrs); v; v = v->next) {
			tarq_cli(a->fd, "   %s: '%s'\n", v->name, v->value);
		}
	}
	__ao2_cleanup_debug(item, "", TARQ_LOG_POS);
	tarq_category_destroy(cfg);
	return nullptr;
}
