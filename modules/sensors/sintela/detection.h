/*
 * Decoding one Detection of a DetectionsResponse. A detection that cannot be
 * decoded (a text longer than its field, or bytes that are no Detection) is
 * read to its end and reported, so that the response's other detections are
 * still handled: a server keeps reporting a target at its last update, and
 * one bad detection must not stop every later response at the same place.
 *
 * Threads: the device's polling thread, inside the loop's pb_decode.
 */
#ifndef ZENTROP_DETECTION_H
#define ZENTROP_DETECTION_H

#include <cstddef>

#include <pb_decode.h>

#include "onyx/onyx.pb.h"

/* How much of the id an error line shows. */
constexpr size_t SINTELA_DETECTION_ID_SHOWN = 32;

/* Why a detection was not decoded. */
struct sintela_detection_fault {
	bool id_too_long;
	bool classification_too_long;
	const char *error; /* the decoder's text when the bytes are no Detection, else NULL */
	char id_start[SINTELA_DETECTION_ID_SHOWN + 1]; /* the id's first bytes, NUL-terminated */
};

/*
 * Decodes the detection that stream holds (nanopb's substream of one element)
 * into det, which the caller has zero-filled. True when it was decoded; false
 * with *fault filled otherwise, the stream then read to its end where it can
 * be. The fields are read as nanopb reads them: the last of repeated scalar
 * fields counts, repeated messages merge, unknown fields are skipped.
 */
bool sintela_decode_detection(pb_istream_t *stream, api_Detection *det, sintela_detection_fault *fault);

#endif /* ZENTROP_DETECTION_H */
