/*
 * grpc's own log lines go to the host's logger, so that everything the
 * process logs reaches the configured log (a refused handshake's reason
 * among them), at the matching level: ERROR as error, INFO as notice, DEBUG
 * as debug. grpc itself decides which of its lines it writes (GRPC_VERBOSITY,
 * errors by default).
 *
 * Threads: grpc calls the function on any of its threads; the logger is
 * safe on all of them.
 */
#include <grpc/support/log.h>

#include "tarq/logger.h"

namespace {

void to_host_log(gpr_log_func_args *args)
{
	int level = TARQ_LOG_DEBUG;
	if (args->severity == GPR_LOG_SEVERITY_ERROR) {
		level = TARQ_LOG_ERROR;
	} else if (args->severity == GPR_LOG_SEVERITY_INFO) {
		level = TARQ_LOG_NOTICE;
	}
	tarq_log(level, args->file, args->line, "grpc", "%s", args->message != nullptr ? args->message : "");
}

/* At load: grpc may log before the first client exists (a server in the same process). */
[[maybe_unused]] const bool routed = (gpr_set_log_function(to_host_log), true);

} // namespace
