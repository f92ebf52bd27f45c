/*
 * WebRTC channels, an optional host function.
 *
 * No host function is linked for it: a module that uses it declares a slot of
 * its own with tarq_optional_api_use(TARQ_CREATE_WEBRTC_CHANNEL, ...), pre-set
 * to a stub of type tarq_create_webrtc_channel_fn (see tarq/module.h).
 *
 * Conventions:
 * - offer is lent for the call.
 * - The answer is a tracked text the caller frees with __tarq_free, or NULL
 *   when no channel was made.
 */
#ifndef TARQ_WEBRTC_H
#define TARQ_WEBRTC_H

#include "tarq/compiler.h"

TARQ_BEGIN_DECLS

#define TARQ_CREATE_WEBRTC_CHANNEL "tarq_create_webrtc_channel"

char *tarq_create_webrtc_channel(const char *offer);
typedef char *(*tarq_create_webrtc_channel_fn)(const char *offer);

TARQ_END_DECLS

#endif /* TARQ_WEBRTC_H */
