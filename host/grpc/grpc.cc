/*
 * The host's gRPC client: unary calls over grpc++'s generic stub with TLS.
 *
 * A client is a target ("host:port") with the certificate and key it
 * presents. Its channel is made at the first call, when the CA file named by
 * the configuration and any certificate or key files are read. Every call
 * gets a promise that the call resolves with a tarq_grpc_response in tracked
 * memory that the promise frees.
 *
 * Calls use the asynchronous API on the completion queue that all clients
 * share (host/grpc/grpc_queue.h): a call's answer, its connect alarm and the check
 * of a connection that never came are events of that queue. The caller holds
 * the only reference to the promise, so releasing it cancels the call.
 *
 * Threads: a client's functions are called by one thread at a time (the
 * device's, or a probe's caller); a call's events run on the queue's thread,
 * which frees the call after its last event. The client's mutex guards its
 * calls, so destroy can cancel them and wait until each is freed; the
 * channel and the queue are then released on the destroying thread.
 *
 * While a transport is in the slot (a test's scripted one), calls go to it
 * instead of a channel.
 */
#include "host/grpc/grpc.h"

#include <grpcpp/alarm.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>

#include "host/core/config.h"
#include "host/grpc/grpc_queue.h"
#include "host/grpc/grpc_response.h"
#include "host/grpc/promise.h"
#include "tarq/logger.h"
#include "tarq/obj2.h"
#include "tarq/utils.h"

namespace {

using namespace tarq::grpc;

/* A detections window can hold many; an answer larger than this is no sane one. */
constexpr int kMaxResponseBytes = 64 * 1024 * 1024;
/* The flow-control window the client offers: a large answer does not wait for a window update per 64 KiB. */
constexpr int kStreamWindowBytes = 4 * 1024 * 1024;
/* Certificates, keys and CA bundles are small; this only guards against reading a device node. */
constexpr std::streamsize kMaxPemFileBytes = 4 * 1024 * 1024;

void wipe(std::string &secret)
{
	explicit_bzero(secret.data(), secret.size());
	secret.clear();
}

/* ---- key material and files ---- */

struct Credential {
	enum class From {
		nothing,
		text,
		file
	} from = From::nothing;
	std::string value; /* the PEM text, or the path of its file */

	void set(const char *v, From kind)
	{
		wipe(value);
		from = v != nullptr ? kind : From::nothing;
		if (v != nullptr) {
			value = v;
		}
	}
};

bool read_pem_file(const std::string &path, const char *what, const std::string &target, std::string &out)
{
	std::ifstream in(path, std::ios::binary);
	if (!in) {
		tarq_log_error("gRPC client for %s: cannot read %s '%s': %s\n", target.c_str(), what,
			path.c_str(), strerror(errno));
		return false;
	}
	std::ostringstream text;
	std::streamsize limit = kMaxPemFileBytes;
	char buf[4096];
	while (in.read(buf, sizeof buf) || in.gcount() > 0) {
		limit -= in.gcount();
		if (limit < 0) {
			tarq_log_error("gRPC client for %s: %s '%s' is larger than %lld bytes\n",
				target.c_str(), what, path.c_str(), static_cast<long long>(kMaxPemFileBytes));
			return false;
		}
		text.write(buf, in.gcount());
	}
	if (in.bad()) {
		tarq_log_error("gRPC client for %s: cannot read %s '%s'\n", target.c_str(), what,
			path.c_str());
		return false;
	}
	out = std::move(text).str();
	explicit_bzero(buf, sizeof buf);
	return true;
}

bool load(const Credential &c, const char *what, const std::string &target, std::string &out)
{
	switch (c.from) {
	case Credential::From::nothing:
		return true;
	case Credential::From::text:
		out = c.value;
		return true;
	case Credential::From::file:
		return read_pem_file(c.value, what, target, out);
	}
	return false;
}

/* Only what a name or an address is made of: nothing that grpc would read as a URI. */
bool valid_host(std::string_view host)
{
	for (unsigned char ch : host) {
		if (!isalnum(ch) && strchr(".-_:%", ch) == nullptr) {
			return false;
		}
	}
	return true;
}

} // namespace

namespace {

/* ---- calls over the network ---- */

/* Calls not yet freed and channels, of every client. */
std::atomic<size_t> live_objects{0};

/*
 * A call's tie to its promise. The caller holds the promise; the call only
 * lends it, so the caller's release is the promise's last one and cancels
 * the call (the release hook). The mutex orders that release against the
 * answer: the answer resolves the promise only while it is still held.
 */
struct Call;
struct PromiseLink {
	std::mutex mutex;
	tarq_promise *promise = nullptr; /* null once the caller released it */
	Call *call = nullptr;            /* null once the call is done */
};

/*
 * A call of a method that no server has, without a connection wait: its
 * status is the channel's last error. Most calls never need one, and a
 * context costs allocations and a mutex, so it is made only when asked.
 */
struct ConnectionCheck {
	::grpc::ClientContext context;
	::grpc::ByteBuffer request;
	::grpc::ByteBuffer response;
	::grpc::Status status;
	std::unique_ptr<::grpc::GenericClientAsyncResponseReader> reader;
};

/*
 * A network call, from its start until its last event has come out of the
 * queue. Its events are handled on the queue's thread one at a time, so the
 * fields below the events change there only.
 */
struct Call {
	tarq_grpc_client *client = nullptr;
	CallLog log;
	std::shared_ptr<PromiseLink> link;
	std::shared_ptr<::grpc::Channel> channel; /* the client's, for its state at the end */
	::grpc::CompletionQueue *queue = nullptr; /* the client holds it while the call lives */
	int connect_timeout_s = 0;
	std::atomic<bool> cancelled_by_destroy{false};

	::grpc::ClientContext context;
	::grpc::ByteBuffer request;
	::grpc::ByteBuffer response;
	::grpc::Status status;
	std::unique_ptr<::grpc::GenericClientAsyncResponseReader> reader;
	std::unique_ptr<::grpc::Alarm> connect_alarm;

	/* Made only when the call found no connection; set under the client's
	 * mutex, so that destroy sees it and cancels it. */
	std::unique_ptr<ConnectionCheck> check;

	Event answered;
	Event alarm_rang;
	Event checked;
	int events_due = 0;
	bool connect_timed_out = false;
	bool answered_already = false;

	Call() { ++live_objects; }
	~Call() { --live_objects; }
	Call(const Call &) = delete;
	Call &operator=(const Call &) = delete;
};

} // namespace

struct tarq_grpc_client {
	std::string target;
	Credential certificate;
	Credential private_key;
	std::atomic<bool> verbose{false};

	/* Made at the first call; dropped when the credentials change. */
	std::shared_ptr<::grpc::Channel> channel;
	std::unique_ptr<::grpc::GenericStub> stub;
	std::shared_ptr<tarq::grpc::CompletionThread> queue;

	std::mutex mutex;
	std::condition_variable idle;
	std::set<Call *> in_flight; /* calls that destroy can still cancel */
	size_t live = 0;            /* calls not yet freed */

	~tarq_grpc_client()
	{
		wipe(certificate.value);
		wipe(private_key.value);
	}
};

namespace {

bool make_channel(tarq_grpc_client *c)
{
	::grpc::SslCredentialsOptions ssl;
	std::string ca_file(tarq::config::grpc_ca_file());
	if (!ca_file.empty() &&
		!read_pem_file(ca_file, "CA file ([grpc] ca_file)", c->target, ssl.pem_root_certs)) {
		return false;
	}

	std::string certificate, key;
	if (!load(c->certificate, "client certificate file", c->target, certificate) ||
		!load(c->private_key, "private key file", c->target, key)) {
		wipe(key);
		return false;
	}
	if (!certificate.empty() && !key.empty()) {
		ssl.pem_cert_chain = std::move(certificate);
		ssl.pem_private_key = std::move(key);
	} else if (!certificate.empty() || !key.empty()) {
		tarq_log_warning("gRPC client for %s: %s without %s, so no client certificate is presented\n",
			c->target.c_str(), certificate.empty() ? "a private key" : "a certificate",
			certificate.empty() ? "a certificate" : "a private key");
		wipe(key);
	}

	::grpc::ChannelArguments args;
	std::string name_override(tarq::config::grpc_target_name_override());
	if (!name_override.empty()) {
		args.SetSslTargetNameOverride(name_override);
	}
	args.SetMaxReceiveMessageSize(kMaxResponseBytes);
	/*
	 * No bandwidth probe: it pings the server after every answer, a packet
	 * each way and a wake-up per poll of an idle device. A window of its own
	 * lets a large answer stream on without it.
	 */
	args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
	args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kStreamWindowBytes);

	auto credentials = ::grpc::SslCredentials(ssl);
	wipe(ssl.pem_private_key);
	if (!credentials) {
		tarq_log_error("gRPC client for %s: cannot make TLS credentials\n", c->target.c_str());
		return false;
	}
	/* With the scheme written out, no host name can be taken for one ("unix:8181"). */
	c->channel = ::grpc::CreateCustomChannel("dns:///" + c->target, credentials, args);
	if (!c->channel) {
		tarq_log_error("gRPC client for %s: cannot make a channel\n", c->target.c_str());
		return false;
	}
	c->stub = std::make_unique<::grpc::GenericStub>(c->channel);
	++live_objects;
	return true;
}

void drop_channel(tarq_grpc_client *c)
{
	if (c->channel) {
		--live_objects;
	}
	c->stub.reset();
	c->channel.reset();
}

/*
 * The calls' deadline: longer than any caller waits (the polling loop about
 * 10 s, the probe 15 s), so a caller's own time-out governs and a slow answer
 * within it still arrives. A caller ends a call it gives up on by releasing
 * its promise.
 */
constexpr int kMinDeadlineSeconds = 60;

/* A method that no server has: a call of it without a connection wait gives the channel's last error. */
const std::string kConnectionCheckMethod = "/tarq.host.Connection/Check";

bool contains(std::string_view text, std::string_view part)
{
	return text.find(part) != std::string_view::npos;
}

/*
 * Why a channel has no connection, in words an operator can act on, from the
 * status of a call that failed for want of one; grpc's own text follows.
 */
std::string connect_failure(const ::grpc::Status &status)
{
	std::string text = status.error_message();
	std::string_view detail = text;
	if (auto at = detail.find("last error: "); at != std::string_view::npos) {
		detail.remove_prefix(at + 12);
	}
	std::string cause;
	if (contains(text, "certificate verify failed") || contains(text, "CERTIFICATE_VERIFY_FAILED") ||
		contains(text, "is not in peer certificate")) {
		cause = "the server's certificate failed verification";
	} else if (contains(text, "Socket closed") || contains(text, "Connection reset")) {
		cause = "the server ended the TLS handshake: it refused the client certificate";
	} else if (status.error_code() == ::grpc::StatusCode::DEADLINE_EXCEEDED ||
		contains(text, "Failed to connect to remote host") ||
		contains(text, "DNS resolution failed") || contains(text, "Connection refused") ||
		contains(text, "No route to host")) {
		cause = "the server could not be reached";
	} else if (status.error_code() == ::grpc::StatusCode::UNAVAILABLE) {
		cause = "the server could not be reached";
	} else {
		return "the connection came up too late for the call";
	}
	if (detail.empty()) {
		return cause;
	}
	return cause + " (" + std::string(detail) + ")";
}

/* A call that failed without a connection: grpc's pick failure, fail-fast. */
bool failed_to_connect(const ::grpc::Status &status)
{
	return status.error_code() == ::grpc::StatusCode::UNAVAILABLE &&
		status.error_message().starts_with("failed to connect to all addresses");
}

void free_call(Call *call);
void on_answer(void *owner, bool ok);

std::string bytes_of(::grpc::ByteBuffer &buffer)
{
	std::string data;
	std::vector<::grpc::Slice> slices;
	if (buffer.Valid() && buffer.Dump(&slices).ok()) {
		data.reserve(buffer.Length());
		for (const auto &s : slices) {
			data.append(reinterpret_cast<const char *>(s.begin()), s.size());
		}
	}
	return data;
}

/* Resolves the promise, when the caller still holds it, with the call's answer. */
void answer(Call *call, std::string_view data, int code, std::string_view text)
{
	call->answered_already = true;
	std::lock_guard lock(call->link->mutex);
	deliver(call->link->promise, call->log, data, code, text);
}

void start_connection_check(Call *call)
{
	auto made = std::make_unique<ConnectionCheck>();
	made->context.set_wait_for_ready(false);
	made->context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
	ConnectionCheck *check = made.get();
	{
		/* Either destroy finds the check here, or the check sees the flag. */
		std::lock_guard lock(call->client->mutex);
		call->check = std::move(made);
		if (call->cancelled_by_destroy) {
			check->context.TryCancel();
		}
	}
	::grpc::GenericStub stub(call->channel);
	check->reader =
		stub.PrepareUnaryCall(&check->context, kConnectionCheckMethod, check->request, call->queue);
	check->reader->StartCall();
	++call->events_due;
	check->reader->Finish(&check->response, &check->status, call->checked.tag());
}

void on_check(void *owner, bool)
{
	auto *call = static_cast<Call *>(owner);
	std::string text = "no connection to " + call->log.target + " within " +
		std::to_string(call->connect_timeout_s) + " s: " + connect_failure(call->check->status);
	answer(call, {}, kCodeUnavailable, text);
	if (--call->events_due == 0) {
		free_call(call);
	}
}

void on_alarm(void *owner, bool fired)
{
	auto *call = static_cast<Call *>(owner);
	if (fired && !call->answered_already && call->channel->GetState(false) != GRPC_CHANNEL_READY) {
		call->connect_timed_out = true;
		call->context.TryCancel();
	}
	if (--call->events_due == 0) {
		free_call(call);
	}
}

void on_answer(void *owner, bool)
{
	auto *call = static_cast<Call *>(owner);
	if (call->connect_alarm) {
		call->connect_alarm->Cancel();
	}
	const ::grpc::Status &status = call->status;
	int code = status.error_code();
	/* A call that waited for its channel until its end never reached the
	 * server: ask the channel why, or a refused handshake reads like a slow
	 * server. */
	bool never_connected = (call->connect_timed_out && code == kCodeCancelled) ||
		(code == kCodeDeadlineExceeded && call->channel->GetState(false) != GRPC_CHANNEL_READY);
	if (never_connected && !call->cancelled_by_destroy) {
		start_connection_check(call);
	} else if (failed_to_connect(status)) {
		answer(call, {}, code,
			"no connection to " + call->log.target + ": " + connect_failure(status));
	} else if (call->cancelled_by_destroy && code == kCodeCancelled) {
		answer(call, {}, code, "cancelled: the client was destroyed");
	} else {
		answer(call, status.ok() ? bytes_of(call->response) : std::string(), code,
			status.error_message());
	}
	if (--call->events_due == 0) {
		free_call(call);
	}
}

/* On the queue's thread, after the call's last event: the last touch of the client. */
void free_call(Call *call)
{
	tarq_grpc_client *c = call->client;
	{
		std::lock_guard lock(c->mutex);
		c->in_flight.erase(call);
	}
	{
		std::lock_guard lock(call->link->mutex);
		call->link->call = nullptr;
	}
	delete call;
	std::lock_guard lock(c->mutex);
	--c->live;
	c->idle.notify_all();
}

tarq_promise *network_call(tarq_grpc_client *c, CallLog log, const tarq_grpc_request *request, int deadline_s,
	int connect_timeout_s)
{
	if (!c->channel && !make_channel(c)) {
		return nullptr;
	}
	if (!c->queue) {
		c->queue = acquire_queue();
	}

	tarq_promise *promise = make_call_promise();
	if (promise == nullptr) {
		return nullptr;
	}
	auto *call = new (std::nothrow) Call();
	auto link = std::make_shared<PromiseLink>();
	if (call == nullptr) {
		ao2_t_ref(promise, -1, "grpc call not started");
		return nullptr;
	}
	call->client = c;
	call->log = std::move(log);
	call->link = link;
	call->channel = c->channel;
	call->connect_timeout_s = connect_timeout_s;
	call->answered = {on_answer, call};
	call->alarm_rang = {on_alarm, call};
	call->checked = {on_check, call};
	link->promise = promise;
	link->call = call;
	/* The caller's release is the last one: the call goes with it. */
	tarq::promise::on_release(promise, [link] {
		std::lock_guard lock(link->mutex);
		link->promise = nullptr;
		if (link->call != nullptr) {
			link->call->context.TryCancel();
		}
	});

	::grpc::Slice slice(request->data, request->size);
	call->request = ::grpc::ByteBuffer(&slice, 1);
	if (deadline_s > 0) {
		call->context.set_deadline(std::chrono::system_clock::now() +
			std::chrono::seconds(std::max(deadline_s, kMinDeadlineSeconds)));
	}
	/*
	 * Waiting for the channel lets a call ride out a connection that is still
	 * being made; without a wait it fails as soon as the channel does. A
	 * connect wait shorter than the deadline needs an alarm of its own.
	 */
	call->context.set_wait_for_ready(connect_timeout_s > 0);
	bool alarm = connect_timeout_s > 0 &&
		(deadline_s <= 0 || connect_timeout_s < std::max(deadline_s, kMinDeadlineSeconds)) &&
		c->channel->GetState(true) != GRPC_CHANNEL_READY;

	{
		std::lock_guard lock(c->mutex);
		c->in_flight.insert(call);
		++c->live;
	}
	::grpc::CompletionQueue *queue = call->queue = queue_of(*c->queue);
	call->events_due = alarm ? 2 : 1;
	if (alarm) {
		call->connect_alarm = std::make_unique<::grpc::Alarm>();
		call->connect_alarm->Set(queue,
			std::chrono::system_clock::now() + std::chrono::seconds(connect_timeout_s),
			call->alarm_rang.tag());
	}
	call->reader = c->stub->PrepareUnaryCall(&call->context, call->log.method, call->request, queue);
	call->reader->StartCall();
	call->reader->Finish(&call->response, &call->status, call->answered.tag());
	return promise;
}

} // namespace

std::string tarq::grpc::target(const tarq_grpc_client *client)
{
	return client != nullptr ? client->target : std::string();
}

size_t tarq::grpc::live_grpc_objects()
{
	return live_objects.load();
}

tarq::detail::Slot<Transport> &tarq::grpc::transport_slot()
{
	/* Never destroyed: a client may be destroyed after static destructors. */
	static auto *slot = new tarq::detail::Slot<Transport>;
	return *slot;
}

/* ---- the C API ---- */

/*
 * An empty host or port 0 still makes a client: its calls fail with
 * UNAVAILABLE and say why, each time, where a missing client would be silent.
 */
tarq_grpc_client *tarq_grpc_client_create(const char *host, uint16_t port)
{
	if (host == nullptr) {
		tarq_log_error("gRPC client: no host\n");
		return nullptr;
	}
	std::string_view h = host;
	if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
		h = h.substr(1, h.size() - 2);
	}
	if (!valid_host(h)) {
		tarq_log_error("gRPC client: '%s' is no host name or address\n", host);
		return nullptr;
	}
	auto *c = new (std::nothrow) tarq_grpc_client();
	if (c == nullptr) {
		return nullptr;
	}
	bool v6 = h.find(':') != std::string_view::npos;
	c->target = (v6 ? "[" + std::string(h) + "]" : std::string(h)) + ":" + std::to_string(port);
	return c;
}

int tarq_grpc_client_set_certificate_key(tarq_grpc_client *client, const char *certificate,
	const char *private_key)
{
	if (client == nullptr) {
		return -1;
	}
	client->certificate.set(certificate, Credential::From::text);
	client->private_key.set(private_key, Credential::From::text);
	drop_channel(client);
	return 0;
}

int tarq_grpc_client_set_certificate_key_files(tarq_grpc_client *client, const char *certificate_file,
	const char *private_key_file)
{
	if (client == nullptr) {
		return -1;
	}
	client->certificate.set(certificate_file, Credential::From::file);
	client->private_key.set(private_key_file, Credential::From::file);
	drop_channel(client);
	return 0;
}

int tarq_grpc_client_set_verbose(tarq_grpc_client *client, int on)
{
	if (client == nullptr) {
		return -1;
	}
	client->verbose = on != 0;
	return 0;
}

tarq_promise *tarq_grpc_client_call(tarq_grpc_client *client, const char *method,
	const tarq_grpc_request *request, int deadline_s, int connect_timeout_s)
{
	/* No log line: the failed create said why, and a device would repeat it at every poll. */
	if (client == nullptr) {
		return nullptr;
	}
	if (method == nullptr || !*method) {
		tarq_log_error("gRPC call to %s: no method\n", client->target.c_str());
		return nullptr;
	}
	if (request == nullptr || (request->data == nullptr && request->size > 0)) {
		tarq_log_error("gRPC call to %s/%s: no request\n", client->target.c_str(), method);
		return nullptr;
	}
	static const char empty = 0;
	tarq_grpc_request req = *request;
	if (req.data == nullptr) {
		req.data = &empty;
	}

	CallLog log;
	log.target = client->target;
	log.method = method[0] == '/' ? method : std::string("/") + method;
	log.request_size = req.size;
	log.verbose = client->verbose.load();

	if (auto transport = transport_slot().current()) {
		return transport->call(client, std::move(log), method, &req, deadline_s, connect_timeout_s);
	}
	return network_call(client, std::move(log), &req, deadline_s, connect_timeout_s);
}

void tarq_grpc_client_destroy(tarq_grpc_client **client)
{
	if (client == nullptr || *client == nullptr) {
		return;
	}
	tarq_grpc_client *c = *client;
	*client = nullptr;

	for (const auto &transport : transport_slot().all()) {
		transport->cancel_calls_of(c);
	}

	{
		std::unique_lock lock(c->mutex);
		/* A cancel only queues the call's answer: it never runs here. */
		for (Call *call : c->in_flight) {
			call->cancelled_by_destroy = true;
			call->context.TryCancel();
			if (call->check) {
				call->check->context.TryCancel();
			}
		}
		c->idle.wait(lock, [c] { return c->live == 0; });
	}
	/* Every call is freed: the channel and the queue go on this thread. */
	drop_channel(c);
	c->queue.reset();
	delete c;
}
