/*
 * Which decoders each camera's processors asked for, stream by stream: the
 * host's view of a camera's decoding policy, for snapshots and `camera list`.
 *
 * A frame processor creates a stream's decoder while it processes one of
 * that stream's frames, and tarq_video_decoder_create is not told the stream.
 * So an attachment's worker names the stream of the frame in hand
 * (StreamInScope) around process, and each create made meanwhile is noted
 * under its object id and that stream. A stream whose frames went through the
 * pipeline with no create noted is not decoded (policy NONE).
 *
 * Threads: any; one mutex. StreamInScope is per thread.
 */
#ifndef TARQ_HOST_DECODER_CENSUS_H
#define TARQ_HOST_DECODER_CENSUS_H

#include <map>
#include <string>

#include "tarq/video_decoder.h"

namespace tarq::video::census {

class StreamInScope {
public:
	explicit StreamInScope(int stream);
	~StreamInScope();
	StreamInScope(const StreamInScope &) = delete;
	StreamInScope &operator=(const StreamInScope &) = delete;

private:
	int before_;
};

/* Notes a decoder created for objid, under the stream in scope (-1 when none is). */
void note_created(const std::string &objid, tarq_decoder_rate rate);

/* The rate of the last decoder created per stream for objid; empty when none was. */
std::map<int, tarq_decoder_rate> rates(const std::string &objid);

/* Forgets objid (its camera is gone). */
void forget(const std::string &objid);

} // namespace tarq::video::census

#endif /* TARQ_HOST_DECODER_CENSUS_H */
