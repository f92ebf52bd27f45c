/*
 * The decoder census (host/media/decoder_census.h). note_created runs on the
 * pipeline thread that creates a decoder; the readers on console and
 * snapshot threads.
 */
#include "host/media/decoder_census.h"

#include <mutex>

namespace tarq::video::census {

namespace {

thread_local int stream_in_scope = -1;

struct Census {
	std::mutex mutex;
	std::map<std::string, std::map<int, tarq_decoder_rate>> rates;
};

Census &census()
{
	static auto *instance = new Census(); /* decoders may be created while the process exits */
	return *instance;
}

} // namespace

StreamInScope::StreamInScope(int stream) : before_(stream_in_scope)
{
	stream_in_scope = stream;
}

StreamInScope::~StreamInScope()
{
	stream_in_scope = before_;
}

void note_created(const std::string &objid, tarq_decoder_rate rate)
{
	auto &c = census();
	std::lock_guard guard(c.mutex);
	c.rates[objid][stream_in_scope] = rate;
}

std::map<int, tarq_decoder_rate> rates(const std::string &objid)
{
	auto &c = census();
	std::lock_guard guard(c.mutex);
	auto it = c.rates.find(objid);
	return it == c.rates.end() ? std::map<int, tarq_decoder_rate>{} : it->second;
}

void forget(const std::string &objid)
{
	auto &c = census();
	std::lock_guard guard(c.mutex);
	c.rates.erase(objid);
}

} // namespace tarq::video::census
