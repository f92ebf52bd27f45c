/*
 * The probe's one wait: a server that takes the call and never answers ends
 * the probe after 15 s with the wait's reason. It takes its 15 s, so it runs
 * with the slow tests.
 *
 * The probe runs on the test's thread; the server holds the call on grpc's.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tarq/discovery.h"
#include "tarq/obj2.h"
#include "tarq/utils.h"

#include "probe_fixture.h"
#include "sintela.h"

namespace {

using zentrop_test::make_category;
using zentrop_test::pki;

class ProbeWait : public zentrop_test::ProbeServer {};

TEST_F(ProbeWait, NoAnswerWithinFifteenSeconds)
{
	server_->fault_next(onyx_sim::Method::status, onyx_sim::Fault::silence());
	auto cfg = make_category({{"host", "127.0.0.1"}, {"port", port_},
		{"certificate_file", pki("client.pem")}, {"privatekey_file", pki("client.key")}});
	char *error = nullptr;
	tarq_discovery_item *item = sintela_sensor_probe(cfg.get(), &error);
	EXPECT_STREQ(error, (std::string("Error: ") + strerror(ETIMEDOUT)).c_str());
	ASSERT_NE(item, nullptr);
	EXPECT_STREQ(item->interface, "");
	tarq_free(error);
	ao2_cleanup(item);
	EXPECT_EQ(status_calls(), 1u);
}

} // namespace
