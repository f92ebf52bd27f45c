/*
 * The server of onyx-sim: a grpc++ callback generic service, so that a fault
 * can send any bytes, or nothing, in place of a response. Messages are parsed
 * and built with libprotobuf from the same onyx.proto as zentrop's records.
 *
 * Threads: calls arrive on grpc's threads (Call's reactions); the requests,
 * faults and scenario are shared under Impl::mu_. Delayed answers go out from
 * the Deferred thread. A Call is reference counted: grpc holds one reference
 * until OnDone, each pending delayed answer one more, so an answer that comes
 * late finds its call still there and already finished.
 */
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "onyx/onyx.pb.h"
#include "onyx_sim.h"

namespace onyx_sim {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Answers gRPC calls from a scenario, or with what a matching fault rule asks for. Server::start()
// builds the Impl, which grpc enters through CreateReactor(); a Call reads one message and passes
// it to Impl::handle(), which numbers and records it, picks the fault and makes the answer under
// mu. The answer then goes to Call::finish() directly, through Deferred when the fault has a
// delay, or nowhere for a silent fault. finish() is called with mu released, because the end of a
// call leads to forget(), which takes mu. Stopping marks the Impl first, then ends the waiting
// calls, then shuts grpc down.
constexpr std::string_view kDetectionsPath = "/api.Onyx/GetDetections";
constexpr std::string_view kStatusPath = "/api.Onyx/GetOnyxSoftwareStatus";
// Field 1 with wire type 7, which no protobuf decoder accepts.
constexpr std::string_view kMalformed = "\x0f\x01";
// A detection that claims five bytes and brings none.
constexpr std::string_view kTruncatedEmpty = "\x0a\x05";

// Call::finish() looks at bytes first: when present, even empty, they are sent with an OK status
// and the status here is not used.
struct Answer {
	grpc::Status status;
	std::optional<std::string> bytes; // the response message; none: status only
};

// Joins the slices grpc received the message in, because the protobuf parser is given one
// contiguous string. A buffer that cannot be dumped gives an empty string.
std::string flatten(const grpc::ByteBuffer &buffer)
{
	std::vector<grpc::Slice> slices;
	std::string out;
	if (!buffer.Dump(&slices).ok())
		return out;
	for (const grpc::Slice &s : slices)
		out.append(reinterpret_cast<const char *>(s.begin()), s.size());
	return out;
}

bool read_file(const std::string &path, const char *what, std::string *out, std::string *error)
{
	std::ifstream in(path, std::ios::binary);
	if (!in) {
		if (error)
			*error = std::string(what) + " " + path + ": cannot open: " + std::strerror(errno);
		return false;
	}
	std::stringstream text;
	text << in.rdbuf();
	*out = text.str();
	return true;
}

void set_stamp(google::protobuf::Timestamp *to, const Stamp &s)
{
	to->set_seconds(s.seconds);
	to->set_nanos(s.nanos);
}

// Negative durations become 0. The sensor data uptime needs this just after the start: 0.5 s in,
// with a lag of 2 s, it would be -1.5 s.
void set_duration(google::protobuf::Duration *to, Clock::duration d)
{
	Stamp s = Stamp::from(Clock::time_point(std::max(d, Clock::duration::zero())));
	to->set_seconds(s.seconds);
	to->set_nanos(s.nanos);
}

// Copied as sent, without normalising, so that a recorded Request shows what the client really put
// on the wire.
Stamp stamp_of(const google::protobuf::Timestamp &t)
{
	return {t.seconds(), t.nanos()};
}

// Only lengthens: "walker-1" padded to 128 gets 120 x's, and a text already that long is left
// alone.
void pad(std::string *text, size_t length)
{
	if (text->size() < length)
		text->append(length - text->size(), 'x');
}

// Adds one field of each of four wire types, so that a decoder has to skip them all. With
// first_tag 7 the tags are 7, 16, 100 and the highest; first_tag must lie above the tags the
// message really uses.
void add_unknown_fields(google::protobuf::Message *m, int first_tag)
{
	google::protobuf::UnknownFieldSet *u = m->GetReflection()->MutableUnknownFields(m);
	u->AddVarint(first_tag, 42);
	u->AddLengthDelimited(first_tag + 9, "onyx-sim unknown field");
	u->AddFixed32(first_tag + 93, 0xdeadbeef);
	u->AddFixed64(536870911, 0x0123456789abcdefULL); // the highest tag there is
}

class Call;

// Delayed answers, sent from a thread of their own when their time comes.
class Deferred {
public:
	// The thread starts inside the constructor and uses the other members at once, so thread_ has
	// to stay the last one declared.
	Deferred() : thread_([this] { run(); }) {}
	~Deferred() { stop(); }
	Deferred(const Deferred &) = delete;
	Deferred &operator=(const Deferred &) = delete;

	void add(Call *call, SteadyClock::time_point when, Answer answer);
	// Ends every pending answer's call with UNAVAILABLE; later ones go out at once.
	void stop();

private:
	struct Entry {
		Call *call;
		Answer answer;
	};
	void run();

	std::mutex mu_;
	std::condition_variable cv_;
	bool stopping_ = false;
	// Ordered by due time, so the first entry is the next to send. A multimap, since two answers
	// may fall due at the same instant.
	std::multimap<SteadyClock::time_point, Entry> pending_;
	std::thread thread_;
};

} // namespace

struct Server::Impl final : grpc::CallbackGenericService {
	ServerOptions options;
	std::function<Clock::time_point()> clock;
	Clock::time_point started;

	// Guards the members from here to stopping. The options, clock, started and port are set
	// before the Server is handed out and are read without it.
	mutable std::mutex mu;
	mutable std::condition_variable changed;
	Scenario scenario;
	Clock::time_point origin;
	std::vector<Request> requests;
	std::vector<FaultRule> faults;
	// Counted per method; calls to unknown methods share the Method::any entry. The count over all
	// calls is total_calls, not that entry.
	std::map<Method, size_t> calls;
	std::set<std::pair<std::string, int64_t>> updates_sent; // (id, last update in ns), distinct
	size_t total_calls = 0;
	// Calls that grpc has not yet reported done. A pointer found here under mu is still valid,
	// because forget() removes it before grpc's reference is dropped.
	std::set<Call *> live;
	bool stopping = false;

	Deferred deferred;
	int port = 0;
	std::unique_ptr<grpc::Server> server; // after everything its calls use

	grpc::ServerGenericBidiReactor *CreateReactor(grpc::GenericCallbackServerContext *ctx) override;
	void handle(Call *call, const std::string &path, const std::string &bytes);
	void forget(Call *call);
	Answer detections(const api::DetectionsRequest &request, const Fault *fault, Clock::time_point now);
	Answer status(const Fault *fault, Clock::time_point now);
	void stop();
};

namespace {

// One call in progress, deleting itself when its last reference goes. It reads a single message
// and sends at most one, which is how a unary call looks through the generic bidirectional
// interface.
class Call final : public grpc::ServerGenericBidiReactor {
public:
	Call(Server::Impl *impl, grpc::GenericCallbackServerContext *ctx) : impl_(impl), ctx_(ctx)
	{
		StartRead(&request_);
	}

	// Relaxed order is enough to add a reference, as the caller already holds one or found the
	// call in live under mu. The drop needs acq_rel so that the deleting thread sees the other
	// threads' writes.
	void ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
	void unref()
	{
		if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1)
			delete this;
	}

	// The first answer ends the call; later ones (a cancel racing a delayed
	// answer, a stop) find it finished and do nothing.
	void finish(Answer answer)
	{
		// The exchange lets exactly one caller through. Grpc allows a call to be finished once,
		// and a cancel, the Deferred thread and stop() can all get here together.
		if (finished_.exchange(true))
			return;
		if (answer.bytes) {
			grpc::Slice slice(*answer.bytes);
			// Kept in a member because grpc reads the buffer after this method has returned. The
			// slice holds its own copy of the bytes, so the answer may go.
			response_ = grpc::ByteBuffer(&slice, 1);
			StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
		} else {
			Finish(answer.status);
		}
	}

	void OnReadDone(bool ok) override
	{
		if (!ok) {
			finish({grpc::Status(grpc::StatusCode::INTERNAL, "no request message"), {}});
			return;
		}
		impl_->handle(this, ctx_->method(), flatten(request_));
	}
	void OnWriteDone(bool) override {}
	// Also what ends a call under a silent fault: grpc does not report OnDone until the call has
	// been finished, so without this the Call would remain after its client had left.
	void OnCancel() override { finish({grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled"), {}}); }
	void OnDone() override
	{
		// Must come before unref(): once out of live, stop() can no longer pick up the pointer.
		// After this the call does not touch impl_ again, as the Impl may go once live is empty.
		impl_->forget(this);
		unref();
	}

private:
	Server::Impl *impl_;
	grpc::GenericCallbackServerContext *ctx_;
	grpc::ByteBuffer request_;
	grpc::ByteBuffer response_;
	std::atomic<bool> finished_{false};
	std::atomic<int> refs_{1};
};

void Deferred::add(Call *call, SteadyClock::time_point when, Answer answer)
{
	{
		// The stopping_ check and the insertion share one lock, so an entry cannot slip in after
		// run() has taken the rest. Once stopping, the prepared answer is dropped and UNAVAILABLE
		// sent instead.
		std::lock_guard lock(mu_);
		if (!stopping_) {
			call->ref();
			pending_.emplace(when, Entry{call, std::move(answer)});
			cv_.notify_one();
			return;
		}
	}
	call->finish({grpc::Status(grpc::StatusCode::UNAVAILABLE, "onyx-sim is stopping"), {}});
}

void Deferred::stop()
{
	{
		std::lock_guard lock(mu_);
		if (stopping_)
			return;
		stopping_ = true;
		cv_.notify_one();
	}
	// Joined with mu_ released, since run() needs it to leave its loop and end the pending calls.
	thread_.join();
}

// Sleeps until the first entry is due. After each wake it starts over from the top, because a new
// entry may be due earlier, a stop may have come, or the wake may have been spurious.
void Deferred::run()
{
	std::unique_lock lock(mu_);
	for (;;) {
		if (stopping_)
			break;
		if (pending_.empty()) {
			cv_.wait(lock);
			continue;
		}
		auto first = pending_.begin();
		if (SteadyClock::now() < first->first) {
			cv_.wait_until(lock, first->first);
			continue;
		}
		Entry e = std::move(first->second);
		pending_.erase(first);
		// Finishing happens without the lock so that add() is not held up meanwhile. The entry has
		// left the map already, and its reference keeps the call alive even if the client has
		// gone.
		lock.unlock();
		e.call->finish(std::move(e.answer));
		e.call->unref();
		lock.lock();
	}
	auto rest = std::move(pending_);
	lock.unlock();
	for (auto &[when, e] : rest) {
		e.call->finish({grpc::Status(grpc::StatusCode::UNAVAILABLE, "onyx-sim is stopping"), {}});
		e.call->unref();
	}
}

// Returns the first rule that fits, or null. The calls detections, status, detections give the
// last one method_call 2 and total_call 3, so both detections@2 and any@3 hit it. The result
// points into rules, so it is good only while mu is held.
const Fault *match(const std::vector<FaultRule> &rules, Method method, size_t method_call, size_t total_call)
{
	for (const FaultRule &r : rules) {
		if (r.method != Method::any && r.method != method)
			continue;
		size_t n = r.method == Method::any ? total_call : method_call;
		if (n == r.first_call || (r.onwards && n > r.first_call))
			return &r.fault;
	}
	return nullptr;
}

// The bytes a fault sends in place of a well-formed response.
Answer shaped(const google::protobuf::Message &response, const Fault *fault)
{
	std::string bytes = response.SerializeAsString();
	if (fault && fault->kind == Fault::Kind::raw)
		bytes = fault->bytes;
	if (fault && fault->kind == Fault::Kind::malformed)
		bytes = kMalformed;
	if (fault && fault->kind == Fault::Kind::truncated) {
		// Without its last byte every message ends inside a field.
		if (bytes.empty())
			bytes = kTruncatedEmpty;
		else
			bytes.pop_back();
	}
	return {grpc::Status::OK, std::move(bytes)};
}

} // namespace

grpc::ServerGenericBidiReactor *Server::Impl::CreateReactor(grpc::GenericCallbackServerContext *ctx)
{
	// Starts with one reference, grpc's own, which OnDone drops. The read begun in the constructor
	// is not reported until the reactor has been returned, so the call is in live before any
	// reaction runs.
	auto *call = new Call(this, ctx);
	std::lock_guard lock(mu);
	live.insert(call);
	return call;
}

void Server::Impl::forget(Call *call)
{
	std::lock_guard lock(mu);
	live.erase(call);
	// Notified with mu held, so that stop() cannot return, and the Impl be destroyed, in the
	// middle of the notify.
	changed.notify_all();
}

void Server::Impl::handle(Call *call, const std::string &path, const std::string &bytes)
{
	Request r;
	r.path = path;
	r.arrival = Clock::now();
	// Read once, so that the answer and answered_at agree. A clock given in the options runs here
	// on grpc's threads and outside mu, so it has to bear concurrent calls.
	Clock::time_point now = clock();
	r.answered_at = now;
	Method method = path == kDetectionsPath ? Method::detections
		: path == kStatusPath           ? Method::status
						: Method::any;
	r.method = method;

	api::DetectionsRequest detections_request;
	if (method == Method::detections) {
		r.parsed = detections_request.ParseFromString(bytes);
		if (r.parsed) {
			if (detections_request.has_since_time())
				r.since = stamp_of(detections_request.since_time());
			if (detections_request.has_until_time())
				r.until = stamp_of(detections_request.until_time());
			r.severities.assign(
				detections_request.severities().begin(), detections_request.severities().end());
		}
	} else if (method == Method::status) {
		r.parsed = api::OnyxSoftwareStatusRequest().ParseFromString(bytes);
	}

	Answer answer;
	// A copy, because clear_faults() or add_fault() may change the vector as soon as mu is
	// released, and the delay is read after that.
	std::optional<Fault> fault;
	{
		std::lock_guard lock(mu);
		// Counted before matching, which makes the numbers 1-based. Unknown methods and unreadable
		// requests count too.
		r.call = ++calls[method];
		++total_calls;
		if (const Fault *f = match(faults, method, r.call, total_calls))
			fault = *f;
		// Recorded before the answer leaves, so a client that has its answer will find its request
		// here. The reverse does not hold: wait_for_requests() can return before the client has
		// been answered.
		requests.push_back(r);
		changed.notify_all();
		// The order decides who wins. Stopping goes before everything; a status fault hits even
		// unknown methods and unreadable requests; the remaining kinds change only answers to
		// requests that are otherwise good.
		if (stopping) {
			answer = {grpc::Status(grpc::StatusCode::UNAVAILABLE, "onyx-sim is stopping"), {}};
		} else if (fault && fault->kind == Fault::Kind::status) {
			answer = {grpc::Status(static_cast<grpc::StatusCode>(fault->code), fault->message), {}};
		} else if (method == Method::any) {
			answer = {grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "onyx-sim has no method " + path), {}};
		} else if (!r.parsed) {
			answer = {grpc::Status(grpc::StatusCode::INTERNAL, "cannot parse the request message"), {}};
		} else if (method == Method::detections) {
			answer = detections(detections_request, fault ? &*fault : nullptr, now);
		} else {
			answer = status(fault ? &*fault : nullptr, now);
		}
	}

	// Silence replaces successful answers only; an error, such as UNAVAILABLE while stopping, is
	// still sent, so stop() has no new silent call to wait for.
	if (fault && fault->kind == Fault::Kind::no_answer && !answer.status.error_code())
		return; // ends by cancel or stop
	if (fault && fault->delay > std::chrono::milliseconds::zero()) {
		// Applies to errors as well. The answer is already made, so after a delay of 3 s the
		// client gets the state as it was when the request arrived.
		deferred.add(call, SteadyClock::now() + fault->delay, std::move(answer));
		return;
	}
	call->finish(std::move(answer));
}

// Called with mu held: it reads the scenario and origin and adds to updates_sent.
Answer Server::Impl::detections(const api::DetectionsRequest &request, const Fault *fault, Clock::time_point now)
{
	std::vector<int> severities(request.severities().begin(), request.severities().end());
	std::optional<Stamp> since, until;
	if (request.has_since_time())
		since = stamp_of(request.since_time());
	if (request.has_until_time())
		until = stamp_of(request.until_time());
	api::DetectionsResponse response;
	for (Detection &d : detections_at(scenario, origin, now, since, until, severities)) {
		api::Detection *out = response.add_detections();
		if (fault && fault->kind == Fault::Kind::long_id)
			pad(&d.id, fault->length);
		if (fault && fault->kind == Fault::Kind::long_classification)
			pad(&d.classification, fault->length);
		out->set_id(d.id);
		// The set drops repeats: a target updated at 3 s and fetched at 3.2 s and 3.7 s adds one
		// entry.
		updates_sent.emplace(d.id, d.last_update_time.seconds * 1000000000 + d.last_update_time.nanos);
		set_stamp(out->mutable_start_time(), d.start_time);
		set_stamp(out->mutable_last_update_time(), d.last_update_time);
		out->mutable_latest_position()->set_latitude(d.position.lat);
		out->mutable_latest_position()->set_longitude(d.position.lng);
		out->set_classification(d.classification);
		out->set_severity(static_cast<api::DetectionSeverity>(d.severity));
		if (fault && fault->kind == Fault::Kind::unknown_fields)
			add_unknown_fields(out, 7);
	}
	if (fault && fault->kind == Fault::Kind::unknown_fields)
		add_unknown_fields(&response, 2);
	return shaped(response, fault);
}

// Called with mu held, like detections(). Uptimes count from started, so replacing the scenario or
// its origin does not reset them.
Answer Server::Impl::status(const Fault *fault, Clock::time_point now)
{
	const Status &s = scenario.status;
	Counters counters = counters_at(scenario, origin, now);
	api::OnyxSoftwareStatusResponse response;
	response.set_sitename(s.sitename);
	response.set_software_version(s.software_version);
	set_duration(response.mutable_software_uptime(), now - started);
	set_duration(response.mutable_sensor_data_uptime(), now - started - s.sensor_data_lag);
	response.set_num_system_errors(s.num_system_errors);
	response.set_num_active_events(counters.active_events);
	response.set_num_event_updates(counters.event_updates);
	response.set_database_size(s.database_size);
	response.set_database_journal_size(s.database_journal_size);
	response.set_num_open_files(s.num_open_files);
	if (fault && fault->kind == Fault::Kind::unknown_fields)
		add_unknown_fields(&response, 11);
	return shaped(response, fault);
}

// A second call finds stopping set and returns at once, which lets the destructor follow an
// explicit stop().
void Server::Impl::stop()
{
	std::vector<Call *> waiting;
	{
		std::lock_guard lock(mu);
		if (stopping)
			return;
		stopping = true;
		for (Call *c : live) {
			// Referenced under mu, while being in live still proves the call exists. It may finish
			// by itself before its turn below, and then finish() does nothing. Calls that arrive
			// later see stopping in handle().
			c->ref();
			waiting.push_back(c);
		}
	}
	deferred.stop();
	for (Call *c : waiting) {
		c->finish({grpc::Status(grpc::StatusCode::UNAVAILABLE, "onyx-sim is stopping"), {}});
		c->unref();
	}
	// Shutdown waits for open calls and cancels those left at the deadline. Ending the silent ones
	// first spares it that wait.
	server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
	// OnDone of the last calls may still be on its way.
	std::unique_lock lock(mu);
	// Those reactions still use mu and live. The wait is bounded, so a call that does not end
	// cannot hang the caller.
	changed.wait_for(lock, std::chrono::seconds(5), [this] { return live.empty(); });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl))
{}

Server::~Server()
{
	stop();
}

std::unique_ptr<Server> Server::start(ServerOptions options, std::string *error)
{
	std::shared_ptr<grpc::ServerCredentials> credentials;
	if (options.plaintext) {
		credentials = grpc::InsecureServerCredentials();
	} else {
		if (options.cert_file.empty() || options.key_file.empty() || options.ca_file.empty()) {
			if (error)
				*error = "onyx-sim needs a certificate, a key and a CA file (or plaintext)";
			return nullptr;
		}
		// Asks for a client certificate and refuses the handshake unless it verifies against the
		// CA, which makes the TLS mutual.
		grpc::SslServerCredentialsOptions ssl(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
		grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
		if (!read_file(options.cert_file, "certificate", &pair.cert_chain, error) ||
			!read_file(options.key_file, "key", &pair.private_key, error) ||
			!read_file(options.ca_file, "CA", &ssl.pem_root_certs, error))
			return nullptr;
		ssl.pem_key_cert_pairs.push_back(std::move(pair));
		credentials = grpc::SslServerCredentials(ssl);
	}

	auto impl = std::make_unique<Impl>();
	impl->clock = options.clock ? options.clock : [] { return Clock::now(); };
	// Taken from the configured clock, not from real time, so that uptimes and the default origin
	// move with a test's own clock.
	impl->started = impl->clock();
	impl->scenario = options.scenario;
	impl->origin = options.scenario.origin.value_or(impl->started);
	impl->faults = options.faults;

	// An IPv6 address needs brackets to tell its colons from the port's: "::1" with port 0 becomes
	// "[::1]:0".
	std::string host =
		options.address.find(':') != std::string::npos ? "[" + options.address + "]" : options.address;
	std::string listen = host + ":" + std::to_string(options.port);
	grpc::ServerBuilder builder;
	// Two servers must never share a port by accident.
	builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
	// BuildAndStart() writes the port really bound through this pointer, and 0 if binding failed.
	// It and the service are kept as raw pointers, so the Impl must not move from here on.
	builder.AddListeningPort(listen, credentials, &impl->port);
	builder.RegisterCallbackGenericService(impl.get());
	// Moved last, as the lines above still read options; the error message below uses listen for
	// the same reason.
	impl->options = std::move(options);
	impl->server = builder.BuildAndStart();
	if (!impl->server || impl->port == 0) {
		if (error)
			*error = "onyx-sim cannot listen on " + listen;
		if (impl->server)
			impl->server->Shutdown();
		impl->deferred.stop();
		return nullptr;
	}
	// Written with new because make_unique cannot reach the private constructor.
	return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::stop()
{
	impl_->stop();
}

int Server::port() const
{
	// Needs no lock: the port is fixed before start() returns the Server.
	return impl_->port;
}

std::string Server::target() const
{
	const std::string &a = impl_->options.address;
	return (a.find(':') != std::string::npos ? "[" + a + "]" : a) + ":" + std::to_string(impl_->port);
}

Clock::time_point Server::origin() const
{
	std::lock_guard lock(impl_->mu);
	return impl_->origin;
}

std::vector<Request> Server::requests() const
{
	std::lock_guard lock(impl_->mu);
	return impl_->requests;
}

size_t Server::request_count() const
{
	std::lock_guard lock(impl_->mu);
	return impl_->requests.size();
}

size_t Server::updates_sent() const
{
	std::lock_guard lock(impl_->mu);
	return impl_->updates_sent.size();
}

size_t Server::call_count(Method method) const
{
	std::lock_guard lock(impl_->mu);
	// Here any means calls of all methods together, not just the unknown ones that calls files
	// under that key.
	if (method == Method::any)
		return impl_->total_calls;
	auto it = impl_->calls.find(method);
	return it == impl_->calls.end() ? 0 : it->second;
}

bool Server::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const
{
	std::unique_lock lock(impl_->mu);
	// Counts the requests held now, so clear_requests() starts the count again. The condition is
	// tested on each wake, as changed is also signalled when calls end. Gives false if the timeout
	// passes first.
	return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

void Server::clear_requests()
{
	std::lock_guard lock(impl_->mu);
	// Leaves calls, total_calls and updates_sent as they are, so fault rules keep their numbering.
	impl_->requests.clear();
}

void Server::add_fault(FaultRule rule)
{
	std::lock_guard lock(impl_->mu);
	impl_->faults.push_back(std::move(rule));
}

void Server::fault_once(Method method, size_t call, Fault fault)
{
	add_fault({method, call, false, std::move(fault)});
}

void Server::fault_from(Method method, size_t call, Fault fault)
{
	add_fault({method, call, true, std::move(fault)});
}

void Server::fault_next(Method method, Fault fault)
{
	// Reads the count and adds the rule under one lock, so no call can come between and take the
	// number; add_fault() would try to lock mu again. After two detections calls the rule is for
	// the third. A rule added earlier that fits the same call still wins.
	std::lock_guard lock(impl_->mu);
	size_t done = method == Method::any ? impl_->total_calls : impl_->calls[method];
	impl_->faults.push_back({method, done + 1, false, std::move(fault)});
}

void Server::clear_faults()
{
	std::lock_guard lock(impl_->mu);
	impl_->faults.clear();
}

void Server::set_scenario(Scenario scenario)
{
	// Origin and scenario change under one lock, so an answer is made from the old pair or the new
	// one, not a mix.
	std::lock_guard lock(impl_->mu);
	if (scenario.origin)
		impl_->origin = *scenario.origin;
	impl_->scenario = std::move(scenario);
}

} // namespace onyx_sim
