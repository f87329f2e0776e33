// The HTTP broker delivery against the service mock and the Node fake
// broker: vusk start, numbering, posters, uploads on five threads, status
// polling and the end-of-job handshake, broker failover.
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/monoclock.h"
#include "delivery/broker_road.h"
#include "delivery/deliverswitcher.h"
#include "delivery/delivery_tools.h"
#include "delivery/legitbrokerdeliver.h"
#include "delivery/legitwsbrokerdeliver.h"
#include "media/aplofile.h"
#include "net/quarloapi.h"
#include "net/services_api.h"
#include "support/component_harness.h"
#include "support/fake_broker.h"

namespace {

std::string const kLegitSliceKey = "slicekey-0123456789";

LegitBrokerDeliver::Timing legit_fast_timing() {
    auto t = deliverytest::road_fast_timing<LegitBrokerDeliver::Timing>();
    t.statusCycleMs = 40;
    t.mtrPauseMs = 5;
    return t;
}

// The error text of the delivery's vusk start, or "" when it started.
std::string legit_init_error(LegitBrokerDeliver& d) {
    try {
        d.Init();
    } catch (Error* e) {
        std::string const text = e->what();
        delete e;
        return text;
    }
    return "";
}

// A second broker, to move to, with the slices' key of the rig's.
brokertest::FakeBrokerOptions legit_second_broker_options() {
    brokertest::FakeBrokerOptions o;
    o.reuse = true;
    o.id = "ffeeddccbbaa99887766554433221100";
    o.encrypt = kLegitSliceKey;
    return o;
}

struct LegitRig : deliverytest::BrokerRoad {
    explicit LegitRig(std::string const& encrypt = kLegitSliceKey) : BrokerRoad(encrypt) {}
    // adjust changes the fast timing of each delivery made.
    static quarlo::DeliverFactory factory(std::function<void(LegitBrokerDeliver::Timing&)> const& adjust = {}) {
        return [adjust](std::shared_ptr<QuarloAPI> const& c, long long start, std::string const& recent) {
            auto d = std::make_shared<LegitBrokerDeliver>(c, start, recent);
            d->timing = legit_fast_timing();
            if (adjust) adjust(d->timing);
            return d;
        };
    }
};

}  // namespace

TEST(LegitBrokerDeliver, LiveVuskRunsFromFirstSliceToTheAcknowledgedEnd) {
    LegitRig rig;
    ASSERT_TRUE(rig.ready());
    quarlo_test::LogCapture capture(1);
    DeliverSwitcher s(rig.api, rig.factory());
    harnesstest::CleanupHarness h(&s);
    h.graph.reflect_to(&s);
    h.graph.answer("sampleRate", 48000);
    s.SetStr("cms_dralox_id", "d7");
    s.SetStr("cms_job_type", "live");
    s.Init();
    std::string const vusk = s.current()->vusk_info()["vuskID"].asString();
    ASSERT_EQ(vusk.size(), 32u);
    int const count = 12;
    for (int i = 0; i < count; ++i) {
        Json::Value meta(Json::objectValue);
        if (i == 2) {
            meta["poster"] = "aW1hZ2U=";
            meta["poster_ext"] = ".png";
        }
        if (i == 3) meta["poster"] = "aW1hZ2U=";
        meta["captured"] = static_cast<Json::Int64>(1700000000000LL + i);
        ASSERT_TRUE(h.deliver(deliverytest::road_slice(i, deliverytest::road_bytes(i, 3000 + i), i == count - 1, meta)));
        if (i == 5) h.deliver(FlushMessage());  // restarts the uploaders mid-run
    }
    h.cleanup();  // returns once the broker acknowledged the end of the job

    std::multiset<int> const got = deliverytest::accepted(*rig.broker, vusk);
    std::multiset<int> expected;
    for (int i = 0; i < count; ++i) expected.insert(i);
    EXPECT_EQ(got, expected) << "every slice once, in any order";
    long long uploaded = 0;
    ASSERT_TRUE(s.QueryInt("secondsUploaded", uploaded)) << "the host polls it after the end too";
    // Each slice counts its own length, 4.096 s of 48 kHz ticks; the second
    // begun by the last counts whole.
    EXPECT_EQ(uploaded, (count * 196608LL + 47999) / 48000);
    Json::Value const uploads = rig.broker->record_list("uploads");
    std::vector<std::string> const sha1s = deliverytest::road_sha1s(uploads, [](int n) { return 3000 + n; });
    for (Json::ArrayIndex i = 0; i < uploads.size(); ++i) {
        Json::Value const& u = uploads[i];
        int const n = u["slice"].asInt();
        EXPECT_TRUE(u["decrypt_ok"].asBool()) << n;
        EXPECT_EQ(u["size"].asInt(), static_cast<int>((3000 + n) / 16 * 16 + 16)) << n;
        EXPECT_EQ(u["plain_sha1"].asString(), sha1s[i]) << n;
    }
    // Forwarded in order, numbered, without the members the delivery takes off.
    auto const out = h.forwarded();
    int media = 0;
    for (auto const& m : out) {
        if (m->flush) continue;
        EXPECT_EQ(m->sliceNum, media);
        Json::Value const meta = m->GetMeta();
        EXPECT_FALSE(meta.isMember("poster")) << media;
        EXPECT_FALSE(meta.isMember("poster_ext")) << media;
        EXPECT_FALSE(meta.isMember("captured")) << media;
        ++media;
    }
    EXPECT_EQ(media, count);

    auto const posters = rig.cms.forms("dralox/poster");
    ASSERT_EQ(posters.size(), 2u);
    EXPECT_EQ(posters[0]["ext"].asString(), ".png");
    EXPECT_EQ(posters[1]["ext"].asString(), ".jpg");
    EXPECT_EQ(posters[0]["vusk_id"].asString(), vusk);
    auto const begins = rig.cms.forms("dralox/begin");
    ASSERT_EQ(begins.size(), 1u);
    EXPECT_EQ(begins[0]["dralox_id"].asString(), "d7");
    EXPECT_EQ(begins[0]["sample_rate"].asString(), "48000");
    EXPECT_EQ(begins[0]["use_brokers"].asString(), "1");

    // The status calls: the request's members, and the handshake at the end.
    Json::Value const status = rig.broker->record_list("status");
    ASSERT_GE(status.size(), 2u);
    for (char const* key : {"timestamp", "slices", "done_acks", "range_complete", "ss_delivered", "ranges",
                            "old_vusk_ids"}) {
        EXPECT_TRUE(status[0]["request"].isMember(key)) << key;
    }
    Json::Value const last = status[status.size() - 1]["request"];
    EXPECT_EQ(last["job_done_errors"].asInt(), 0);
    EXPECT_EQ(last["range_complete"].asInt(), count - 1);
    EXPECT_TRUE(capture.logged("Started vusk " + vusk));
    auto const checkins = rig.cms.forms("dralox/checkin");
    ASSERT_FALSE(checkins.empty());
    EXPECT_EQ(checkins.back()["draloxID"].asString(), "d7");
    EXPECT_EQ(h.graph.last("NewVuskID").asString(), vusk);
    EXPECT_EQ(h.graph.last("ustatus_brokerid").asString(), rig.broker->id());
}

TEST(LegitBrokerDeliver, VuskStartRetriesGivesUpOrUpgrades) {
    LegitRig rig;
    ASSERT_TRUE(rig.ready());
    quarlo_test::LogCapture capture(1);
    harnesstest::RecordingGraph graph;
    // No answer: ten attempts, then it gives up with its error.
    ASSERT_TRUE(rig.cms.set_default("dralox/begin", cmstest::parse_json_text(R"({"status":500,"body":""})")));
    {
        LegitBrokerDeliver d(rig.api, -1, "");
        d.timing = legit_fast_timing();
        d.graph = &graph;
        EXPECT_EQ(legit_init_error(d), "Unable to start vusk, giving up");
        EXPECT_EQ(rig.cms.forms("dralox/begin").size(), 10u);
        d.Cleanup();
    }
    // With a capture time it keeps trying until the service answers, ever
    // less often; the outage is logged when it begins and when it ends, with
    // no backtrace for a single attempt.
    rig.cms.clear_requests();
    capture.clear();
    {
        LegitBrokerDeliver d(rig.api, 1700000000123LL, "v1,v2");
        d.timing = legit_fast_timing();
        d.graph = &graph;
        Json::Value retrying;
        std::thread release([&] {
            deliverytest::wait_until([&] { return rig.cms.forms("dralox/begin").size() >= 12; }, 20000);
            // Meanwhile the status says the start is being tried again.
            retrying = graph.last("ustatus_vusk_start_attempts");
            rig.cms.set_default("dralox/begin", Json::Value());
        });
        d.Init();
        release.join();
        EXPECT_GE(retrying.asInt64(), 11);
        EXPECT_EQ(graph.last("ustatus_vusk_start_attempts").asInt64(), 0) << "the start succeeded";
        EXPECT_EQ(graph.last("ustatus_waiting").asInt64(), 0);
        auto const begins = rig.cms.forms("dralox/begin");
        EXPECT_GE(begins.size(), 13u);
        EXPECT_EQ(begins.back()["start_timestamp"].asString(), "1700000000");
        EXPECT_EQ(begins.back()["start_timestamp_ms"].asString(), "123");
        int backtraces = 0, begun = 0, attempts = 0;
        for (auto const& line : quarlo_test::LogCapture::lines()) {
            backtraces += line.find("backtrace") != std::string::npos;
            begun += line.find("trying again until the service takes the vusk") != std::string::npos;
            std::sscanf(line.c_str(), "Vusk start succeeded after %d attempts", &attempts);
        }
        EXPECT_EQ(backtraces, 0);
        EXPECT_EQ(begun, 1);
        // The service saw each attempt (and a login again's resent call).
        EXPECT_GE(attempts, 13);
        EXPECT_LE(attempts, static_cast<int>(begins.size()));
        EXPECT_FALSE(capture.logged("will retry")) << "only a limited run of attempts counts them down";
        d.Cleanup();
    }
    // Error -1: the upgrade runs once (refused here: no signing key) and no
    // further attempt is made.
    rig.cms.clear_requests();
    Json::Value upgrade(Json::objectValue);
    upgrade["error"] = -1;
    upgrade["url"] = "https://updates.invalid/engine-3.tbz";
    upgrade["msg"] = "too old";
    ASSERT_TRUE(rig.cms.script("dralox/begin", upgrade));
    {
        LegitBrokerDeliver d(rig.api, 1700000000123LL, "");
        d.timing = legit_fast_timing();
        EXPECT_EQ(legit_init_error(d), "Unable to start vusk, giving up");
        EXPECT_EQ(rig.cms.forms("dralox/begin").size(), 1u);
        EXPECT_TRUE(capture.logged("Upgrade refused: no package signing key is configured"));
    }
    // A reply without "vuskID" is a failed start, not a vusk.
    rig.cms.clear_requests();
    ASSERT_TRUE(rig.cms.set_default("dralox/begin", cmstest::parse_json_text(R"({"error":0,"vuskID":7})")));
    {
        LegitBrokerDeliver d(rig.api, -1, "");
        d.timing = legit_fast_timing();
        EXPECT_EQ(legit_init_error(d), "Unable to start vusk, giving up");
    }
}

// The pause after each failed vusk start tried without limit: from the
// first pause, doubled, up to the longest; the defaults are 1 s and 30 s.
TEST(LegitBrokerDeliver, VuskStartPausesDoubleUpToTheLongest) {
    struct Case {
        int failures, firstMs, maxMs, pauseMs;
    } const cases[] = {{1, 1000, 30000, 1000},  {2, 1000, 30000, 2000},  {5, 1000, 30000, 16000},
                       {6, 1000, 30000, 30000}, {400, 1000, 30000, 30000}, {3, 5, 20, 20},
                       {1, 50, 20, 50},         {0, 1000, 30000, 1000}};
    for (auto const& c : cases) {
        EXPECT_EQ(quarlo::vusk_start_retry_ms(c.failures, c.firstMs, c.maxMs), c.pauseMs)
            << c.failures << " failures, " << c.firstMs << ".." << c.maxMs;
    }
    EXPECT_EQ(LegitBrokerDeliver::Timing().startRetryMs, 1000);
    EXPECT_EQ(LegitBrokerDeliver::Timing().startRetryMaxMs, 30000);
    EXPECT_EQ(LegitWSBrokerDeliver::Timing().startRetryMs, 1000);
    EXPECT_EQ(LegitWSBrokerDeliver::Timing().startRetryMaxMs, 30000);
}

TEST(LegitBrokerDeliver, ResumedVuskContinuesTheSliceNumbers) {
    LegitRig rig;
    ASSERT_TRUE(rig.ready());
    Json::Value reply = cmstest::parse_json_text(R"({"error":0,"resuming":true,"startSlice":120,"range_complete":119,
        "slicingKey":"3a91c7e05b2d84f6a1c3e9d7052b8f4e","vuskID":"0000000000000000000000000000beef"})");
    reply["brokers"].append(rig.broker->broker_entry());
    reply["encrypt"] = kLegitSliceKey;
    ASSERT_TRUE(rig.cms.script("dralox/begin", reply));
    DeliverSwitcher s(rig.api, rig.factory());
    harnesstest::CleanupHarness h(&s);
    s.Init();
    for (int i = 0; i < 3; ++i) h.deliver(deliverytest::road_slice(i, deliverytest::road_bytes(i, 100), i == 2));
    h.cleanup();
    auto const out = h.forwarded();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0]->sliceNum, 120);
    EXPECT_EQ(out[2]->sliceNum, 122);
    EXPECT_EQ(deliverytest::accepted(*rig.broker, "0000000000000000000000000000beef"), (std::multiset<int>{120, 121, 122}));
}

// A file job ends as soon as its last slice is up: once its input ended,
// an accepted upload starts a status call at once, and the call that learns
// the last slice is confirmed is followed at once by the end of the job,
// neither a whole status cycle later.
TEST(LegitBrokerDeliver, EndOfJobFollowsTheLastConfirmationAtOnce) {
    LegitRig rig;
    ASSERT_TRUE(rig.ready());
    constexpr int cycleMs = 3000;
    DeliverSwitcher s(rig.api, [](std::shared_ptr<QuarloAPI> const& c, long long start, std::string const& recent) {
        auto d = std::make_shared<LegitBrokerDeliver>(c, start, recent);
        d->timing = legit_fast_timing();
        d->timing.statusCycleMs = cycleMs;
        return d;
    });
    harnesstest::CleanupHarness h(&s);
    s.SetStr("cms_job_type", "vod");
    s.Init();
    for (int i = 0; i < 3; ++i) h.deliver(deliverytest::road_slice(i, deliverytest::road_bytes(i, 100), i == 2));
    long long const start = MonotonicTime();
    h.cleanup();  // returns once the broker acknowledged the end of the job
    // The first status call was made by the start, so the next cycle is
    // almost a whole cycle away.
    EXPECT_LT(MonotonicTime() - start, cycleMs * 1000LL / 2);

    Json::Value const status = rig.broker->record_list("status");
    ASSERT_GE(status.size(), 2u);
    Json::Value const& end = status[status.size() - 1];
    Json::Value const& before = status[status.size() - 2];
    EXPECT_EQ(end["request"]["job_done_errors"].asInt(), 0);
    EXPECT_FALSE(before["request"].isMember("job_done_errors"));
    // Immediate on any machine; without it, one whole cycle.
    EXPECT_LT(end["received_ms"].asInt64() - before["received_ms"].asInt64(), cycleMs * 2 / 3);
}

TEST(LegitBrokerDeliver, StatusRepliesReleaseResendAndReachTheGraph) {
    LegitRig rig("");
    ASSERT_TRUE(rig.ready());
    quarlo_test::LogCapture capture(1);
    DeliverSwitcher s(rig.api, rig.factory());
    harnesstest::CleanupHarness h(&s);
    h.graph.reflect_to(&s);
    // The first status replies come from the script: schedule and commands,
    // then slices 4 done, 5 unknown, 6 new.
    ASSERT_TRUE(rig.broker->script("status", cmstest::parse_json_text(R"([
        {"raw":"not json"},
        {"merge":{"slices":"wrong type","upload_uri":5,"break_duration_acks":{"x":1}}},
        {"merge":{"schedule":{"breaks":[1]},"commands":[{"id":"c1"}]}},
        {"merge":{"slices":[{"slice_num":4,"state":"done"},{"slice_num":5,"state":"unknown"},
                            {"slice_num":6,"state":"new"}]}}])")));
    s.Init();
    for (int i = 0; i < 8; ++i) h.deliver(deliverytest::road_slice(i, deliverytest::road_bytes(i, 64), i == 7));
    h.cleanup();
    // Slices still in flight at that moment follow the missing one.
    bool logged = false;
    for (auto const& l : quarlo_test::LogCapture::lines()) {
        logged = logged || (l.find("Slices encoding (1): 6; missing: 5") != std::string::npos &&
                            l.find("; done: 4") != std::string::npos);
    }
    EXPECT_TRUE(logged);
    EXPECT_TRUE(capture.logged("Failed to send status to broker")) << "the broken reply";
    // Every reply passes its members on (the default replies carry nulls).
    auto const first_set = [&](char const* key) {
        for (auto const& v : h.graph.history(key)) {
            if (!v.isNull()) return v;
        }
        return Json::Value();
    };
    EXPECT_EQ(first_set("schedule")["breaks"][0].asInt(), 1);
    EXPECT_EQ(first_set("commands")[0]["id"].asString(), "c1");
    Json::Value const status = rig.broker->record_list("status");
    ASSERT_GE(status.size(), 5u);
    EXPECT_EQ(status[4]["request"]["done_acks"], cmstest::parse_json_text("[4]"));
    std::string const vusk = status[0]["vusk"].asString();
    std::multiset<int> const got = deliverytest::accepted(*rig.broker, vusk);
    for (int i = 0; i < 8; ++i) EXPECT_GE(got.count(i), 1u) << i;
}

// A broker that reports done a slice not made yet does not stand for it:
// once made, that slice must still go up before the job can end, and a
// file job whose broker then takes nothing fails naming it.
TEST(LegitBrokerDeliver, DoneForASliceNotMadeYetIsNotCounted) {
    LegitRig rig;
    ASSERT_TRUE(rig.ready());
    quarlo_test::LogCapture capture(1);
    ASSERT_TRUE(rig.broker->script("status", cmstest::parse_json_text(R"([
        {"merge":{"slices":[{"slice_num":1,"state":"done"}]}}])")));
    DeliverSwitcher s(rig.api, rig.factory());
    harnesstest::CleanupHarness h(&s);
    s.SetInt("delivery_progress_timeout", 1);
    s.Init();
    std::string const vusk = s.current()->vusk_info()["vuskID"].asString();
    // The second status call follows the handled first reply.
    ASSERT_TRUE(deliverytest::wait_until([&] { return rig.broker->record_list("status").size() >= 2; }, 10000));
    deliverytest::end_with_slice_one_held(*rig.broker, h, vusk);
    for (auto const& r : rig.broker->record_list("status")) {
        EXPECT_FALSE(r["request"].isMember("job_done_errors")) << "the end of the job was asked for without slice 1";
    }
    deliverytest::expect_slice_one_lost(*rig.broker, h, vusk);
}

TEST(LegitBrokerDeliver, FailingBrokerIsDroppedAndItsSlicesReachTheNext) {
    LegitRig rig;
    ASSERT_TRUE(rig.ready());
    brokertest::FakeBroker second(legit_second_broker_options());
    ASSERT_TRUE(second.ready());
    // The first broker takes three slices, then goes away mid-run.
    DeliverSwitcher s(rig.api, rig.factory());
    harnesstest::CleanupHarness h(&s);
    s.Init();
    std::string const vusk = s.current()->vusk_info()["vuskID"].asString();
    for (int i = 0; i < 3; ++i) h.deliver(deliverytest::road_slice(i, deliverytest::road_bytes(i, 500)));
    ASSERT_TRUE(deliverytest::wait_until([&] { return deliverytest::accepted(*rig.broker, vusk).size() >= 3; }, 10000));
    std::multiset<int> const first = deliverytest::accepted(*rig.broker, vusk);
    Json::Value config(Json::objectValue);
    config["brokers"].append(second.broker_entry());
    rig.cms.configure(config);
    rig.broker->stop();
    for (int i = 3; i < 8; ++i) h.deliver(deliverytest::road_slice(i, deliverytest::road_bytes(i, 500), i == 7));
    h.cleanup();
    std::multiset<int> const got = deliverytest::accepted(second, vusk);
    for (int i = 0; i < 8; ++i) {
        EXPECT_LE(got.count(i), 1u) << i;
        // A slice the dead broker held but had not confirmed goes again.
        EXPECT_GE(got.count(i) + first.count(i), 1u) << i;
    }
    for (int i = 3; i < 8; ++i) EXPECT_EQ(got.count(i), 1u) << i;
}

TEST(LegitBrokerDeliver, RouteMonitorRunsOnlyNamesAndAddresses) {
    struct Case {
        char const* host;
        bool ok;
    } const cases[] = {{"127.0.0.1", true},       {"broker-3.example.com", true}, {"::1", true},
                       {"a;touch x", false},      {"$(reboot)", false},           {"-r", false},
                       {"", false},               {"host name", false}};
    for (auto const& c : cases) EXPECT_EQ(LegitBrokerDeliver::TraceableHost(c.host), c.ok) << c.host;
    EXPECT_EQ(LegitBrokerDeliver::MtrCommand("127.0.0.1"), (std::vector<std::string>{"mtr", "--report", "127.0.0.1"}));
}

TEST(LegitBrokerDeliver, UploadsWaitForAnUploadUriAndHoldBackAtMaxActiveSlices) {
    LegitRig rig;
    ASSERT_TRUE(rig.ready());
    quarlo_test::LogCapture capture(1);
    Json::Value config(Json::objectValue);
    config["max_active_slices"] = 2;
    ASSERT_TRUE(rig.cms.configure(config));
    // First replies without an upload URI, then replies that confirm nothing.
    Json::Value replies(Json::arrayValue);
    for (int i = 0; i < 8; ++i) replies.append(cmstest::parse_json_text(R"({"merge":{"upload_uri":null}})"));
    for (int i = 0; i < 12; ++i) replies.append(cmstest::parse_json_text(R"({"merge":{"slices":[]}})"));
    ASSERT_TRUE(rig.broker->script("status", replies));
    DeliverSwitcher s(rig.api, rig.factory());
    harnesstest::CleanupHarness h(&s);
    s.Init();
    std::string const vusk = s.current()->vusk_info()["vuskID"].asString();
    std::thread feed([&] {
        for (int i = 0; i < 5; ++i) h.deliver(deliverytest::road_slice(i, deliverytest::road_bytes(i, 200), i == 4));
    });
    harnesstest::JoinOnEarlyEnd feedJoin(h, feed);
    // While the replies carry no upload URI nothing is uploaded.
    ASSERT_TRUE(deliverytest::wait_until([&] { return rig.broker->record_list("status").size() >= 6; }, 10000));
    EXPECT_EQ(deliverytest::accepted(*rig.broker, vusk).size(), 0u);
    // Then at most two unconfirmed slices are in the broker's hands.
    ASSERT_TRUE(deliverytest::wait_until([&] { return rig.broker->record_list("status").size() >= 16; }, 10000));
    EXPECT_EQ(deliverytest::accepted(*rig.broker, vusk).size(), 2u);
    feed.join();
    h.cleanup();
    EXPECT_EQ(deliverytest::accepted(*rig.broker, vusk), (std::multiset<int>{0, 1, 2, 3, 4}));
}

TEST(LegitBrokerDeliver, GoAwayMovesToTheNextBrokerAndLosesNothing) {
    LegitRig rig;
    ASSERT_TRUE(rig.ready());
    quarlo_test::LogCapture capture(1);
    brokertest::FakeBroker second(legit_second_broker_options());
    ASSERT_TRUE(second.ready());
    Json::Value config(Json::objectValue);
    config["brokers"].append(rig.broker->broker_entry());
    config["brokers"].append(second.broker_entry());
    // The first upload is accepted with a request to leave.
    ASSERT_TRUE(rig.broker->script("upload", cmstest::parse_json_text(R"([{"merge":{"goaway":1}}])")));
    DeliverSwitcher s(rig.api, rig.factory());
    harnesstest::CleanupHarness h(&s);
    s.Init();
    ASSERT_TRUE(rig.cms.configure(config));
    std::string const vusk = s.current()->vusk_info()["vuskID"].asString();
    // The first slice alone, until the first broker has asked to be left:
    // five uploaders would otherwise hand every slice to it before its reply
    // is read, and nothing would be left to move.
    h.deliver(deliverytest::road_slice(0, deliverytest::road_bytes(0, 300), false));
    ASSERT_TRUE(deliverytest::wait_until(
        [&] { return capture.logged("moving broker to go-away list: " + rig.broker->id()); }, 10000));
    for (int i = 1; i < 6; ++i) h.deliver(deliverytest::road_slice(i, deliverytest::road_bytes(i, 300), i == 5));
    h.cleanup();
    std::multiset<int> const a = deliverytest::accepted(*rig.broker, vusk);
    std::multiset<int> const b = deliverytest::accepted(second, vusk);
    EXPECT_FALSE(b.empty());
    for (int i = 0; i < 6; ++i) EXPECT_EQ(a.count(i) + b.count(i), 1u) << i;
    EXPECT_TRUE(capture.logged("moving broker to go-away list: " + rig.broker->id()));
    EXPECT_TRUE(capture.logged("has told us to go away in the recent past"));
}

// A first broker that asks to be left mid-run, a second one to move to,
// and the delivery between them; the first broker's faults and upload
// replies are set by the test before start().
struct LegitGoAwayRig {
    LegitRig rig;
    quarlo_test::LogCapture capture{1};
    brokertest::FakeBroker second{legit_second_broker_options()};
    std::unique_ptr<DeliverSwitcher> s;
    std::unique_ptr<harnesstest::ComponentHarness> h;
    std::string vusk;
    bool cleaned = false;

    // A test stopped by a failed assertion leaves the delivery running: a
    // failed graph ends it at once, before the harness graph its threads
    // report to goes.
    ~LegitGoAwayRig() {
        if (!s || cleaned) return;
        h->graph.add_error(new Error("the test ended early"));
        s->Cleanup();
    }

    bool ready() const { return rig.ready() && second.ready(); }
    void start(quarlo::DeliverFactory const& factory) {
        s = std::make_unique<DeliverSwitcher>(rig.api, factory);
        h = std::make_unique<harnesstest::ComponentHarness>(s.get());
        s->Init();
        Json::Value config(Json::objectValue);
        config["brokers"].append(rig.broker->broker_entry());
        config["brokers"].append(second.broker_entry());
        ASSERT_TRUE(rig.cms.configure(config));
        vusk = s->current()->vusk_info()["vuskID"].asString();
    }
    void deliver(int i, bool last = false) {
        h->deliver(deliverytest::road_slice(i, deliverytest::road_bytes(i, 300), last));
    }
    bool accepted_in_all(size_t n) {
        return deliverytest::wait_until(
            [&] { return deliverytest::accepted(*rig.broker, vusk).size() + deliverytest::accepted(second, vusk).size() >= n; },
            15000);
    }
    // Once the first broker confirmed slice done, it dies; many status
    // cycles later (each one asks it while it is still watched) the job
    // ends with slice last. The slices the second broker took.
    std::multiset<int> end_after_first_dies(int done, int last) {
        EXPECT_TRUE(deliverytest::wait_until(
            [&] { return capture.logged("Broker says slice " + std::to_string(done) + " is now done"); }, 10000));
        rig.broker->stop();
        size_t const calls = second.record_list("status").size();
        EXPECT_TRUE(deliverytest::wait_until([&] { return second.record_list("status").size() >= calls + 20; }, 20000));
        deliver(last, true);
        s->Cleanup();
        cleaned = true;
        // With nothing left there, the broker that asked to be left was no longer watched.
        EXPECT_FALSE(capture.logged("Removing go-away broker"));
        return deliverytest::accepted(second, vusk);
    }
};

// A slice whose upload failed at a broker that then asked to be left goes
// up at the next broker; when the left broker dies afterwards, that slice
// is not sent a second time.
TEST(LegitBrokerDeliver, ASliceMovedOffAGoAwayBrokerIsNotSentAgainWhenThatBrokerDies) {
    LegitGoAwayRig g;
    ASSERT_TRUE(g.ready());
    // Both first uploads are held until both are under way: one is then
    // accepted with a request to leave, the other refused.
    ASSERT_TRUE(g.rig.broker->faults(cmstest::parse_json_text(R"({"stall_puts_ms":800,"stall_puts":2})")));
    ASSERT_TRUE(g.rig.broker->script("upload", cmstest::parse_json_text(R"([{"merge":{"goaway":1}},{"http":500}])")));
    // The refused slice's uploader sees the request to leave before it tries again.
    g.start(LegitRig::factory([](LegitBrokerDeliver::Timing& t) { t.uploadFailurePauseMs = 300; }));
    for (int i = 0; i < 2; ++i) g.deliver(i);
    ASSERT_TRUE(g.accepted_in_all(2));
    std::multiset<int> const a = deliverytest::accepted(*g.rig.broker, g.vusk);
    ASSERT_EQ(a.size(), 1u);
    std::multiset<int> const b = g.end_after_first_dies(*a.begin(), 2);
    EXPECT_EQ(b.count(2), 1u);
    EXPECT_EQ(b.size(), 2u) << "the slice refused by the first broker, then the last one";
    EXPECT_EQ(b.count(*a.begin()), 0u);
}

// Slices held back at a broker (11 or more after one still going up there)
// go up at the next broker once that one asks to be left; when the left
// broker dies afterwards, they are not sent a second time.
TEST(LegitBrokerDeliver, SlicesHeldBackAtAGoAwayBrokerAreNotSentAgainWhenThatBrokerDies) {
    LegitGoAwayRig g;
    ASSERT_TRUE(g.ready());
    // Slice 0 stays under way while 1 to 10 go up; its reply asks to leave.
    // It is answered once they are in, not after a time: on a loaded machine
    // they can take longer than any stall sized for an idle one.
    ASSERT_TRUE(g.rig.broker->faults(cmstest::parse_json_text(R"({"stall_puts_ms":60000,"stall_puts":1})")));
    Json::Value replies(Json::arrayValue);
    for (int i = 0; i < 10; ++i) replies.append(cmstest::parse_json_text(R"({"merge":{}})"));
    replies.append(cmstest::parse_json_text(R"({"merge":{"goaway":1}})"));
    ASSERT_TRUE(g.rig.broker->script("upload", replies));
    g.start(g.rig.factory());
    g.deliver(0);
    // Held at the broker, not only begun: an uploader can be kept off the
    // processor between its log line and its request, and slice 1 would then
    // be the one held.
    ASSERT_TRUE(deliverytest::wait_until(
        [&] { return g.rig.broker->record_list("stalled") == cmstest::parse_json_text("[0]"); }, 30000));
    for (int i = 1; i < 13; ++i) g.deliver(i);
    ASSERT_TRUE(deliverytest::wait_until([&] { return g.capture.logged("Possible upload thread starvation"); }, 30000));
    ASSERT_TRUE(deliverytest::wait_until(
        [&] { return deliverytest::accepted(*g.rig.broker, g.vusk).size() >= 10; }, 30000));
    ASSERT_TRUE(g.rig.broker->faults(cmstest::parse_json_text(R"({"release_stalled":true})")));
    ASSERT_TRUE(g.accepted_in_all(13));
    std::multiset<int> const first = deliverytest::accepted(*g.rig.broker, g.vusk);
    ASSERT_EQ(first.size(), 11u) << "slices 0 to 10 at the first broker: " << testing::PrintToString(first);
    EXPECT_EQ(g.end_after_first_dies(0, 13), (std::multiset<int>{11, 12, 13}));
}

TEST(LegitBrokerDeliver, RouteReportReachesTheService) {
    LegitRig rig;
    ASSERT_TRUE(rig.ready());
    quarlo_test::LogCapture capture(1);
    DeliverSwitcher s(rig.api, rig.factory());
    harnesstest::CleanupHarness h(&s);
    s.SetInt("useMTR", 1);
    s.SetStr("cms_dralox_id", "d5");
    s.Init();
    // With mtr-tiny the report is mtr's; without it the error text goes.
    EXPECT_TRUE(deliverytest::wait_until([&] { return !rig.cms.forms("dralox/reportmtr").empty(); }, 15000));
    h.deliver(deliverytest::road_slice(0, deliverytest::road_bytes(0, 10), true));
    h.cleanup();
    auto const reports = rig.cms.forms("dralox/reportmtr");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0]["draloxID"].asString(), "d5");
    EXPECT_EQ(reports[0]["brokerID"].asString(), rig.broker->id());
    EXPECT_FALSE(reports[0]["mtr"].asString().empty());
}

// A load run, outside the normal suite (--gtest_also_run_disabled_tests):
// slices of about 2 MB through the five uploaders into the fake broker,
// clear and encrypted, with the throughput and the longest hold-back of the
// upload queue printed.
TEST(LegitBrokerDeliver, DISABLED_LoadTwoMegabyteSlices) {
    for (bool encrypted : {false, true}) {
        LegitRig rig(encrypted ? kLegitSliceKey : "");
        ASSERT_TRUE(rig.ready());
        quarlo_test::LogCapture capture(3);
        EXPECT_TRUE(deliverytest::load_run(rig, rig.factory(), encrypted ? "HTTP encrypted" : "HTTP clear"));
    }
}

TEST(LegitBrokerDeliver, NonRecoverableBrokerErrorFailsTheJobNotTheProcess) {
    LegitRig rig;
    ASSERT_TRUE(rig.ready());
    quarlo_test::LogCapture capture(1);
    ASSERT_TRUE(rig.broker->script("upload", cmstest::parse_json_text(R"([{"reply":{"error":2,"msg":"gone"}}])")));
    DeliverSwitcher s(rig.api, rig.factory());
    harnesstest::CleanupHarness h(&s);
    s.Init();
    for (int i = 0; i < 3; ++i) h.deliver(deliverytest::road_slice(i, deliverytest::road_bytes(i, 100), i == 2));
    ASSERT_TRUE(deliverytest::wait_until([&] { return h.graph.has_errors(); }, 10000));
    h.cleanup();  // returns: the failure ended the polling too
    auto const errors = h.graph.get_errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_STREQ(errors.front()->what(), "broker has indicated a non-recoverable error, stopping...");
}

TEST(LegitBrokerDeliver, UploadsStopWhenTheUploadUriGrowsStale) {
    LegitRig rig;
    ASSERT_TRUE(rig.ready());
    quarlo_test::LogCapture capture(1);
    DeliverSwitcher s(rig.api, LegitRig::factory([](LegitBrokerDeliver::Timing& t) { t.uploadUriValidMs = 200; }));
    harnesstest::CleanupHarness h(&s);
    s.Init();
    std::string const vusk = s.current()->vusk_info()["vuskID"].asString();
    h.deliver(deliverytest::road_slice(0, deliverytest::road_bytes(0, 100)));
    ASSERT_TRUE(deliverytest::wait_until([&] { return deliverytest::accepted(*rig.broker, vusk).size() == 1; }, 10000));
    // The broker stops answering status calls: 200 ms after the last good
    // reply the uploaders hold back.
    Json::Value failures(Json::arrayValue);
    for (int i = 0; i < 25; ++i) failures.append(cmstest::parse_json_text(R"({"http":503})"));
    size_t const good = rig.broker->record_list("status").size();
    ASSERT_TRUE(rig.broker->script("status", failures));
    // Several failed calls and well over the URI's 200 ms since the script
    // (counting calls since the start let a slow run go on while the last
    // good reply was still fresh).
    auto const scripted = std::chrono::steady_clock::now();
    ASSERT_TRUE(deliverytest::wait_until(
        [&] {
            return rig.broker->record_list("status").size() >= good + 6 &&
                   std::chrono::steady_clock::now() - scripted > std::chrono::milliseconds(600);
        },
        10000));
    size_t const before = rig.broker->record_list("status").size();
    h.deliver(deliverytest::road_slice(1, deliverytest::road_bytes(1, 100)));
    ASSERT_TRUE(deliverytest::wait_until([&] { return rig.broker->record_list("status").size() >= before + 8; }, 10000));
    EXPECT_EQ(deliverytest::accepted(*rig.broker, vusk).size(), 1u) << "no upload on a stale URI";
    h.deliver(deliverytest::road_slice(2, deliverytest::road_bytes(2, 100), true));
    h.cleanup();
    std::multiset<int> const got = deliverytest::accepted(*rig.broker, vusk);
    for (int i = 0; i < 3; ++i) EXPECT_GE(got.count(i), 1u) << i;
}

TEST(LegitBrokerDeliver, PausedStartBeginsOnResumeAndQueriesAnswer) {
    LegitRig rig;
    ASSERT_TRUE(rig.ready());
    quarlo_test::LogCapture capture(1);
    harnesstest::RecordingGraph graph;
    graph.answer("duration", 0.0);
    LegitBrokerDeliver d(rig.api, -1, "");
    d.timing = legit_fast_timing();
    d.graph = &graph;
    d.SetInt("cms_backup", 1);
    d.SetStr("cms_channel", "c9");
    d.SetInt("start_pause", 1);
    d.SetInt("trigger_broker", 1);  // no broker yet: nothing happens
    d.Init();
    EXPECT_TRUE(rig.cms.forms("dralox/begin").empty()) << "held back";
    long long value = -1;
    std::string text;
    ASSERT_TRUE(d.QueryInt("broker_paused", value));
    EXPECT_EQ(value, 1);
    ASSERT_TRUE(d.QueryStr("brokerid", text));
    EXPECT_EQ(text, "none");
    ASSERT_TRUE(d.QueryInt("uploadPercent", value));
    EXPECT_EQ(value, 0) << "no duration";
    EXPECT_FALSE(d.QueryStr("vuskID", text));
    d.SetInt("resume", 1);
    auto const begins = rig.cms.forms("dralox/begin");
    ASSERT_EQ(begins.size(), 1u);
    EXPECT_EQ(begins[0]["channel"].asString(), "c9");
    EXPECT_EQ(begins[0]["backup"].asString(), "1");
    ASSERT_TRUE(d.QueryStr("vuskID", text));
    EXPECT_EQ(text.size(), 32u);
    ASSERT_TRUE(d.QueryInt("broker_paused", value));
    EXPECT_EQ(value, 0);
    d.Cleanup();
}

// A slice refused again and again: each attempt waits longer, and the wait
// stays huge instead of wrapping once the base time-out times the attempts
// passes an int (with the default base after 17,896 attempts of a file job,
// here after two).
TEST(LegitBrokerDeliver, ManyRefusalsOfOneSliceKeepTheTimeoutGrowing) {
    EXPECT_EQ(LegitBrokerDeliver::Timing().uploadTimeoutMs, 120000);
    EXPECT_EQ(LegitBrokerDeliver::Timing().liveUploadTimeoutMs, 16000);
    LegitRig rig;
    ASSERT_TRUE(rig.ready());
    quarlo_test::LogCapture capture(1);
    auto const [uploads, accepted] = deliverytest::refused_three_times(rig, LegitRig::factory([](LegitBrokerDeliver::Timing& t) {
        t.uploadFailurePauseMs = 0;
        t.uploadTimeoutMs = 1 << 30;
    }));
    EXPECT_EQ(uploads, 4u);
    EXPECT_EQ(accepted, std::multiset<int>{0});
}
