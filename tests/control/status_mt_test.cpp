// Status document settings, the check-in against the local service stand-in,
// and the component's two threads.
#include <gtest/gtest.h>
#include <json/value.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/status.h"
#include "graph/graphmessage.h"
#include "net/quarloapi.h"
#include "net/services_api.h"
#include "support/cms_mock_server.h"
#include "support/component_harness.h"

namespace {

// Counters that grow by a fixed step at every read, counting the reads.
class StatusTestNicProvider : public INetworkInterfaceInfoProvider {
public:
    NetworkInterfaceMap GetNetworkInterfaceInfo() const override {
        // fetch_add returns the count before this read, so n starts at 1: the first read gives
        // 1000000 and 500000, the second 2000000 and 1000000.
        uint64_t const n = reads.fetch_add(1) + 1;
        auto map = std::make_shared<std::map<std::string, std::shared_ptr<INetworkInterfaceInfo>>>();
        (*map)["eth9"] = std::make_shared<NetworkInterfaceInfoSimple>(n * 1000000, n * 500000);
        return map;
    }
    // Mutable because the const method above counts in it, and atomic because a test polls it
    // while the component's thread is reading.
    mutable std::atomic<uint64_t> reads{0};
};

// Polls every 5 ms. The condition is tested before the deadline, so one that already holds
// succeeds even with ms = 0. A timeout returns false instead of failing the test, so callers
// assert on the result.
bool status_test_wait_for(std::function<bool()> const& done, int ms = 5000) {
    auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Accepts a form field either as JSON text, which it parses, or as a value that is already parsed.
Json::Value status_test_form_json(Json::Value const& v) {
    return v.isString() ? cmstest::parse_json_text(v.asString()) : v;
}

// The default of 10 s between network samples is far longer than these tests run, so only a test
// that passes a small nic_ms sees repeated sampling.
StatusComponent::Options status_test_options(std::shared_ptr<StatusTestNicProvider> const& nic, int checkin_ms = 20,
                                             int nic_ms = 10000) {
    StatusComponent::Options o;
    o.checkin_ms = checkin_ms;
    o.nic_ms = nic_ms;
    o.nic_provider = nic;
    return o;
}

}  // namespace

TEST(StatusComponentSettings, KeysLandWhereTheyBelong) {
    // The API may be null here because this test never calls Init or checks in; it only stores
    // settings and reads the document back.
    StatusComponent s(nullptr, status_test_options(std::make_shared<StatusTestNicProvider>()));
    // The "status_" and "ustatus_" prefixes are dropped, so this one is found as "method" below.
    // Exact names such as ustatus_quarlo_dns go to a place of their own, here under connect_info.
    s.SetStr("status_method", "broker");
    s.SetStr("ustatus_quarlo_dns", "enc1.example");
    s.SetStr("ustatus_quarlo_dns_extra", "x");  // an ordinary ustatus_ key
    s.SetStr("cms_dralox_id", "d1");
    s.SetStr("NewVuskID", "v9");
    s.SetStr("unrelated", "ignored");
    s.SetInt("status_slices", 12);
    s.SetJSON("public_ip", Json::Value("1.2.3.4"));
    s.SetStr("profileStr", "{\"name\": \"no id\"}");
    Json::Value doc;
    // "unified_status" and "status", used further down, both return the status document.
    ASSERT_TRUE(s.QueryJSON("unified_status", doc));
    EXPECT_EQ(doc["method"].asString(), "broker");
    EXPECT_EQ(doc["connect_info"]["public_ip"].asString(), "1.2.3.4");
    EXPECT_EQ(doc["connect_info"]["quarlo_dns"].asString(), "enc1.example");
    EXPECT_EQ(doc["quarlo_dns_extra"].asString(), "x");
    EXPECT_EQ(doc["dralox_id"].asString(), "d1");
    EXPECT_EQ(doc["lastVuskID"].asString(), "v9");
    EXPECT_EQ(doc["slices"].asInt64(), 12);
    EXPECT_FALSE(doc.isMember("unrelated"));
    EXPECT_FALSE(doc.isMember("current_profile"));  // no "id": parsed again next time

    s.SetStr("ustatus_quarlo_dns", "enc2.example");
    s.SetStr("profileStr", "not json");  // refused, nothing raised
    // Nested deeper than the JSON reader goes: refused the same way.
    EXPECT_NO_THROW(s.SetStr("profileStr", ("{\"id\": 6, \"rays\": " + std::string(100000, '[')).c_str()));
    // The refused texts above did not use up the single profile slot, so this is the first profile
    // with an id and it is the one kept.
    s.SetStr("profileStr", "{\"id\": 7}");
    s.SetStr("profileStr", "{\"id\": 8}");  // the first profile stays
    ASSERT_TRUE(s.QueryJSON("status", doc));
    EXPECT_EQ(doc["connect_info"]["quarlo_dns"].asString(), "enc2.example");
    // The second value replaced the one under connect_info; it must not appear at the top level as
    // an ordinary ustatus_ key would.
    EXPECT_FALSE(doc.isMember("quarlo_dns"));
    EXPECT_EQ(doc["current_profile"].asInt(), 7);
    // Starts at -1, a value the component should not give, so the 1 below must come from the
    // query. With no signal reported yet the component counts as healthy.
    long long healthy = -1;
    EXPECT_TRUE(s.QueryInt("failover_healthy", healthy));
    EXPECT_EQ(healthy, 1);
    // QueryInt refuses a key it does not serve by returning false, and QueryJSON below does the
    // same.
    EXPECT_FALSE(s.QueryInt("state", healthy));
    EXPECT_FALSE(s.QueryJSON("other", doc));
}

// The broker delivery comes before the status component and may name its
// first broker before the component starts: the start keeps it, and says
// "none" only while no broker was named.
TEST(StatusComponentSettings, TheStartKeepsTheBrokerAlreadyNamed) {
    for (bool named : {true, false}) {
        SCOPED_TRACE(named);
        StatusComponent s(nullptr, status_test_options(std::make_shared<StatusTestNicProvider>()));
        if (named) {
            s.SetStr("ustatus_brokerid", "b-first");
            s.SetStr("ustatus_brokerzone", "zone-a");
        }
        s.Init();
        Json::Value doc;
        ASSERT_TRUE(s.QueryJSON("status", doc));
        EXPECT_EQ(doc["brokerid"].asString(), named ? "b-first" : "none");
        EXPECT_EQ(doc["brokerzone"].asString(), named ? "zone-a" : "none");
        // A broker named after the start replaces either value, the earlier name as well as
        // "none".
        s.SetStr("ustatus_brokerid", "b-next");
        ASSERT_TRUE(s.QueryJSON("status", doc));
        EXPECT_EQ(doc["brokerid"].asString(), "b-next");
        s.Cleanup();
    }
}

TEST(StatusComponentSettings, MetaFollowsVuskBoundaries) {
    StatusComponent s(nullptr, status_test_options(std::make_shared<StatusTestNicProvider>()));
    harnesstest::ComponentHarness h(&s);
    Json::Value permanent;
    permanent["show"] = "news";
    Json::Value resume;
    // The resume meta is wrapped in a "meta" object, as in a message, while the permanent meta
    // above is the bare object.
    resume["meta"]["episode"] = 4;
    s.SetJSON("permanent_meta", Json::Value());  // null: ignored
    s.SetJSON("permanent_meta", permanent);
    s.SetJSON("resume_initial_meta", resume);
    s.SetJSON("resume_initial_meta", Json::Value());  // null: ignored

    // The start of a vusk merges three sources: "show" from the permanent meta, "episode" from the
    // resume meta and "title" from the message itself. The test does not delete the messages it
    // hands to Consume.
    auto* start = new GraphMessage();
    start->startVusk = 1;
    start->meta["meta"]["title"] = "Morning";
    s.Consume(start);
    Json::Value doc;
    s.QueryJSON("status", doc);
    EXPECT_EQ(doc["meta"]["show"].asString(), "news");
    EXPECT_EQ(doc["meta"]["episode"].asInt(), 4);
    EXPECT_EQ(doc["meta"]["title"].asString(), "Morning");

    auto* end = new GraphMessage();
    end->endVusk = 1;
    s.Consume(end);
    // This start carries no meta of its own, so only the permanent part may be left. A "title"
    // here would mean that the previous vusk's meta leaked into this one.
    auto* next = new GraphMessage();
    next->startVusk = 1;
    s.Consume(next);
    s.QueryJSON("status", doc);
    EXPECT_EQ(doc["meta"]["show"].asString(), "news");
    EXPECT_FALSE(doc["meta"].isMember("episode"));  // the resume meta is forgotten at the end
    EXPECT_FALSE(doc["meta"].isMember("title"));
    EXPECT_EQ(h.forwarded().size(), 3u);  // messages pass on unchanged
}

TEST(StatusComponentCheckIn, SendsTheDocumentAndPassesTheReplyOn) {
    cmstest::CmsMock cms{cmstest::kReusedPeer};
    ASSERT_TRUE(cms.ready());
    auto api = QuarloAPI::create(std::make_shared<quarlo::ServicesApi>(cms.base_url()));
    ASSERT_TRUE(api->AuthenticateWithApiKey("u", "k", "app"));
    Json::Value reply;
    reply["error"] = 0;
    reply["schedule"]["breaks"] = Json::Value(Json::arrayValue);
    reply["commands"].append(Json::Value(Json::objectValue));
    reply["commands"][0]["id"] = "c1";
    // Scripted before the component starts, so that even the first check-in gets this reply.
    ASSERT_TRUE(cms.script("dralox/checkin", reply));

    auto nic = std::make_shared<StatusTestNicProvider>();
    StatusComponent s(api, status_test_options(nic, 200));
    harnesstest::ComponentHarness h(&s);
    // The component asks the graph for these values. "dropped" is left without an answer on
    // purpose, to show the -1 checked below.
    h.graph.answer("state", 3);
    h.graph.answer("duration", 42);
    s.SetStr("cms_dralox_id", "dralox-7");
    // Taken before Init, so the measured time covers the whole first interval. MonotonicTime
    // counts microseconds, which makes the 200 ms interval 200000 below.
    int64_t const started = MonotonicTime();
    s.Init();
    // Commands reach the graph only once the reply has come back, so by then the mock has received
    // the form.
    ASSERT_TRUE(status_test_wait_for([&] { return !h.graph.last("commands").isNull(); }));
    // Not before one interval has passed.
    EXPECT_GE(MonotonicTime() - started, 200000);
    // Stops the threads before the forms are read. Another check-in may have gone out meanwhile,
    // hence at least one form below instead of exactly one.
    s.Cleanup();

    auto const forms = cms.forms("dralox/checkin");
    ASSERT_GE(forms.size(), 1u);
    EXPECT_EQ(forms[0]["draloxID"].asString(), "dralox-7");
    Json::Value const status = status_test_form_json(forms[0]["status"]);
    // Json::Value equality compares the type too: without failover set up the number 1 is sent,
    // not true. The failover test below expects the boolean false.
    EXPECT_EQ(status["failover_healthy"], Json::Value(1));
    EXPECT_EQ(status["state"].asInt(), 3);
    EXPECT_EQ(status["duration"].asInt64(), 42);
    EXPECT_EQ(status["dropped"].asInt64(), -1);  // nobody answers
    EXPECT_EQ(status["uploading"].asInt64(), 0);
    EXPECT_EQ(status["brokerid"].asString(), "none");
    EXPECT_EQ(status["version"].asString(), PkgVersion());
    EXPECT_TRUE(status["sys_info"]["cpu"].isMember("loadavg"));
    // One sample only: rates of 0.
    EXPECT_EQ(status["sys_info"]["nic"]["eth9"]["in_bytes_per_second"].asUInt64(), 0u);
    EXPECT_EQ(h.graph.last("commands")[0]["id"].asString(), "c1");
    EXPECT_TRUE(h.graph.last("schedule").isMember("breaks"));
    // Reads the component's own document after the check-in: the state fetched for it stays there,
    // while "uploading" was added only to what was sent.
    Json::Value doc;
    s.QueryJSON("status", doc);
    EXPECT_EQ(doc["state"].asInt(), 3);
    EXPECT_FALSE(doc.isMember("uploading"));  // sent, not kept
}

TEST(StatusComponentCheckIn, WithoutDraloxIdOnlyTheNicThreadRuns) {
    cmstest::CmsMock cms{cmstest::kReusedPeer};
    ASSERT_TRUE(cms.ready());
    auto api = QuarloAPI::create(std::make_shared<quarlo::ServicesApi>(cms.base_url()));
    ASSERT_TRUE(api->AuthenticateWithApiKey("u", "k", "app"));
    auto nic = std::make_shared<StatusTestNicProvider>();
    // Both intervals are 10 ms, so a check-in thread would have had time to send several forms
    // before the stop. No cms_dralox_id is set, which is what must hold it back.
    StatusComponent s(api, status_test_options(nic, 10, 10));
    harnesstest::ComponentHarness h(&s);
    s.Init();
    // Four reads show that the network thread keeps looping and did not just take a first sample.
    ASSERT_TRUE(status_test_wait_for([&] { return nic->reads.load() >= 4; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for check-ins that must not come
    s.Cleanup();
    EXPECT_TRUE(cms.forms("dralox/checkin").empty());
    EXPECT_TRUE(h.graph.last("commands").isNull());
}

TEST(StatusComponentHealth, NoSignalMakesTheCheckInUnhealthy) {
    cmstest::CmsMock cms{cmstest::kReusedPeer};
    ASSERT_TRUE(cms.ready());
    auto api = QuarloAPI::create(std::make_shared<quarlo::ServicesApi>(cms.base_url()));
    ASSERT_TRUE(api->AuthenticateWithApiKey("u", "k", "app"));
    // Stands in for the health clock, so the recovery time can be crossed without waiting. It is
    // declared before the component, whose options refer to it, and so outlives it.
    std::atomic<int64_t> clock{1000};
    // With 100 s between automatic check-ins, only the explicit DoACheckIn calls send forms, so
    // the test can count one per step.
    auto options = status_test_options(std::make_shared<StatusTestNicProvider>(), 100000);
    options.health_clock = [&clock] { return clock.load(); };
    StatusComponent s(api, options);
    harnesstest::ComponentHarness h(&s);
    h.graph.answer("failover_id", "partner");
    h.graph.answer("state", 0);
    s.SetJSON("failover_config", Json::Value(Json::objectValue));
    s.SetStr("cms_dralox_id", "d");
    s.Init();

    struct Step {
        char const* how;  // "json": SetJSON status_signal; "int": SetInt ustatus_signal; "sint": SetInt status_signal
        Json::Value value;
        int64_t at;
        bool healthy;
    };
    // The signal is lost at 1002 and good again at 1012, but health does not return at once: at
    // 1040, 28 later, it is still bad, and at 1060, 48 later, it is good.
    std::vector<Step> const steps = {
        {"json", "ok", 1000, true},
        {"sint", 0, 1001, true},       // stored only, not fed to the machine
        {"json", "no signal", 1002, false},
        {"json", "ok", 1012, false},   // recovering
        {"int", 1, 1040, false},
        {"json", "ok", 1060, true},
    };
    for (Step const& step : steps) {
        // The clock moves before the signal is set, so the component sees the signal at this
        // step's time.
        clock = step.at;
        if (std::string(step.how) == "json") s.SetJSON("status_signal", step.value);
        if (std::string(step.how) == "int") s.SetInt("ustatus_signal", step.value.asInt());
        if (std::string(step.how) == "sint") s.SetInt("status_signal", step.value.asInt());
        s.DoACheckIn();
        long long healthy = -1;
        ASSERT_TRUE(s.QueryInt("failover_healthy", healthy));
        EXPECT_EQ(healthy, step.healthy ? 1 : 0) << step.how << " at " << step.at;
    }
    s.Cleanup();
    auto const forms = cms.forms("dralox/checkin");
    // One form per step, in order, so index 2 below is the "no signal" step at 1002.
    ASSERT_EQ(forms.size(), steps.size());
    EXPECT_EQ(status_test_form_json(forms[2]["status"])["failover_healthy"], Json::Value(false));
}

TEST(StatusComponentThreads, ManyOwnersStartAndStopAtOnce) {
    cmstest::CmsMock cms{cmstest::kReusedPeer};
    ASSERT_TRUE(cms.ready());
    auto api = QuarloAPI::create(std::make_shared<quarlo::ServicesApi>(cms.base_url()));
    ASSERT_TRUE(api->AuthenticateWithApiKey("u", "k", "app"));
    // hardware_concurrency may return 0 when the count is unknown; the minimum of 8 covers that.
    // With 16 cores this gives 32 owners.
    unsigned const owners = std::max(8u, std::thread::hardware_concurrency() * 2);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < owners; i++) {
        // i is captured by value because the loop goes on changing it; api can be captured by
        // reference because all threads are joined before it goes out of scope.
        threads.emplace_back([&api, i] {
            // Each owner has its own component, but all share one API object and one mock server,
            // so their check-ins overlap there.
            StatusComponent s(api, status_test_options(std::make_shared<StatusTestNicProvider>(), 5, 3));
            harnesstest::ComponentHarness h(&s);
            h.graph.reflect_to(&s);
            s.SetStr("cms_dralox_id", ("d" + std::to_string(i)).c_str());
            s.Init();
            // Writes settings and reads the document while the component's own threads run. Twenty
            // rounds of at least 1 ms leave room for several of the 5 ms check-ins.
            for (int k = 0; k < 20; k++) {
                s.SetStr("status_n", std::to_string(k).c_str());
                Json::Value doc;
                s.QueryJSON("status", doc);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            s.Cleanup();
            s.Cleanup();  // a second stop finds nothing to join
        });
    }
    for (auto& t : threads) t.join();
    // Asks only that some check-in got through; how many each owner manages depends on scheduling.
    EXPECT_FALSE(cms.forms("dralox/checkin").empty());
}
