/*
 * The host's global options. Set while the configuration is read, before any
 * module is loaded or device started; read by modules and host alike.
 */
#include "tarq/options.h"

struct tarq_flags tarq_options = {0};
int option_debug = 0;
