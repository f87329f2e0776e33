// The bandwidth test against the service mock and the Node fake broker.
#include <chrono>
#include <string>

#include "delivery/bandwidthcheck.h"
#include "net/flood_peer.h"
#include "net/services_api.h"
#include "net/silent_peer.h"
#include "support/fake_broker.h"

namespace {

// A broker of an earlier test where one is free.
brokertest::FakeBrokerOptions bandwidth_reused_broker() {
    brokertest::FakeBrokerOptions o;
    o.reuse = true;
    return o;
}

}  // namespace

// One transport serves all four runs. The mock's configuration and the broker's state change
// between them, so the order of the steps matters.
TEST(TestUploadBandwidthBroker, PrintsSerialAndParallelResultsAndRefusesFailures) {
    cmstest::CmsMock cms(cmstest::kReusedPeer);
    brokertest::FakeBroker broker(bandwidth_reused_broker());
    ASSERT_TRUE(cms.ready());
    ASSERT_TRUE(broker.ready());
    ASSERT_TRUE(cms.configure(broker.service_config()));
    auto transport = std::make_shared<quarlo::ServicesApi>(cms.base_url());
    quarlo::BandwidthTestOptions fast;
    fast.attempts = 3;
    // The default pause is 1000 ms; 1 ms keeps the retry after the scripted 500 from slowing the
    // test.
    fast.retryPauseMs = 1;

    // One scripted reply fails one upload. With three attempts allowed, the retry succeeds and the
    // run still returns 0.
    ASSERT_TRUE(broker.script("upload", cmstest::parse_json_text(R"([{"http":500}])")));
    testing::internal::CaptureStdout();
    int const ok = quarlo::test_upload_bandwidth(transport, "u", "k", "b-7", fast);
    std::string const out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ok, 0);
    // Each text is searched for on its own, so the loop shows that a line was printed, not in
    // which order. 31457280 is 15 parallel uploads of 2097152 bytes.
    for (char const* line : {"Starting bandwidth test\n", "Using broker: ", "\nserial test 2\n", "Upload 500 error, will retry...\n",
                             "\nparallel test 4.2\n", "parallel test result 0.0\n", "2097152 bytes in ",
                             "\nAggregate bandwidth for parallel uploads:\n", "31457280 bytes in "}) {
        EXPECT_NE(out.find(line), std::string::npos) << line;
    }
    Json::Value const uploads = broker.record_list("uploads");
    int accepted = 0;
    for (auto const& u : uploads) {
        // The refused upload is in this list too, so it must also have been signed, hashed and
        // sized correctly. 2097152 is 2 MiB.
        EXPECT_TRUE(u["auth_ok"].asBool());
        EXPECT_TRUE(u["sha1_ok"].asBool());
        EXPECT_EQ(u["size"].asInt(), 2097152);
        accepted += u["status"].asInt() == 200;
    }
    // 3 serial and 15 parallel uploads make 18. The attempt answered with 500 is recorded but not
    // counted, so a lost retry would give 17.
    EXPECT_EQ(accepted, 18);
    auto const lists = cms.forms("dralox/getbrokers");
    // One list request covers the whole run. The assertion also guards the index below, which
    // would be out of range on an empty result.
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0]["specificBroker"].asString(), "b-7");
    auto const ends = cms.forms("dralox/end");
    ASSERT_EQ(ends.size(), 1u);
    // The end form carries the error although the run returned 0, because the retry made up for
    // it.
    EXPECT_EQ(ends[0]["error"].asString(), "1");

    // A failed login, an empty broker list and a dead broker give -1.
    testing::internal::CaptureStdout();
    EXPECT_EQ(quarlo::test_upload_bandwidth(transport, "u", "wrong", nullptr, fast), -1);
    Json::Value none(Json::objectValue);
    none["brokers"] = Json::Value(Json::arrayValue);
    ASSERT_TRUE(cms.configure(none));
    EXPECT_EQ(quarlo::test_upload_bandwidth(transport, "u", "k", nullptr, fast), -1);
    // The empty list would otherwise still be served, and the run would fail before it tried the
    // stopped broker. Stopping comes last because no later step here needs this broker.
    ASSERT_TRUE(cms.configure(broker.service_config()));
    broker.stop();
    EXPECT_EQ(quarlo::test_upload_bandwidth(transport, "u", "k", nullptr, fast), -1);
    std::string const failures = testing::internal::GetCapturedStdout();
    // The three failing runs share one capture, so these searches show that a message appeared,
    // not which run printed it.
    EXPECT_NE(failures.find("Authentication Failed\n"), std::string::npos);
    EXPECT_NE(failures.find("giving up\n"), std::string::npos);
}

// A broker that takes the body and never answers, or answers with an endless
// body, ends each attempt after the stall time (not the 120 s time-out), and
// the whole test ends by its bound; an endless answer is not kept in memory.
// Failed uploads stay out of the averages.
TEST(TestUploadBandwidthBroker, StallingBrokersEndWithinTheBound) {
    quarlo::BandwidthTestOptions const defaults;
    EXPECT_EQ(defaults.attempts, 10);
    EXPECT_EQ(defaults.retryPauseMs, 1000);
    EXPECT_EQ(defaults.attemptTimeoutMs, 120000);
    EXPECT_EQ(defaults.stallMs, 5000);
    EXPECT_EQ(defaults.totalMs, 120000);

    cmstest::CmsMock cms(cmstest::kReusedPeer);
    ASSERT_TRUE(cms.ready());
    auto transport = std::make_shared<quarlo::ServicesApi>(cms.base_url());
    struct Case {
        char const* name;
        bool flood;  // an endless answer, else no answer at all
        // Each case sets the limit it does not test to 600000 ms, far beyond the 60 s checked
        // below, so only the other limit can end the run in time.
        int stallMs;
        int totalMs;
    };
    Case const cases[] = {
        {"silent broker, stall check", false, 300, 600000},
        {"silent broker, whole-test bound", false, 600000, 1500},
        {"endless answer, stall check", true, 300, 600000},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        nettest::SilentPeer silent;
        nettest::FloodPeer flood;
        ASSERT_TRUE(silent.ready() && flood.ready());
        std::string const base = c.flood ? flood.base_url() : silent.base_url();
        std::string const host_port = base.substr(std::string("http://").size());
        Json::Value config(Json::objectValue);
        Json::Value b(Json::objectValue);
        b["id"] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
        b["hostname"] = "127.0.0.1";
        b["broker_path"] = host_port;
        b["port"] = std::stoi(host_port.substr(host_port.find(':') + 1));
        b["zone"] = "test";
        config["brokers"].append(b);
        config["slicingKey"] = brokertest::FakeBrokerOptions().slicing_key;
        ASSERT_TRUE(cms.configure(config));
        quarlo::BandwidthTestOptions o;
        // Without retries, the 18 uploads are at most 18 attempts, which keeps the stall cases
        // short.
        o.attempts = 1;
        o.retryPauseMs = 1;
        o.stallMs = c.stallMs;
        o.totalMs = c.totalMs;
        long long const before = nettest::resident_bytes();
        long long peak = 0;
        auto const start = std::chrono::steady_clock::now();
        testing::internal::CaptureStdout();
        int result = 0;
        {
            // The sampler lives only as long as the run, and its peak is read before it is
            // destroyed, hence the variable outside the block.
            nettest::ResidentSampler sampler;
            result = quarlo::test_upload_bandwidth(transport, "u", "k", nullptr, o);
            peak = sampler.peak();
        }
        std::string const out = testing::internal::GetCapturedStdout();
        double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(result, -1);
        // 18 attempts of 0.3 s take about 2 to 5 s, the bound 1.5 s; one attempt
        // held to its time-out would take 120 s.
        EXPECT_LT(seconds, 60.0);
        // 64LL << 20 is 64 MiB. The values are signed, so a peak below the starting size gives a
        // negative difference and passes.
        EXPECT_LT(peak - before, 64LL << 20) << "resident memory grew from " << before << " to " << peak;
        EXPECT_NE(out.find("\nFinal average:\nno successful upload\n"), std::string::npos) << out;
        // Catches a negative fraction such as -0.5, which a failed upload counted into an average
        // could produce.
        EXPECT_EQ(out.find("-0."), std::string::npos) << out;
    }

    // One failed upload among successful ones: the averages are of the
    // successful ones.
    brokertest::FakeBroker broker(bandwidth_reused_broker());
    ASSERT_TRUE(broker.ready());
    // Replaces the last case's configuration, which still names a peer that no longer exists.
    ASSERT_TRUE(cms.configure(broker.service_config()));
    ASSERT_TRUE(broker.script("upload", cmstest::parse_json_text(R"([{"http":500}])")));
    quarlo::BandwidthTestOptions once;
    // A single attempt turns the scripted 500 into a failed upload instead of a retry. The other
    // limits keep their defaults.
    once.attempts = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(quarlo::test_upload_bandwidth(transport, "u", "k", nullptr, once), 0);
    std::string const out = testing::internal::GetCapturedStdout();
    // The 500 hits the first serial upload, so the running average has nothing to count yet. The
    // run still returns 0 because later uploads succeed.
    EXPECT_NE(out.find("this test:\nfailed\naverage:\nno successful upload\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("bytes in -"), std::string::npos) << out;
    // The full 15 x 2097152 bytes show that the failure fell in the serial part and no parallel
    // upload was lost.
    EXPECT_NE(out.find("\nAggregate bandwidth for parallel uploads:\n31457280 bytes in "), std::string::npos) << out;
}
