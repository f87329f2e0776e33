// Both broker deliveries against broker faults: a dead first broker of the
// pool, a broker that stalls every slice PUT, a broker dead for good and one
// that never acknowledges the end, with the file job's limit on time without
// delivery progress. Every case checks that no slice is lost, none arrives
// twice where no re-send was due and each carries its own bytes.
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
#include "delivery/uploadshared.h"
#include "support/component_harness.h"
#include "support/fake_broker.h"
#include "support/throttle_proxy.h"

namespace {

std::string const kFaultsSliceKey = "faultslicekey-0123456789";

template <class D>
quarlo::DeliverFactory faults_factory(std::function<void(D&)> const& adjust = {}) {
    return [adjust](std::shared_ptr<QuarloAPI> const& c, long long start, std::string const& recent) {
        auto d = std::make_shared<D>(c, start, recent);
        d->timing = deliverytest::road_fast_timing<typename D::Timing>();
        if (adjust) adjust(*d);
        return d;
    };
}

// The service's road with a second broker: the pool lists `first` (a broker
// that is dead or faulty) before the healthy one of the road.
struct FaultsRig : deliverytest::BrokerRoad {
    std::unique_ptr<brokertest::FakeBroker> first;
    FaultsRig() : BrokerRoad(kFaultsSliceKey) {
        brokertest::FakeBrokerOptions o;
        o.reuse = true;
        o.id = "ffeeddccbbaa99887766554433221100";
        o.encrypt = kFaultsSliceKey;
        first = std::make_unique<brokertest::FakeBroker>(o);
        if (!first->ready()) return;
        Json::Value config = broker->service_config();
        config["brokers"] = Json::Value(Json::arrayValue);
        config["brokers"].append(first->broker_entry());
        config["brokers"].append(broker->broker_entry());
        cms.configure(config);
    }
    bool ready() const { return BrokerRoad::ready() && first->ready(); }
};

// Slices 0..count-1 of faults_size(n) bytes, the last ending the vusk.
size_t faults_size(int n) { return 900 + 37 * n; }
void faults_feed(harnesstest::ComponentHarness& h, int from, int to, int count) {
    for (int i = from; i < to; ++i) {
        h.deliver(deliverytest::road_slice(i, deliverytest::road_bytes(i, faults_size(i)), i == count - 1));
    }
}

// Every slice 0..count-1 arrived once at b, decrypting to its own bytes.
void faults_expect_all_once(brokertest::FakeBroker const& b, std::string const& vusk, int count) {
    std::multiset<int> expected;
    for (int i = 0; i < count; ++i) expected.insert(i);
    EXPECT_EQ(deliverytest::accepted(b, vusk), expected);
    Json::Value const uploads = b.record_list("uploads");
    Json::Value accepted(Json::arrayValue);
    for (auto const& u : uploads) {
        if (u["accepted"].asBool()) accepted.append(u);
    }
    std::vector<std::string> const sha1s = deliverytest::road_sha1s(accepted, faults_size);
    for (Json::ArrayIndex i = 0; i < accepted.size(); ++i) {
        EXPECT_TRUE(accepted[i]["decrypt_ok"].asBool()) << accepted[i]["slice"].asInt();
        EXPECT_EQ(accepted[i]["plain_sha1"].asString(), sha1s[i]) << accepted[i]["slice"].asInt();
    }
}

// Slices 0 to count - 1 of the vusk each reached the broker, and each was
// sent once.
void faults_expect_each_slice_once(deliverytest::BrokerRoad& road, std::string const& vusk, int count) {
    std::multiset<int> expected;
    for (int i = 0; i < count; ++i) expected.insert(i);
    EXPECT_EQ(deliverytest::accepted(*road.broker, vusk), expected);
    int sent = 0;
    for (auto const& u : road.broker->record_list("uploads")) sent += u["vusk"].asString() == vusk ? 1 : 0;
    EXPECT_EQ(sent, count) << "uploads sent again";
}

void faults_dump_on_failure() {
    if (!::testing::Test::HasFailure()) return;
    for (auto const& l : quarlo_test::LogCapture::lines()) fprintf(stderr, "LOG %s", l.c_str());
}

}  // namespace

// The WebSocket delivery reaches a broker only through its event channel:
// a broker it cannot connect to must count that against itself, or the
// uploaders wait for its upload address for good.
TEST(DeliveryFaults, WebSocketPoolLeavesADeadFirstBroker) {
    FaultsRig rig;
    ASSERT_TRUE(rig.ready());
    quarlo_test::LogCapture capture(1);
    rig.first->stop();
    long long const t0 = MonotonicTime();
    {
        // The protocol's status cycle: the dead broker is left within seconds anyway.
        DeliverSwitcher s(rig.api, faults_factory<LegitWSBrokerDeliver>([](LegitWSBrokerDeliver& d) {
                              d.timing.statusCycleMs = LegitWSBrokerDeliver::Timing().statusCycleMs;
                          }));
        harnesstest::CleanupHarness h(&s);
        s.Init();
        std::string const vusk = s.current()->vusk_info()["vuskID"].asString();
        faults_feed(h, 0, 6, 6);
        h.cleanup();
        double const seconds = (MonotonicTime() - t0) / 1e6;
        printf("WebSocket, dead first broker: 6 slices delivered and acknowledged in %.1f s\n", seconds);
        EXPECT_LT(seconds, 30.0);
        faults_expect_all_once(*rig.broker, vusk, 6);
        EXPECT_FALSE(h.graph.has_errors());
    }
    EXPECT_TRUE(capture.logged("Clearing current broker " + rig.first->id()));
    EXPECT_TRUE(capture.logged("Using broker: " + rig.broker->id()));
    EXPECT_EQ(LegitWSBrokerDeliver::Timing().unreachableRetryMs, 1000);
    faults_dump_on_failure();
}

// The HTTP delivery leaves a broker whose status calls fail after one pause
// per failure.
TEST(DeliveryFaults, HttpPoolLeavesADeadFirstBrokerInSeconds) {
    FaultsRig rig;
    ASSERT_TRUE(rig.ready());
    quarlo_test::LogCapture capture(1);
    rig.first->stop();
    DeliverSwitcher s(rig.api, faults_factory<LegitBrokerDeliver>([](LegitBrokerDeliver& d) {
                          d.timing.statusCycleMs = LegitBrokerDeliver::Timing().statusCycleMs;
                      }));
    harnesstest::CleanupHarness h(&s);
    long long const t0 = MonotonicTime();
    s.Init();
    std::string const vusk = s.current()->vusk_info()["vuskID"].asString();
    ASSERT_TRUE(deliverytest::wait_until([] { return quarlo_test::LogCapture::logged("Clearing current broker"); },
                                         40000));
    // Five failed calls at one 2 s pause each (two pauses each took 20 s).
    double const seconds = (MonotonicTime() - t0) / 1e6;
    printf("HTTP, dead first broker left after %.1f s\n", seconds);
    EXPECT_LT(seconds, 15.0);
    faults_feed(h, 0, 3, 3);
    h.cleanup();
    faults_expect_all_once(*rig.broker, vusk, 3);
    EXPECT_TRUE(capture.logged("Clearing current broker " + rig.first->id()));
    faults_dump_on_failure();
}

// A broker that takes every PUT and never answers: each attempt is left
// after the wait for a reply (not the 120 s time-out), the broker is left
// after five of them, and the slices go to the next one. Meanwhile the HTTP
// delivery's status counts the slices in flight as missing. The wait for a
// reply is `reply_ms` here.
template <class D>
double faults_stalled_first_broker(char const* label, bool statusLogsMissing, int reply_ms) {
    FaultsRig rig;
    EXPECT_TRUE(rig.ready());
    if (!rig.ready()) return 0;
    quarlo_test::LogCapture capture(1);
    EXPECT_TRUE(rig.first->faults(cmstest::parse_json_text(R"({"stall_puts":-1,"stall_puts_ms":30000})")));
    int const count = 8;
    long long const t0 = MonotonicTime();
    std::string vusk;
    {
        DeliverSwitcher s(rig.api, faults_factory<D>([reply_ms](D& d) { d.timing.uploadReplyMs = reply_ms; }));
        harnesstest::CleanupHarness h(&s);
        s.Init();
        vusk = s.current()->vusk_info()["vuskID"].asString();
        faults_feed(h, 0, count, count);
        h.cleanup();
        EXPECT_FALSE(h.graph.has_errors());
    }
    double const seconds = (MonotonicTime() - t0) / 1e6;
    printf("%s, stalled first broker: %d slices in %.1f s\n", label, count, seconds);
    faults_expect_all_once(*rig.broker, vusk, count);
    EXPECT_TRUE(deliverytest::accepted(*rig.first, vusk).empty()) << "given up before it answered";
    EXPECT_TRUE(capture.logged("No reply for"));
    EXPECT_TRUE(capture.logged("Clearing current broker " + rig.first->id()));
    if (statusLogsMissing) {
        bool shown = false;
        for (auto const& l : quarlo_test::LogCapture::lines()) {
            shown = shown || (l.find("Slices encoding") != std::string::npos &&
                              l.find("missing: none") == std::string::npos);
        }
        EXPECT_TRUE(shown) << "slices in flight are missing";
    }
    faults_dump_on_failure();
    return seconds;
}

TEST(DeliveryFaults, StalledPutsMoveToTheNextBrokerWithinSeconds) {
    // The wait for a reply (10 s unless set; 6 s here) once, then the other
    // broker: about 6.5 s over a job that takes about a second without the
    // fault (with the 10 s wait, 10.3-10.6 s in sanitizer builds on two
    // cores); waiting twice would take over 12 s, so the bound leaves a
    // loaded machine 5 s.
    EXPECT_EQ(LegitBrokerDeliver::Timing().uploadReplyMs, 10000);
    EXPECT_EQ(LegitWSBrokerDeliver::Timing().uploadReplyMs, 10000);
    EXPECT_LT(faults_stalled_first_broker<LegitWSBrokerDeliver>("WebSocket", false, 6000), 11.5);
    EXPECT_LT(faults_stalled_first_broker<LegitBrokerDeliver>("HTTP", true, 6000), 11.5);
}

// A slow link to the broker (15 kB/s for a live job, 60 kB/s for a file
// job, shared by the uploads under way): an upload whose body waits in its
// connection for the link is slow, not stalled, so every slice goes up
// exactly once and the job ends without a failure. The slices are handed to
// their connections at once and take about 3 s to cross the link, past a
// time without progress of 2 s (5 s unless set).
TEST(DeliveryFaults, SlowLinksDeliverEverySliceExactlyOnce) {
    struct Case {
        char const* label;
        long long rate;  // bytes per second
        bool live;
        size_t size;  // of each slice
    } const cases[] = {
        {"live job at 15 kB/s", 15000, true, 16000},
        {"file job at 60 kB/s", 60000, false, 64000},
    };
    int const count = 3;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.label);
        deliverytest::BrokerRoad road(kFaultsSliceKey);
        ASSERT_TRUE(road.ready());
        quarlo_test::ThrottleProxy link(road.broker->port(), c.rate);
        ASSERT_TRUE(link.ready());
        Json::Value config = road.broker->service_config();
        config["brokers"][0]["broker_path"] = "127.0.0.1:" + std::to_string(link.port());
        config["brokers"][0]["port"] = link.port();
        road.cms.configure(config);
        quarlo_test::LogCapture capture(1);
        std::string const body = deliverytest::road_bytes(1, c.size);
        std::string vusk;
        long long const t0 = MonotonicTime();
        {
            DeliverSwitcher s(road.api, faults_factory<LegitBrokerDeliver>(
                                            [](LegitBrokerDeliver& d) { d.timing.uploadStallMs = 2000; }));
            harnesstest::CleanupHarness h(&s);
            if (c.live) s.SetStr("cms_job_type", "live");
            s.Init();
            vusk = s.current()->vusk_info()["vuskID"].asString();
            for (int i = 0; i < count; ++i) h.deliver(deliverytest::road_slice(i, body, i == count - 1));
            h.cleanup();
            EXPECT_FALSE(h.graph.has_errors());
        }
        printf("%s: %d slices of %zu bytes in %.1f s\n", c.label, count, c.size, (MonotonicTime() - t0) / 1e6);
        faults_expect_each_slice_once(road, vusk, count);
        EXPECT_FALSE(capture.logged("No transfer progress for"));
        faults_dump_on_failure();
    }
}

// A hop that takes each upload at once and carries it on at 60 kB/s (a
// buffering proxy in front of a slow link): the broker's reply comes long
// after the whole slice was taken. With a short reply wait (1 s here), a
// first small slice shows the rate; each larger slice then needs 1.7 s and
// is waited for, not sent again.
template <class D>
void faults_slow_reply_once(char const* label, bool live) {
    SCOPED_TRACE(label);
    deliverytest::BrokerRoad road(kFaultsSliceKey);
    ASSERT_TRUE(road.ready());
    quarlo_test::ThrottleProxy link(road.broker->port(), 60000, true);
    ASSERT_TRUE(link.ready());
    Json::Value config = road.broker->service_config();
    config["brokers"][0]["broker_path"] = "127.0.0.1:" + std::to_string(link.port());
    config["brokers"][0]["port"] = link.port();
    road.cms.configure(config);
    quarlo_test::LogCapture capture(1);
    int const count = 4;
    std::string vusk;
    long long const t0 = MonotonicTime();
    {
        DeliverSwitcher s(road.api, faults_factory<D>([](D& d) { d.timing.uploadReplyMs = 1000; }));
        harnesstest::CleanupHarness h(&s);
        if (live) s.SetStr("cms_job_type", "live");
        s.Init();
        vusk = s.current()->vusk_info()["vuskID"].asString();
        // Each next slice only once the delivery itself has taken the
        // broker's reply to the one before (and with it the rate): the
        // broker counts a slice before its reply is even sent, and an
        // uploader slow to read that reply would leave the next slice to
        // start with no rate known yet. The last slice ends the vusk, and
        // the switcher puts its delivery aside with it: the broker's count
        // is all there is to wait for.
        for (int i = 0; i < count; ++i) {
            bool const last = i == count - 1;
            h.deliver(deliverytest::road_slice(i, deliverytest::road_bytes(i, i == 0 ? 20000 : 100000), last));
            ASSERT_TRUE(deliverytest::wait_until(
                [&] {
                    if (deliverytest::accepted(*road.broker, vusk).size() < static_cast<size_t>(i + 1)) return false;
                    if (last) return true;
                    auto const* d = dynamic_cast<D*>(s.current().get());
                    return d != nullptr && d->intel.delivered() >= i + 1;
                },
                30000))
                << "slice " << i;
        }
        h.cleanup();
        EXPECT_FALSE(h.graph.has_errors());
    }
    printf("%s behind a buffering hop at 60 kB/s: %d slices in %.1f s\n", label, count, (MonotonicTime() - t0) / 1e6);
    faults_expect_each_slice_once(road, vusk, count);
    EXPECT_FALSE(capture.logged("No reply for"));
    faults_dump_on_failure();
}

TEST(DeliveryFaults, SlowReplyBehindABufferingHopDeliversEachSliceOnce) {
    faults_slow_reply_once<LegitBrokerDeliver>("HTTP delivery, file job", false);
    faults_slow_reply_once<LegitWSBrokerDeliver>("WebSocket delivery, live job", true);
}

// A file job's delivery ends on its own once nothing moves for its limit:
// the job fails naming the slices no broker acknowledged, those still waiting
// for the delivery (made, not yet numbered) among them.
TEST(DeliveryFaults, FileJobFailsWhenTheBrokerIsDeadForGood) {
    deliverytest::BrokerRoad rig(kFaultsSliceKey);
    ASSERT_TRUE(rig.ready());
    quarlo_test::LogCapture capture(1);
    DeliverSwitcher s(rig.api, faults_factory<LegitWSBrokerDeliver>());
    harnesstest::CleanupHarness h(&s);
    s.SetInt("delivery_progress_timeout", 2);
    s.Init();
    std::string const vusk = s.current()->vusk_info()["vuskID"].asString();
    // The delivery's clock runs from its last progress, which comes after
    // the first slices are fed: the limit is measured from here.
    long long const t0 = MonotonicTime();
    faults_feed(h, 0, 2, 21);
    ASSERT_TRUE(deliverytest::wait_until(
        [&] {
            auto const* d = dynamic_cast<LegitWSBrokerDeliver*>(s.current().get());
            return d != nullptr && d->intel.range_complete() >= 1;
        },
        10000));
    rig.broker->stop();
    // Slices 5 to 20 wait in the delivery's input, as behind a delivery whose thread is busy.
    for (int i = 5; i < 21; ++i) {
        h.in.Put(deliverytest::road_slice(i, deliverytest::road_bytes(i, faults_size(i)), i == 20), -1);
    }
    std::thread feed([&] { faults_feed(h, 2, 5, 21); });
    harnesstest::JoinOnEarlyEnd feedJoin(h, feed);
    ASSERT_TRUE(deliverytest::wait_until([&] { return h.graph.has_errors(); }, 30000));
    feed.join();
    h.cleanup();
    double const seconds = (MonotonicTime() - t0) / 1e6;
    EXPECT_GE(seconds, 2.0);
    EXPECT_LT(seconds, 20.0);
    auto const errors = h.graph.get_errors();
    ASSERT_FALSE(errors.empty());
    std::string const text = errors.front()->what();
    EXPECT_EQ(text, "Delivery made no progress for 2 s: slices 2-20 were not acknowledged by a broker");
    faults_dump_on_failure();
}

// A live job's census counts a window out once a broker acknowledged it:
// until then it is in flight (not lost), and the windows the delivery gives
// up when the job ends with its broker dead are lost with their span. The
// census numbers windows on its own (here from 100), not as the vusk does.
template <class D>
void faults_census_follows_the_broker(char const* label) {
    SCOPED_TRACE(label);
    deliverytest::BrokerRoad rig(kFaultsSliceKey);
    ASSERT_TRUE(rig.ready());
    quarlo_test::LogCapture capture(1);
    DeliverSwitcher s(rig.api, faults_factory<D>());
    harnesstest::CleanupHarness h(&s);
    quarlo::MediaCensus& census = h.graph.census_;
    census.declare(0, quarlo::MediaCensus::Kind::Video, "video");
    s.SetStr("cms_job_type", "live");
    s.Init();
    std::string const vusk = s.current()->vusk_info()["vuskID"].asString();
    long long const windowUs = 4096000;  // 196608 ticks at 48 kHz
    auto window = [&](int i) {
        GraphMessage* m = deliverytest::road_slice(i, deliverytest::road_bytes(i, faults_size(i)));
        m->censusSlice = 100 + i;
        auto const at = quarlo::MediaCensus::span(quarlo::Time(i * windowUs, 1000000),
                                                  quarlo::Time((i + 1) * windowUs, 1000000));
        census.add_in(0, 25, at);
        census.add_out(0, 25, at, m->censusSlice);
        h.deliver(m);
    };
    auto out = [&] { return census.tracks()[0].out; };
    for (int i = 0; i < 4; ++i) window(i);
    ASSERT_TRUE(deliverytest::wait_until([&] { return out() == 100; }, 20000)) << census.summary();
    EXPECT_EQ(deliverytest::accepted(*rig.broker, vusk).size(), 4u);
    EXPECT_EQ(census.pictures_missing(), 0);

    rig.broker->stop();
    for (int i = 4; i < 7; ++i) window(i);
    Sleep(300);
    EXPECT_EQ(out(), 100);
    EXPECT_EQ(census.in_flight()[0], 75);
    EXPECT_EQ(census.pictures_missing(), 0);
    EXPECT_EQ(census.shortfall(), "");
    EXPECT_NE(census.summary().find("75 in flight"), std::string::npos) << census.summary();

    // The operator ends the job: what no broker took is lost, with its span.
    h.graph.add_error(new Error("cancelled"));
    h.cleanup();
    EXPECT_EQ(out(), 100);
    EXPECT_TRUE(census.in_flight().empty());
    EXPECT_EQ(census.pictures_missing(), 75);
    auto const lost = census.tracks()[0].lostBy[quarlo::MediaCensus::kNotTaken];
    EXPECT_EQ(lost.count, 75);
    EXPECT_EQ(lost.start.get(1000000), 4 * windowUs);
    EXPECT_EQ(lost.end.get(1000000), 7 * windowUs);
    EXPECT_NE(census.shortfall().find("75 of 175 pictures were in windows no broker took"), std::string::npos)
        << census.shortfall();
    faults_dump_on_failure();
}

TEST(DeliveryFaults, CensusCountsOutWhatTheBrokerAcknowledged) {
    faults_census_follows_the_broker<LegitBrokerDeliver>("HTTP delivery");
    faults_census_follows_the_broker<LegitWSBrokerDeliver>("WebSocket delivery");
}

// A broker down for good is logged when its outage starts, not at every
// status call: some 60 calls fail here, one says so, and the connection
// trace of a failed status call is not repeated.
TEST(DeliveryFaults, ABrokerOutageIsLoggedOnceNotEveryCycle) {
    deliverytest::BrokerRoad rig(kFaultsSliceKey);
    ASSERT_TRUE(rig.ready());
    quarlo_test::LogCapture capture(1);
    DeliverSwitcher s(rig.api, faults_factory<LegitBrokerDeliver>());
    harnesstest::CleanupHarness h(&s);
    s.SetStr("cms_job_type", "live");
    s.Init();
    std::string const vusk = s.current()->vusk_info()["vuskID"].asString();
    h.deliver(deliverytest::road_slice(0, deliverytest::road_bytes(0, faults_size(0))));
    ASSERT_TRUE(deliverytest::wait_until([&] { return deliverytest::accepted(*rig.broker, vusk).size() == 1; }, 20000));
    // Counted from before the stop: the first failed call may come at once.
    size_t const before = quarlo_test::LogCapture::lines().size();
    rig.broker->stop();
    Sleep(3000);
    auto const lines = quarlo_test::LogCapture::lines();
    int failed = 0, calls = 0, traces = 0;
    for (size_t i = before; i < lines.size(); ++i) {
        failed += lines[i].find("Failed to send status to broker") != std::string::npos;
        calls += lines[i].find("Calling Broker: ") != std::string::npos;
        traces += lines[i].find("Connection info:") != std::string::npos;
    }
    EXPECT_GE(calls, 10) << "the outage was too short to show anything";
    EXPECT_EQ(1, failed);
    EXPECT_LE(traces, 1);
    h.graph.add_error(new Error("cancelled"));
    h.cleanup();
    faults_dump_on_failure();
}

// The end handshake: withheld acknowledgements still end well once the
// broker answers; a file job whose broker never answers fails within its
// limit; a live job keeps waiting past any limit.
TEST(DeliveryFaults, WithheldCompletionEndsOrFailsWithinTheLimit) {
    struct {
        char const* jobType;
        int withhold;
        int limitSeconds;
        int statusCycleMs;
        bool fails;
    } const cases[] = {
        {"vod", 2, 3, 50, false},
        {"vod", 1000000, 1, 50, true},
        {"live", 3, 1, 700, false},  // about 2 s of handshake: longer than the limit
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.jobType) + " withhold " + std::to_string(c.withhold));
        deliverytest::BrokerRoad rig(kFaultsSliceKey);
        ASSERT_TRUE(rig.ready());
        quarlo_test::LogCapture capture(1);
        Json::Value ws(Json::objectValue);
        ws["withhold_complete"] = c.withhold;
        ASSERT_TRUE(rig.broker->configure_ws(ws));
        int const cycle = c.statusCycleMs;
        DeliverSwitcher s(rig.api, faults_factory<LegitWSBrokerDeliver>(
                                       [cycle](LegitWSBrokerDeliver& d) { d.timing.statusCycleMs = cycle; }));
        harnesstest::CleanupHarness h(&s);
        s.SetStr("cms_job_type", c.jobType);
        s.SetInt("delivery_progress_timeout", c.limitSeconds);
        s.Init();
        std::string const vusk = s.current()->vusk_info()["vuskID"].asString();
        faults_feed(h, 0, 3, 3);
        long long const t0 = MonotonicTime();
        h.cleanup();
        EXPECT_LT(MonotonicTime() - t0, 20000000LL);
        faults_expect_all_once(*rig.broker, vusk, 3);
        EXPECT_EQ(h.graph.has_errors(), c.fails);
        if (c.fails) {
            auto const errors = h.graph.get_errors();
            ASSERT_FALSE(errors.empty());
            EXPECT_STREQ(errors.front()->what(),
                         "Delivery made no progress for 1 s: no broker acknowledged the end of the job");
        }
        faults_dump_on_failure();
    }
}

TEST(DeliveryFaults, ProgressWatchCountsOnlyOutstandingWork) {
    quarlo::ProgressWatch w;
    EXPECT_EQ(w.LimitMs(), quarlo::ProgressWatch::kDefaultLimitSeconds * 1000);
    EXPECT_EQ(quarlo::ProgressWatch::kDefaultLimitSeconds, 300);
    w.SetLimitSeconds(-4);
    EXPECT_EQ(w.LimitMs(), 0) << "below 0 is no limit";
    EXPECT_FALSE(w.Overdue(0, true));
    Sleep(30);
    EXPECT_FALSE(w.Overdue(0, true)) << "no limit";
    w.SetLimitSeconds(1);
    EXPECT_FALSE(w.Overdue(0, false));
    Sleep(1100);
    EXPECT_FALSE(w.Overdue(0, false)) << "nothing outstanding: nothing to wait for";
    EXPECT_FALSE(w.Overdue(0, true)) << "the clock starts with the outstanding work";
    Sleep(1100);
    EXPECT_FALSE(w.Overdue(1, true)) << "progress";
    Sleep(1100);
    EXPECT_TRUE(w.Overdue(1, true));
}

// A broker that keeps its encoders busy with a slice for longer than the
// limit is slow, not dead: the slice moving between its states is progress.
TEST(DeliveryFaults, SlicesMovingThroughBrokerEncodersAreProgress) {
    deliverytest::BrokerRoad rig(kFaultsSliceKey);
    ASSERT_TRUE(rig.ready());
    quarlo_test::LogCapture capture(1);
    // About 3 s of status replies (every 50 ms) with slice 0 still encoding,
    // its state changing with every reply, so that only a pause of a whole
    // second between two replies (not a loaded machine's slower replies)
    // would leave the limit without progress; then the broker's own answers.
    Json::Value replies(Json::arrayValue);
    for (int i = 0; i < 60; ++i) {
        Json::Value r(Json::objectValue);
        Json::Value entry(Json::objectValue);
        entry["slice_num"] = 0;
        entry["state"] = i % 2 == 0 ? "new" : "assigned";
        r["merge"]["slices"].append(entry);
        replies.append(r);
    }
    ASSERT_TRUE(rig.broker->script("status", replies));
    DeliverSwitcher s(rig.api, faults_factory<LegitBrokerDeliver>());
    harnesstest::CleanupHarness h(&s);
    s.SetInt("delivery_progress_timeout", 1);
    s.Init();
    std::string const vusk = s.current()->vusk_info()["vuskID"].asString();
    faults_feed(h, 0, 1, 1);
    h.cleanup();
    EXPECT_FALSE(h.graph.has_errors());
    faults_expect_all_once(*rig.broker, vusk, 1);
    EXPECT_TRUE(capture.logged("Encoder has slice 0"));
    faults_dump_on_failure();
}
