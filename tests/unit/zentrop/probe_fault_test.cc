/*
 * The probe's outcomes that a server cannot cause: the request that does not
 * encode, the call that does not start, and the item that cannot be made
 * (for the probe, and as the console prints it). Link-time wrappers (see
 * CMakeLists.txt: -Wl,--wrap) fail one host call when a test arms them and
 * pass every other call through.
 *
 * Everything runs on the test's thread; the server answers on grpc's.
 */
#include <string>

#include <gtest/gtest.h>

#include <pb_encode.h>

#include "tarq/cli.h"
#include "tarq/discovery.h"
#include "tarq/grpc.h"
#include "tarq/obj2.h"
#include "tarq/utils.h"

#include "fault_injection.h"
#include "probe_fixture.h"
#include "sintela.h"

namespace {

enum class Fault {
	none,
	encode,
	call,
	item
};
zentrop_test::FaultInjection<Fault> faults;

} // namespace

extern "C" {
bool __real_pb_encode(pb_ostream_t *stream, const pb_msgdesc_t *fields, const void *src_struct);
struct tarq_promise *__real_tarq_grpc_client_call(struct tarq_grpc_client *client, const char *method,
	const struct tarq_grpc_request *request, int deadline_s, int connect_timeout_s);
struct tarq_discovery_item *__real_tarq_discovery_item_alloc(void);

bool __wrap_pb_encode(pb_ostream_t *stream, const pb_msgdesc_t *fields, const void *src_struct)
{
	if (faults.fire(Fault::encode)) {
		PB_RETURN_ERROR(stream, "stream full");
	}
	return __real_pb_encode(stream, fields, src_struct);
}

struct tarq_promise *__wrap_tarq_grpc_client_call(struct tarq_grpc_client *client, const char *method,
	const struct tarq_grpc_request *request, int deadline_s, int connect_timeout_s)
{
	return faults.fire(Fault::call)
		? nullptr
		: __real_tarq_grpc_client_call(client, method, request, deadline_s, connect_timeout_s);
}

struct tarq_discovery_item *__wrap_tarq_discovery_item_alloc(void)
{
	return faults.fire(Fault::item) ? nullptr : __real_tarq_discovery_item_alloc();
}
}

namespace {

using zentrop_test::make_category;
using zentrop_test::pki;

class ProbeFault : public zentrop_test::ProbeServer {};

TEST_F(ProbeFault, HostCallsThatFail)
{
	const struct {
		const char *name;
		Fault fault;
		const char *error; /* nullptr: none */
		bool item;
		size_t calls;
	} cases[] = {
		{"request does not encode", Fault::encode, "Encoding failed: stream full", true, 0},
		{"call does not start", Fault::call, "gRPC call failed: internal error", true, 0},
		{"no item: the server still answers", Fault::item, nullptr, false, 1},
	};
	for (const auto &c : cases) {
		auto cfg = make_category({{"host", "127.0.0.1"}, {"port", port_},
			{"certificate_file", pki("client.pem")}, {"privatekey_file", pki("client.key")}});
		const size_t before = status_calls();
		faults.arm(c.fault);
		char *error = nullptr;
		tarq_discovery_item *item = sintela_sensor_probe(cfg.get(), &error);
		EXPECT_TRUE(faults.fired()) << c.name;
		EXPECT_STREQ(error, c.error) << c.name;
		EXPECT_EQ(item != nullptr, c.item) << c.name;
		tarq_free(error);
		ao2_cleanup(item);
		EXPECT_EQ(status_calls() - before, c.calls) << c.name;
	}
}

TEST_F(ProbeFault, ConsoleSaysWhenNoItemCameBack)
{
	zentrop_test::Console console;
	const std::string url = "https://127.0.0.1:" + port_;
	const std::string cert = pki("client.pem"), key = pki("client.key");
	const char *argv[] = {"sensor", "probe", "sintela", url.c_str(), cert.c_str(), key.c_str(), nullptr};
	tarq_cli_entry entry{};
	tarq_cli_args args{console.fd(), 6, argv, nullptr, nullptr, 0, 0};
	faults.arm(Fault::item);
	EXPECT_EQ(cli_handle_probe(&entry, CLI_HANDLER, &args), nullptr);
	EXPECT_TRUE(faults.fired());
	EXPECT_EQ(console.read_all(), "Probing '" + url + "'. Please wait...\nERROR: 'No discovery item'\n");
	EXPECT_EQ(status_calls(), 1u);
}

} // namespace
