/*
 * The host's gRPC client: unary calls that carry bytes the caller has encoded.
 *
 * Conventions:
 * - A client is used by one thread at a time; its promises resolve on the
 *   host's threads.
 * - tarq_grpc_client_call copies the request bytes; the caller may reuse its
 *   buffer as soon as the call returns.
 * - The promise's value is a struct tarq_grpc_response that belongs to the
 *   promise. Every resolved promise carries one, with a result.
 * - Release every promise before destroying its client. Destroying a client
 *   cancels its calls in flight and waits until each is over and freed; no
 *   grpc object of the client outlives it.
 *
 * Security: the channel uses TLS. The client presents the certificate and key
 * it was given, and verifies the server's certificate against the CA file
 * named by the host configuration ([grpc] ca_file), or against the system's
 * roots when none is named. [grpc] target_name_override checks the server's
 * certificate for that name instead of the host's. Verification cannot be
 * turned off. Key material never reaches a log line.
 */
#ifndef TARQ_GRPC_H
#define TARQ_GRPC_H

#include <stddef.h>
#include <stdint.h>

#include "tarq/compiler.h"
#include "tarq/promise.h"
#include "tarq/strings.h"

TARQ_BEGIN_DECLS

struct tarq_grpc_client;

struct tarq_grpc_request {
	const void *data; /* the encoded request, lent for the call */
	size_t size;      /* in bytes */
};

struct tarq_grpc_result {
	int code;                /* gRPC status code, 0 for success */
	struct tarq_str *string; /* the status message, or NULL */
};

struct tarq_grpc_response {
	void *data;  /* the encoded answer (NULL when size is 0) */
	size_t size; /* in bytes */
	struct tarq_grpc_result result;
};

/*
 * A client for host (name, IPv4 or IPv6 literal, bracketed or not) and port;
 * NULL when none can be made (a NULL host, or one with characters that no name
 * or address has). An empty host or port 0 gives a client whose calls fail.
 */
struct tarq_grpc_client *tarq_grpc_client_create(const char *host, uint16_t port);

/*
 * PEM texts, copied; either may be NULL. A certificate without its key (or a
 * key without its certificate) is not presented, with a warning in the log
 * when the channel is made. 0 on success.
 */
int tarq_grpc_client_set_certificate_key(struct tarq_grpc_client *client, const char *certificate,
	const char *private_key);

/*
 * PEM files, read when the channel is made; either path may be NULL. A file
 * that cannot be read then is named in the log, and that call is not started.
 * 0 on success.
 */
int tarq_grpc_client_set_certificate_key_files(struct tarq_grpc_client *client,
	const char *certificate_file, const char *private_key_file);

/* Non-zero logs each call: method, sizes, status and duration. 0 on success. */
int tarq_grpc_client_set_verbose(struct tarq_grpc_client *client, int on);

/*
 * Starts a call of method ("package.Service/Method", without the leading
 * slash) and returns a new promise, or NULL when the call cannot be started.
 * Releasing the promise before it resolves cancels the call.
 *
 * deadline_s: the least time, in seconds, that the call is given (<= 0: no
 *   deadline). Every call is given at least 60 s, longer than any caller
 *   waits, so that the caller's own time-out governs: a caller that gives up
 *   releases the promise, and a slow answer within the caller's wait still
 *   arrives.
 * connect_timeout_s: how long the call waits for the channel to connect, in
 *   seconds (<= 0: it fails at once when the server cannot be reached). It
 *   never extends the deadline. A call that finds no server within it ends
 *   with UNAVAILABLE and a text that says why when grpc knows it: the
 *   server's certificate failed verification, the server refused the client
 *   certificate, or the server could not be reached. Asking the channel for
 *   that reason takes at most 2 s more.
 */
struct tarq_promise *tarq_grpc_client_call(struct tarq_grpc_client *client, const char *method,
	const struct tarq_grpc_request *request, int deadline_s, int connect_timeout_s);

/* Closes and frees *client and sets it to NULL; NULL or *client NULL is accepted. */
void tarq_grpc_client_destroy(struct tarq_grpc_client **client);

TARQ_END_DECLS

#endif /* TARQ_GRPC_H */
