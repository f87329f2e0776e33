// The bandwidth test against the service mock and the Node fake broker.
#include <string>

#include "delivery/bandwidthcheck.h"
#include "net/services_api.h"
#include "support/fake_broker.h"

TEST(TestUploadBandwidthBroker, PrintsSerialAndParallelResultsAndRefusesFailures) {
    cmstest::CmsMock cms(cmstest::kReusedPeer);
    brokertest::FakeBroker broker({.reuse = true});
    ASSERT_TRUE(cms.ready());
    ASSERT_TRUE(broker.ready());
    ASSERT_TRUE(cms.configure(broker.service_config()));
    auto transport = std::make_shared<quarlo::ServicesApi>(cms.base_url());
    quarlo::BandwidthTestOptions fast;
    fast.attempts = 3;
    fast.retryPauseMs = 1;

    ASSERT_TRUE(broker.script("upload", cmstest::parse_json_text(R"([{"http":500}])")));
    testing::internal::CaptureStdout();
    int const ok = quarlo::test_upload_bandwidth(transport, "u", "k", "b-7", fast);
    std::string const out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, 0);
    for (char const* line : {"Starting bandwidth test\n", "Using broker: ", "\nserial test 2\n", "Upload 500 error, will retry...\n",
                             "\nparallel test 4.2\n", "parallel test result 0.0\n", "2097152 bytes in ",
                             "\nAggregate bandwidth for parallel uploads:\n", "31457280 bytes in "}) {
        EXPECT_NE(out.find(line), std::string::npos) << line;
    }
    Json::Value const uploads = broker.record_list("uploads");
    int accepted = 0;
    for (auto const& u : uploads) {
        EXPECT_TRUE(u["auth_ok"].asBool());
        EXPECT_TRUE(u["sha1_ok"].asBool());
        EXPECT_EQ(u["size"].asInt(), 2097152);
        accepted += u["status"].asInt() == 200;
    }
    EXPECT_EQ(accepted, 18);
    auto const lists = cms.forms("dralox/getbrokers");
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0]["specificBroker"].asString(), "b-7");
    auto const ends = cms.forms("dralox/end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["error"].asString(), "1");

    // A failed login, an empty broker list and a dead broker give -1.
    testing::internal::CaptureStdout();
    EXPECT_EQ(quarlo::test_upload_bandwidth(transport, "u", "wrong", nullptr, fast), -1);
    Json::Value none(Json::objectValue);
    none["brokers"] = Json::Value(Json::arrayValue);
    ASSERT_TRUE(cms.configure(none));
    EXPECT_EQ(quarlo::test_upload_bandwidth(transport, "u", "k", nullptr, fast), -1);
    ASSERT_TRUE(cms.configure(broker.service_config()));
    broker.stop();
    EXPECT_EQ(quarlo::test_upload_bandwidth(transport, "u", "k", nullptr, fast), -1);
    std::string const failures = testing::internal::GetCapturedStdout();
    EXPECT_NE(failures.find("Authentication Failed\n"), std::string::npos);
    EXPECT_NE(failures.find("giving up\n"), std::string::npos);
}
