/*
 * The host's gRPC client: unary calls over grpc++'s generic stub with TLS.
 *
 * A client is a target ("host:port") with the certificate and key it
 * presents. Its channel is made at the first call, when the CA file named by
 * the configuration and any certificate or key files are read. Every call
 * gets a promise; grpc's callback threads resolve it with a
 * tarq_grpc_response in tracked memory that the promise frees.
 *
 * Threads: a client's functions are called by one thread at a time (the
 * device's, or a probe's caller); completions and connect alarms run on
 * grpc's threads. The client's mutex guards its set of calls in flight, so
 * destroy can cancel them and wait until the last completion has run, and
 * the last call is gone, before anything is freed. A call owns its context and buffers until its
 * completion has run; the promise holds the response from then on.
 *
 * While a scripted transport exists (host/grpc_scripted.h), calls go to it
 * instead of a channel.
 */
#include "host/grpc.h"

#include <grpcpp/alarm.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>

#include "host/config.h"
#include "host/grpc_response.h"
#include "host/grpc_scripted.h"
#include "tarq/logger.h"
#include "tarq/obj2.h"
#include "tarq/utils.h"

namespace {

using namespace tarq::grpc;

/* A detections window can hold many; an answer larger than this is no sane one. */
constexpr int max_response_bytes = 64 * 1024 * 1024;
/* Certificates, keys and CA bundles are small; this only guards against reading a device node. */
constexpr std::streamsize max_pem_file_bytes = 4 * 1024 * 1024;

void wipe(std::string &secret)
{
	explicit_bzero(secret.data(), secret.size());
	secret.clear();
}

/* ---- key material and files ---- */

struct Credential {
	enum class From { nothing, text, file } from = From::nothing;
	std::string value; /* the PEM text, or the path of its file */

	void set(const char *v, From kind)
	{
		wipe(value);
		from = v ? kind : From::nothing;
		if (v)
			value = v;
	}
};

bool read_pem_file(const std::string &path, const char *what, const std::string &target,
	std::string &out)
{
	std::ifstream in(path, std::ios::binary);
	if (!in) {
		tarq_log_error("gRPC client for %s: cannot read %s '%s': %s\n", target.c_str(), what,
			path.c_str(), strerror(errno));
		return false;
	}
	std::ostringstream text;
	std::streamsize limit = max_pem_file_bytes;
	char buf[4096];
	while (in.read(buf, sizeof buf) || in.gcount() > 0) {
		limit -= in.gcount();
		if (limit < 0) {
			tarq_log_error("gRPC client for %s: %s '%s' is larger than %lld bytes\n",
				target.c_str(), what, path.c_str(), static_cast<long long>(max_pem_file_bytes));
			return false;
		}
		text.write(buf, in.gcount());
	}
	if (in.bad()) {
		tarq_log_error("gRPC client for %s: cannot read %s '%s'\n", target.c_str(), what, path.c_str());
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
	for (unsigned char ch : host)
		if (!isalnum(ch) && !strchr(".-_:%", ch))
			return false;
	return true;
}

} // namespace

namespace {

/* ---- calls over the network ---- */

/*
 * Counts a call among its client's live ones until the call's last member is
 * gone. The call's context and channel hold references to the channel; when
 * the last of them goes on a grpc thread, grpc ends its own completion queue
 * on that very thread and frees it twice. Destroy waits for this count, so
 * the client's own reference, dropped by its caller, is the last.
 */
class LiveCall {
public:
	explicit LiveCall(tarq_grpc_client *client);
	~LiveCall();
	LiveCall(const LiveCall &) = delete;
	LiveCall &operator=(const LiveCall &) = delete;

private:
	tarq_grpc_client *client_;
};

struct Call {
	explicit Call(tarq_grpc_client *c) : live(c), client(c) {}

	LiveCall live; /* first, so that it goes last */
	tarq_grpc_client *client = nullptr;
	CallLog log;
	::grpc::ClientContext context;
	::grpc::ByteBuffer request;
	::grpc::ByteBuffer response;
	tarq_promise *promise = nullptr; /* the call's own reference */
	int connect_timeout_s = 0;
	std::atomic<bool> connect_timed_out{false};
	std::atomic<bool> cancelled_by_destroy{false};
	/* Calls that wait for a connection: its state tells a missing
	 * connection from a slow server when the call ends. */
	std::shared_ptr<::grpc::Channel> channel;
	std::unique_ptr<::grpc::Alarm> connect_alarm;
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

	std::mutex mutex;
	std::condition_variable idle;
	std::map<Call *, std::shared_ptr<Call>> in_flight;
	size_t live_calls = 0; /* Calls not yet destroyed, in flight or not */

	~tarq_grpc_client()
	{
		wipe(certificate.value);
		wipe(private_key.value);
	}
};

namespace {

LiveCall::LiveCall(tarq_grpc_client *client) : client_(client)
{
	std::lock_guard lock(client_->mutex);
	++client_->live_calls;
}

LiveCall::~LiveCall()
{
	std::lock_guard lock(client_->mutex);
	--client_->live_calls;
	client_->idle.notify_all();
}

bool make_channel(tarq_grpc_client *c)
{
	::grpc::SslCredentialsOptions ssl;
	std::string ca_file(tarq::config::grpc_ca_file());
	if (!ca_file.empty() && !read_pem_file(ca_file, "CA file ([grpc] ca_file)", c->target, ssl.pem_root_certs))
		return false;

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
	if (!name_override.empty())
		args.SetSslTargetNameOverride(name_override);
	args.SetMaxReceiveMessageSize(max_response_bytes);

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
	return true;
}

void drop_channel(tarq_grpc_client *c)
{
	c->stub.reset();
	c->channel.reset();
}

void finish(Call *call, const ::grpc::Status &status)
{
	if (call->connect_alarm)
		call->connect_alarm->Cancel();

	std::string data;
	if (status.ok() && call->response.Valid()) {
		std::vector<::grpc::Slice> slices;
		if (call->response.Dump(&slices).ok()) {
			data.reserve(call->response.Length());
			for (const auto &s : slices)
				data.append(reinterpret_cast<const char *>(s.begin()), s.size());
		}
	}
	int code = status.error_code();
	std::string text = status.error_message();
	if (call->connect_timed_out && code == code_cancelled) {
		code = code_unavailable;
		text = "no connection within " + std::to_string(call->connect_timeout_s) + " s";
	} else if (code == code_deadline_exceeded && call->channel &&
		call->channel->GetState(false) != GRPC_CHANNEL_READY) {
		/* A call that waited for its channel until the deadline never
		 * reached the server: say so, or a refused handshake reads like
		 * a slow server. */
		code = code_unavailable;
		text = "no connection to " + call->client->target + " within " +
			std::to_string(call->connect_timeout_s) +
			" s: the server cannot be reached or refused the TLS handshake";
	} else if (call->cancelled_by_destroy && code == code_cancelled) {
		text = "cancelled: the client was destroyed";
	}
	deliver(call->promise, call->log, data, code, text);
	call->promise = nullptr;

	/* The last touch of the client: destroy may free it once we unlock. */
	tarq_grpc_client *c = call->client;
	std::shared_ptr<Call> self;
	{
		std::lock_guard lock(c->mutex);
		auto it = c->in_flight.find(call);
		self = std::move(it->second);
		c->in_flight.erase(it);
		c->idle.notify_all();
	}
}

tarq_promise *network_call(tarq_grpc_client *c, CallLog log, const tarq_grpc_request *request,
	int deadline_s, int connect_timeout_s)
{
	if (!c->channel && !make_channel(c))
		return nullptr;

	auto call = std::make_shared<Call>(c);
	call->log = std::move(log);
	call->connect_timeout_s = connect_timeout_s;
	::grpc::Slice slice(request->data, request->size);
	call->request = ::grpc::ByteBuffer(&slice, 1);
	call->promise = make_call_promise();
	if (!call->promise)
		return nullptr;

	if (deadline_s > 0)
		call->context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(deadline_s));
	/*
	 * Waiting for the channel lets a call ride out a connection that is still
	 * being made; without a wait it fails as soon as the channel does. A
	 * shorter connect wait than the deadline needs an alarm of its own.
	 */
	call->context.set_wait_for_ready(connect_timeout_s > 0);
	if (connect_timeout_s > 0)
		call->channel = c->channel;
	if (connect_timeout_s > 0 && (deadline_s <= 0 || connect_timeout_s < deadline_s) &&
		c->channel->GetState(true) != GRPC_CHANNEL_READY)
		call->connect_alarm = std::make_unique<::grpc::Alarm>();

	tarq_promise *for_caller = call->promise;
	ao2_t_ref(for_caller, +1, "grpc call for caller");
	{
		std::lock_guard lock(c->mutex);
		c->in_flight.emplace(call.get(), call);
	}
	if (call->connect_alarm) {
		std::weak_ptr<Call> weak = call;
		call->connect_alarm->Set(std::chrono::system_clock::now() + std::chrono::seconds(connect_timeout_s),
			[weak](bool fired) {
				auto call = weak.lock();
				if (!fired || !call || call->channel->GetState(false) == GRPC_CHANNEL_READY)
					return;
				call->connect_timed_out = true;
				call->context.TryCancel();
			});
	}
	Call *raw = call.get();
	c->stub->UnaryCall(&raw->context, raw->log.method, ::grpc::StubOptions(), &raw->request,
		&raw->response, [raw](::grpc::Status status) { finish(raw, status); });
	return for_caller;
}

} // namespace

std::string tarq::grpc::target(const tarq_grpc_client *client)
{
	return client ? client->target : std::string();
}

/* ---- the C API ---- */

/*
 * An empty host or port 0 still makes a client: its calls fail with
 * UNAVAILABLE and say why, each time, where a missing client would be silent.
 */
tarq_grpc_client *tarq_grpc_client_create(const char *host, uint16_t port)
{
	if (!host) {
		tarq_log_error("gRPC client: no host\n");
		return nullptr;
	}
	std::string_view h = host;
	if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
		h = h.substr(1, h.size() - 2);
	if (!valid_host(h)) {
		tarq_log_error("gRPC client: '%s' is no host name or address\n", host);
		return nullptr;
	}
	auto *c = new (std::nothrow) tarq_grpc_client();
	if (!c)
		return nullptr;
	bool v6 = h.find(':') != std::string_view::npos;
	c->target = (v6 ? "[" + std::string(h) + "]" : std::string(h)) + ":" + std::to_string(port);
	return c;
}

int tarq_grpc_client_set_certificate_key(tarq_grpc_client *client, const char *certificate,
	const char *private_key)
{
	if (!client)
		return -1;
	client->certificate.set(certificate, Credential::From::text);
	client->private_key.set(private_key, Credential::From::text);
	drop_channel(client);
	return 0;
}

int tarq_grpc_client_set_certificate_key_files(tarq_grpc_client *client,
	const char *certificate_file, const char *private_key_file)
{
	if (!client)
		return -1;
	client->certificate.set(certificate_file, Credential::From::file);
	client->private_key.set(private_key_file, Credential::From::file);
	drop_channel(client);
	return 0;
}

int tarq_grpc_client_set_verbose(tarq_grpc_client *client, int on)
{
	if (!client)
		return -1;
	client->verbose = on != 0;
	return 0;
}

tarq_promise *tarq_grpc_client_call(tarq_grpc_client *client, const char *method,
	const tarq_grpc_request *request, int deadline_s, int connect_timeout_s)
{
	/* No log line: the failed create said why, and a device would repeat it at every poll. */
	if (!client)
		return nullptr;
	if (!method || !*method) {
		tarq_log_error("gRPC call to %s: no method\n", client->target.c_str());
		return nullptr;
	}
	if (!request || (!request->data && request->size > 0)) {
		tarq_log_error("gRPC call to %s/%s: no request\n", client->target.c_str(), method);
		return nullptr;
	}
	static const char empty = 0;
	tarq_grpc_request req = *request;
	if (!req.data)
		req.data = &empty;

	CallLog log;
	log.target = client->target;
	log.method = method[0] == '/' ? method : std::string("/") + method;
	log.request_size = req.size;
	log.verbose = client->verbose.load();

	tarq_promise *scripted = nullptr;
	if (tarq::grpc::scripted_call(client, log, method, &req, deadline_s, connect_timeout_s, &scripted))
		return scripted;
	return network_call(client, std::move(log), &req, deadline_s, connect_timeout_s);
}

void tarq_grpc_client_destroy(tarq_grpc_client **client)
{
	if (!client || !*client)
		return;
	tarq_grpc_client *c = *client;
	*client = nullptr;

	tarq::grpc::cancel_scripted_calls(c);

	std::vector<std::shared_ptr<Call>> calls;
	{
		std::lock_guard lock(c->mutex);
		for (auto &[raw, call] : c->in_flight) {
			call->cancelled_by_destroy = true;
			calls.push_back(call);
		}
	}
	/* Unlocked: a cancel may run the completion on this very thread. */
	for (auto &call : calls)
		call->context.TryCancel();
	calls.clear();
	{
		std::unique_lock lock(c->mutex);
		c->idle.wait(lock, [c] { return c->in_flight.empty() && c->live_calls == 0; });
	}
	delete c;
}
