// The WebSocket broker delivery against the service mock and the Node fake
// broker, with the engine's WebSocket client: vusk start, uploads gated by
// the event-borne upload URI, "slice_done" acknowledgements, vusk updates,
// schedules and commands, the "vusk_complete" handshake, refused events,
// a broker lost mid-run, and the delivery factory.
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

// The tests run a real delivery, usually behind a DeliverSwitcher, against a scriptable fake
// broker and a service mock, then compare what those two recorded with what was fed in. A
// WSDeliverRig owns both peers and the API object, and its factory builds deliveries with short
// timings. The order within a test matters: the rig must be ready, broker behaviour that has to
// hold from the start is configured before Init, the vusk ID is read once the vusk has begun, and
// end results are read after cleanup has returned. Log lines seen by LogCapture serve as evidence
// where the broker's records cannot show an outcome.
std::string const kWSDeliverSliceKey = "wsslicekey-0123456789";

// The shared template is instantiated with this delivery's own Timing type. noBrokerMs is assigned
// afterwards, so 20 holds whatever the template put there.
LegitWSBrokerDeliver::Timing ws_deliver_fast_timing() {
    auto t = deliverytest::road_fast_timing<LegitWSBrokerDeliver::Timing>();
    t.noBrokerMs = 20;
    return t;
}

struct WSDeliverRig : deliverytest::BrokerRoad {
    explicit WSDeliverRig(std::string const& encrypt = kWSDeliverSliceKey) : BrokerRoad(encrypt) {}
    // The returned lambda holds its own copy of adjust, so the factory stays usable after the
    // argument is gone. It sets the fast timings on each delivery it makes, including one made
    // later to replace another.
    static quarlo::DeliverFactory factory(std::function<void(LegitWSBrokerDeliver&)> const& adjust = {}) {
        return [adjust](std::shared_ptr<QuarloAPI> const& c, long long start, std::string const& recent) {
            auto d = std::make_shared<LegitWSBrokerDeliver>(c, start, recent);
            d->timing = ws_deliver_fast_timing();
            // Runs after the fast timings are set, so a test can override single fields and keep
            // the rest. The check is needed because calling an empty std::function, the default
            // argument here, throws.
            if (adjust) adjust(*d);
            return d;
        };
    }
};

// The events a broker received (decrypted), of one name.
std::vector<Json::Value> ws_deliver_events(brokertest::FakeBroker const& b, std::string const& name) {
    std::vector<Json::Value> out;
    // This is a copy taken at the time of the call, and later events do not show up in it. Code
    // that waits for an event must therefore call this function again inside its predicate.
    Json::Value const events = b.record_list("ws_events");
    for (auto const& e : events) {
        // An event without "data" still adds a null entry, so the size of the result counts
        // events, not payloads.
        if (e["event"].asString() == name) out.push_back(e["data"]);
    }
    return out;
}

}  // namespace

// Takes one live job of twelve slices from begin to acknowledged end and checks each trace it
// leaves: uploads, socket events, graph values, forwarded messages and service requests.
TEST(LegitWSBrokerDeliver, LiveVuskRunsOverBrokerEventsToTheAcknowledgedEnd) {
    WSDeliverRig rig;
    ASSERT_TRUE(rig.ready());
    quarlo_test::LogCapture capture(1);
    Json::Value ws(Json::objectValue);
    ws["schedule"] = cmstest::parse_json_text(R"({"breaks":[{"at":12}]})");
    ws["commands"] = cmstest::parse_json_text(R"([{"id":"c1"}])");
    // Ties in with the count near the end of the test: two withheld acknowledgements plus the one
    // that is given make three "vusk_complete" events.
    ws["withhold_complete"] = 2;
    ASSERT_TRUE(rig.broker->configure_ws(ws));
    // A destructor also runs when an ASSERT returns early, so a failing run still prints its
    // evidence. Being declared before the switcher and the harness, it is destroyed after them,
    // and the dump includes what their teardown logged and sent. The rig it refers to is declared
    // earlier still and is alive at that point.
    struct Dump {
        WSDeliverRig& rig;
        ~Dump() {
            if (!::testing::Test::HasFailure()) return;
            for (auto const& l : quarlo_test::LogCapture::lines()) fprintf(stderr, "LOG %s", l.c_str());
            fprintf(stderr, "REC %s\n", rig.broker->records().toStyledString().c_str());
        }
    } dump{rig};
    DeliverSwitcher s(rig.api, WSDeliverRig::factory());
    harnesstest::CleanupHarness h(&s);
    h.graph.reflect_to(&s);
    h.graph.answer("sampleRate", 48000);
    h.graph.answer("duration", 47);  // the seconds captured, for the status document
    // Must be set before Init: the begin request checked further down has to carry dralox_id "d7"
    // already.
    s.SetStr("cms_dralox_id", "d7");
    s.SetStr("cms_job_type", "live");
    s.Init();
    std::shared_ptr<BrokerDeliver> const held = s.current();  // outlives its retirement
    // A plain pointer is enough, because held keeps the object alive. It is still queried after
    // cleanup, when the switcher may have let go of it.
    auto* d = dynamic_cast<LegitWSBrokerDeliver*>(held.get());
    ASSERT_NE(d, nullptr);
    std::string const vusk = d->vusk_info()["vuskID"].asString();
    ASSERT_EQ(vusk.size(), 32u);
    int const count = 12;
    // Slice i has 3000 + i bytes, so no two have the same length and swapped contents would show
    // in the digests. Slice 2 carries a poster, slice 4 a title, each one a capture time, and the
    // last flag is true just for slice 11.
    for (int i = 0; i < count; ++i) {
        Json::Value meta(Json::objectValue);
        if (i == 2) {
            meta["poster"] = "aW1hZ2U=";
            meta["poster_ext"] = ".png";
        }
        if (i == 4) meta["meta"]["title"] = "Evening";
        meta["captured"] = static_cast<Json::Int64>(1700000000000LL + i);
        ASSERT_TRUE(h.deliver(deliverytest::road_slice(i, deliverytest::road_bytes(i, 3000 + i), i == count - 1, meta)));
        if (i == 5) h.deliver(FlushMessage());  // restarts the uploaders mid-run
    }
    h.cleanup();  // returns once the broker acknowledged "vusk_complete"

    // Every slice once, encrypted, decrypting to its own bytes.
    std::multiset<int> expected;
    for (int i = 0; i < count; ++i) expected.insert(i);
    // Multisets are compared so that a slice stored twice fails as surely as a missing one, while
    // the order of arrival, which parallel uploads may change, does not matter.
    EXPECT_EQ(deliverytest::accepted(*rig.broker, vusk), expected);
    Json::Value const records = rig.broker->records();
    Json::Value const& uploads = records["uploads"];
    // The digests come back in the order of the upload records, not by slice number, hence the
    // index i below and not n. The function gives the expected length: slice 5 must have 3005
    // bytes.
    std::vector<std::string> const sha1s = deliverytest::road_sha1s(uploads, [](int n) { return 3000 + n; });
    for (Json::ArrayIndex i = 0; i < uploads.size(); ++i) {
        Json::Value const& u = uploads[i];
        int const n = u["slice"].asInt();
        EXPECT_TRUE(u["decrypt_ok"].asBool()) << n;
        EXPECT_EQ(u["upload_uri"].asString(), "/dralox/upload/" + vusk + "/-1") << "the URI of the event";
        EXPECT_EQ(u["plain_sha1"].asString(), sha1s[i]) << n;
    }
    // The channel's connections were signed and named the vusk.
    ASSERT_FALSE(records["ws_connects"].empty());
    // The emptiness check before this loop is needed, since over an empty list the loop would pass
    // without testing anything.
    for (auto const& c : records["ws_connects"]) {
        EXPECT_TRUE(c["auth_ok"].asBool()) << c["path"].asString();
        EXPECT_EQ(c["vusk"].asString(), vusk);
        EXPECT_EQ(c["alt"].asInt(), -1);
    }
    // Every slice the broker reported done was acknowledged back.
    std::set<int> acks;
    // A set, because an acknowledgement may be sent more than once; what counts is that twelve
    // different numbers appear.
    for (auto const& a : ws_deliver_events(*rig.broker, "slice_done_ack")) acks.insert(a.asInt());
    EXPECT_EQ(acks.size(), static_cast<size_t>(count));
    // Updates carry only what is unacknowledged; the last says all is done.
    auto const updates = ws_deliver_events(*rig.broker, "vusk_update");
    ASSERT_FALSE(updates.empty());
    // This is a list of permitted members, not required ones: an update may leave out any of them,
    // but a name outside the list fails.
    std::set<std::string> const flagged = {"vusk_version", "ranges", "ss_delivered", "range_complete", "meta"};
    bool sawMeta = false;
    for (auto const& u : updates) {
        // An update without "meta" is fine here: reading through a missing member of a const value
        // gives null, and null reads as an empty string.
        sawMeta = sawMeta || u["meta"]["title"].asString() == "Evening";
        for (auto const& key : u.getMemberNames()) EXPECT_EQ(flagged.count(key), 1u) << key;
    }
    EXPECT_TRUE(sawMeta);
    EXPECT_FALSE(updates.back().isMember("meta")) << "acknowledged meta is not sent again";
    int lastRange = -1;
    // Keeps the last range reported, since an update may omit the member. Starting at -1 makes a
    // run that never reported a range fail; with twelve slices the final value must be 11.
    for (auto const& u : updates) lastRange = u.isMember("range_complete") ? u["range_complete"].asInt() : lastRange;
    EXPECT_EQ(lastRange, count - 1);
    // "vusk_complete" went until its acknowledgement (two were withheld).
    EXPECT_EQ(ws_deliver_events(*rig.broker, "vusk_complete").size(), 3u);
    // Queries every pass, in order.
    auto const queries = ws_deliver_events(*rig.broker, "query");
    // Must be fatal, because elements 0 and 3 are read next.
    ASSERT_GE(queries.size(), 4u);
    EXPECT_EQ(queries[0].asString(), "upload_uri");
    EXPECT_EQ(queries[3].asString(), "slices");

    // Schedule and commands reached the graph; the state was published.
    EXPECT_EQ(h.graph.last("schedule")["breaks"][0]["at"].asInt(), 12);
    EXPECT_EQ(h.graph.last("commands")[0]["id"].asString(), "c1");
    EXPECT_EQ(h.graph.last("ustatus_brokerid").asString(), rig.broker->id());
    EXPECT_EQ(h.graph.last("ustatus_delivered").asInt(), count);
    EXPECT_EQ(h.graph.last("ustatus_duration").asInt(), 47) << "the status document's \"duration\"";
    EXPECT_EQ(h.graph.last("NewVuskID").asString(), vusk);
    // Forwarded in order, numbered, without the members the delivery takes off.
    int media = 0;
    for (auto const& m : h.forwarded()) {
        // A flush is not a slice. Counting it would shift the expected number of each slice after
        // it.
        if (m->flush) continue;
        EXPECT_EQ(m->sliceNum, media);
        Json::Value const meta = m->GetMeta();
        EXPECT_FALSE(meta.isMember("poster") || meta.isMember("poster_ext") || meta.isMember("captured")) << media;
        ++media;
    }
    EXPECT_EQ(media, count);
    auto const posters = rig.cms.forms("dralox/poster");
    ASSERT_EQ(posters.size(), 1u);
    EXPECT_EQ(posters[0]["ext"].asString(), ".png");
    auto const begins = rig.cms.forms("dralox/begin");
    // Exactly one begin also shows that the flush after slice 5 did not start a second vusk.
    ASSERT_EQ(begins.size(), 1u);
    EXPECT_EQ(begins[0]["dralox_id"].asString(), "d7");
    EXPECT_EQ(begins[0]["use_brokers"].asString(), "1");
    long long done = 0;
    EXPECT_TRUE(d->QueryInt("encodingDone", done));
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(capture.logged("[Broker-Status]Stopping, and complete. Exiting."));
}

// Holds the upload URI back, checks that nothing is uploaded meanwhile, then releases it and
// expects the three slices to arrive once each.
TEST(LegitWSBrokerDeliver, UploadsWaitForTheUploadUriEvent) {
    WSDeliverRig rig;
    ASSERT_TRUE(rig.ready());
    quarlo_test::LogCapture capture(1);
    ASSERT_TRUE(rig.broker->configure_ws(cmstest::parse_json_text(R"({"upload_uri":""})")));
    DeliverSwitcher s(rig.api, WSDeliverRig::factory());
    harnesstest::CleanupHarness h(&s);
    s.Init();
    std::string const vusk = s.current()->vusk_info()["vuskID"].asString();
    // Feeding from a second thread keeps the test thread free to watch the broker and release the
    // URI, even if deliver blocks while uploads are held back.
    std::thread feed([&] {
        for (int i = 0; i < 3; ++i) h.deliver(deliverytest::road_slice(i, deliverytest::road_bytes(i, 100), i == 2));
    });
    // A failed ASSERT below returns with the thread still joinable, and destroying a joinable
    // std::thread ends the process. This guard is declared last, so it acts before the thread and
    // the harness are destroyed.
    harnesstest::JoinOnEarlyEnd feedJoin(h, feed);
    // An empty URI is no URI: the queries come and go, nothing is uploaded.
    ASSERT_TRUE(deliverytest::wait_until([&] { return ws_deliver_events(*rig.broker, "query").size() >= 16; }, 10000));
    // At least 16 queries have reached the broker by now, so an upload that ignored the missing
    // URI would have had its chance to show up.
    EXPECT_TRUE(deliverytest::accepted(*rig.broker, vusk).empty());
    EXPECT_TRUE(s.current()->BacklogPossible());
    ASSERT_TRUE(rig.broker->configure_ws(cmstest::parse_json_text(R"({"upload_uri":null})")));
    // The feed must finish before cleanup, so that the last slice has been handed over when
    // cleanup waits for the end of the job.
    feed.join();
    h.cleanup();
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas
    // into several macro arguments.
    EXPECT_EQ(deliverytest::accepted(*rig.broker, vusk), (std::multiset<int>{0, 1, 2}));
}

// Sends three kinds of unusable broker message during a running job. Each must be logged, be
// followed by a new connection and cost no slice.
TEST(LegitWSBrokerDeliver, RefusedEventsAreSkippedAndTheVuskCompletes) {
    WSDeliverRig rig;
    ASSERT_TRUE(rig.ready());
    quarlo_test::LogCapture capture(1);
    DeliverSwitcher s(rig.api, WSDeliverRig::factory());
    harnesstest::CleanupHarness h(&s);
    h.graph.reflect_to(&s);
    s.Init();
    std::string const vusk = s.current()->vusk_info()["vuskID"].asString();
    h.deliver(deliverytest::road_slice(0, deliverytest::road_bytes(0, 100)));
    // Once a slice has been accepted the delivery is known to be working with this broker, so the
    // messages below hit a running job and not its start-up.
    ASSERT_TRUE(deliverytest::wait_until([&] { return deliverytest::accepted(*rig.broker, vusk).size() == 1; }, 10000));
    // Each row pairs what the broker is told to send with the log text expected for it. The last
    // row is a "commands" event that lacks its closing brace, so it fails in parsing; its marker
    // "hidden-5e1" is looked for in the log at the end.
    struct {
        char const* send;
        char const* log;
    } const cases[] = {
        {R"({"oversize":300000})", "Dropping a broker event of"},
        {R"({"garbage":64})", "Could not decrypt broker message (64 bytes)"},
        {R"({"raw_text":"{\"event\":\"commands\",\"data\":\"hidden-5e1\""})", "Could not parse broker message"},
    };
    for (auto const& c : cases) {
        // Must be read before the message goes out. Taken later, the count might already include
        // the new connection, and the wait for a larger one would time out.
        size_t const connects = rig.broker->record_list("ws_connects").size();
        ASSERT_TRUE(rig.broker->ws_send(cmstest::parse_json_text(c.send)));
        EXPECT_TRUE(deliverytest::wait_until([&] { return quarlo_test::LogCapture::logged(c.log); }, 5000)) << c.send;
        // The delivery connects again at its next send.
        EXPECT_TRUE(
            deliverytest::wait_until([&] { return rig.broker->record_list("ws_connects").size() > connects; }, 5000))
            << c.send;
        // The address difference gives the row's index, 0 to 2, so these are slices 1, 2 and 3.
        // They share the same content, which does no harm as this test compares numbers and not
        // digests.
        h.deliver(deliverytest::road_slice(1 + (&c - cases), deliverytest::road_bytes(1, 100)));
    }
    h.deliver(deliverytest::road_slice(4, deliverytest::road_bytes(4, 100), true));
    h.cleanup();
    EXPECT_EQ(deliverytest::accepted(*rig.broker, vusk), (std::multiset<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(capture.logged("hidden-5e1")) << "decrypted event text is never logged";
    // The truncated event named "commands" must not have reached the graph, not even in part.
    EXPECT_TRUE(h.graph.history("commands").empty());
    EXPECT_FALSE(h.graph.has_errors());
}

// Moves a running job from one broker to another. Slices 0 to 2 are stored at the first but never
// reported done, and 3 to 7 are fed after it has stopped, so the second must end up with all
// eight.
TEST(LegitWSBrokerDeliver, BrokerLostMidRunLosesNoSlice) {
    WSDeliverRig rig;
    ASSERT_TRUE(rig.ready());
    quarlo_test::LogCapture capture(1);
    brokertest::FakeBrokerOptions o;
    o.reuse = true;
    o.id = "ffeeddccbbaa99887766554433221100";
    o.encrypt = kWSDeliverSliceKey;
    brokertest::FakeBroker second(o);
    ASSERT_TRUE(second.ready());
    // The first broker stores slices without reporting them done, then dies.
    ASSERT_TRUE(rig.broker->configure_ws(cmstest::parse_json_text(R"({"report_done":false})")));
    DeliverSwitcher s(rig.api, WSDeliverRig::factory());
    harnesstest::CleanupHarness h(&s);
    s.Init();
    std::string const vusk = s.current()->vusk_info()["vuskID"].asString();
    for (int i = 0; i < 3; ++i) h.deliver(deliverytest::road_slice(i, deliverytest::road_bytes(i, 700)));
    // Waiting for the three to be stored makes sure they are unconfirmed rather than merely unsent
    // when the broker goes away.
    ASSERT_TRUE(deliverytest::wait_until([&] { return deliverytest::accepted(*rig.broker, vusk).size() >= 3; }, 10000));
    Json::Value config(Json::objectValue);
    config["brokers"].append(second.broker_entry());
    // The service has to list the second broker before the first one stops, so that a delivery
    // looking for a replacement can find it at once.
    rig.cms.configure(config);
    rig.broker->stop();
    for (int i = 3; i < 8; ++i) h.deliver(deliverytest::road_slice(i, deliverytest::road_bytes(i, 700), i == 7));
    h.cleanup();
    // Unconfirmed slices went again: each arrives once at the second broker
    // and decrypts to its own bytes.
    std::multiset<int> const got = deliverytest::accepted(second, vusk);
    std::multiset<int> expected;
    for (int i = 0; i < 8; ++i) expected.insert(i);
    EXPECT_EQ(got, expected);
    Json::Value const secondUploads = second.record_list("uploads");
    // Each slice in this test has 700 bytes, so the length function ignores the slice number.
    std::vector<std::string> const sha1s = deliverytest::road_sha1s(secondUploads, [](int) { return 700; });
    for (Json::ArrayIndex i = 0; i < secondUploads.size(); ++i) {
        EXPECT_EQ(secondUploads[i]["plain_sha1"].asString(), sha1s[i]) << secondUploads[i]["slice"].asInt();
    }
    EXPECT_TRUE(capture.logged("Clearing current broker " + rig.broker->id()));
    EXPECT_FALSE(ws_deliver_events(second, "vusk_complete").empty());
    auto const updates = ws_deliver_events(second, "vusk_update");
    ASSERT_FALSE(updates.empty()) << "the updates follow the delivery to the next broker";
}

// A broker that reports done a slice not made yet does not stand for it:
// the report is still acknowledged, but once made that slice must still go
// up before the job can end, and a file job whose broker then takes nothing
// fails naming it.
TEST(LegitWSBrokerDeliver, DoneForASliceNotMadeYetIsNotCounted) {
    WSDeliverRig rig;
    ASSERT_TRUE(rig.ready());
    quarlo_test::LogCapture capture(1);
    DeliverSwitcher s(rig.api, WSDeliverRig::factory());
    harnesstest::CleanupHarness h(&s);
    s.SetInt("delivery_progress_timeout", 1);
    s.Init();
    std::string const vusk = s.current()->vusk_info()["vuskID"].asString();
    // The event travels over the delivery's own connection, so one has to exist before the broker
    // can send it.
    ASSERT_TRUE(deliverytest::wait_until([&] { return !rig.broker->record_list("ws_connects").empty(); }, 10000));
    // No slice has been fed yet, so number 1 is unknown to the delivery when this report arrives.
    ASSERT_TRUE(rig.broker->ws_send(cmstest::parse_json_text(R"({"event":"slice_done","data":[1]})")));
    // Reads the broker's records afresh on each call, as the wait below needs, and looks for n
    // among the acknowledged numbers.
    auto const acked = [&](int n) {
        for (auto const& a : ws_deliver_events(*rig.broker, "slice_done_ack")) {
            if (a.asInt() == n) return true;
        }
        return false;
    };
    ASSERT_TRUE(deliverytest::wait_until([&] { return acked(1); }, 10000)) << "the report is acknowledged";
    deliverytest::end_with_slice_one_held(*rig.broker, h, vusk);
    // Has to be checked between the two helpers, while slice 1 is still held back: a completion
    // request here would mean that the early report had been counted.
    EXPECT_TRUE(ws_deliver_events(*rig.broker, "vusk_complete").empty())
        << "the end of the job was asked for without slice 1";
    deliverytest::expect_slice_one_lost(*rig.broker, h, vusk);
}

// An upload answered with error 2 must surface as an error on the graph, and cleanup must still
// return instead of waiting for a completion that cannot come.
TEST(LegitWSBrokerDeliver, NonRecoverableBrokerErrorFailsTheJobNotTheProcess) {
    WSDeliverRig rig;
    ASSERT_TRUE(rig.ready());
    quarlo_test::LogCapture capture(1);
    ASSERT_TRUE(rig.broker->script("upload", cmstest::parse_json_text(R"([{"reply":{"error":2,"msg":"gone"}}])")));
    DeliverSwitcher s(rig.api, WSDeliverRig::factory());
    harnesstest::CleanupHarness h(&s);
    s.Init();
    for (int i = 0; i < 3; ++i) h.deliver(deliverytest::road_slice(i, deliverytest::road_bytes(i, 100), i == 2));
    // Waiting for the error before cleanup shows that the upload reply caused it, not the
    // shutdown.
    ASSERT_TRUE(deliverytest::wait_until([&] { return h.graph.has_errors(); }, 10000));
    h.cleanup();  // returns: the failure ended the handshake too
    auto const errors = h.graph.get_errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_STREQ(errors.front()->what(), "broker has indicated a non-recoverable error, stopping...");
}

// A load run, outside the normal suite (--gtest_also_run_disabled_tests):
// the same slices as the HTTP delivery's load run, through the WebSocket
// road.
TEST(LegitWSBrokerDeliver, DISABLED_LoadTwoMegabyteSlices) {
    // Each pass gets a fresh rig, so the records and connections of the clear run cannot mix with
    // those of the encrypted one.
    for (bool encrypted : {false, true}) {
        WSDeliverRig rig(encrypted ? kWSDeliverSliceKey : "");
        ASSERT_TRUE(rig.ready());
        quarlo_test::LogCapture capture(3);
        EXPECT_TRUE(deliverytest::load_run(rig, WSDeliverRig::factory(),
                                           encrypted ? "WebSocket encrypted" : "WebSocket clear"));
    }
}

// Checks both outcomes of the default factory by the type it returns: an API whose login answered
// use_brokers 2 gives the WebSocket delivery, a null API gives LegitBrokerDeliver.
TEST(LegitWSBrokerDeliver, ChosenByTheFactoryUnlessTheLoginSaysHttpBrokers) {
    cmstest::CmsMock cms(cmstest::kReusedPeer);
    ASSERT_TRUE(cms.ready());
    // The answer must be scripted before the login below, since that is the request which fetches
    // it.
    ASSERT_TRUE(cms.script("dralox/draloxlogin",
                           cmstest::parse_json_text(R"({"error":0,"use_brokers":2,"auth_token":"t","slicedur":4})")));
    auto api = QuarloAPI::create(std::make_shared<quarlo::ServicesApi>(cms.base_url()));
    ASSERT_TRUE(api->AuthenticateWithApiKey("u", "k", "app"));
    ASSERT_EQ(api->UseBrokers(), 2);
    auto const ws = quarlo::default_deliver_factory()(api, -1, "");
    EXPECT_NE(dynamic_cast<LegitWSBrokerDeliver*>(ws.get()), nullptr);
    EXPECT_EQ(ws->name, std::string("Upload"));
    // Without an API there is no login answer to consult, and the factory must cope with the null
    // pointer and still return a delivery.
    auto const http = quarlo::default_deliver_factory()(nullptr, -1, "");
    EXPECT_NE(dynamic_cast<LegitBrokerDeliver*>(http.get()), nullptr);
}

// Drives the delivery directly, without a switcher, to see its answers before and after the vusk
// begins. Init under start_pause must not send the begin request; "resume" must.
TEST(LegitWSBrokerDeliver, PausedStartBeginsOnResumeAndQueriesAnswer) {
    WSDeliverRig rig;
    ASSERT_TRUE(rig.ready());
    quarlo_test::LogCapture capture(1);
    harnesstest::RecordingGraph graph;
    LegitWSBrokerDeliver d(rig.api, -1, "");
    // No factory is involved here, so the timings and the graph pointer are set by hand before
    // Init. The graph is declared first and therefore outlives the delivery that points to it.
    d.timing = ws_deliver_fast_timing();
    d.graph = &graph;
    d.SetInt("cms_backup", 1);
    d.SetStr("cms_channel", "c9");
    d.SetInt("start_pause", 1);
    d.SetInt("trigger_broker", 1);  // no broker yet: nothing happens
    d.SetInt("uses_encoder_x264", 2);
    d.Init();
    EXPECT_TRUE(rig.cms.forms("dralox/begin").empty()) << "held back";
    struct {
        char const* key;
        long long value;
    } const ints[] = {{"broker_paused", 1}, {"uploadPercent", 0}, {"encodingPercent", 0}, {"encodingDone", 0},
                      {"secondsUploaded", 0}, {"start_timestamp", -1}};
    for (auto const& c : ints) {
        // No row expects -7, so a query that returns true without writing a value is caught.
        long long value = -7;
        ASSERT_TRUE(d.QueryInt(c.key, value)) << c.key;
        EXPECT_EQ(value, c.value) << c.key;
    }
    std::string text;
    ASSERT_TRUE(d.QueryStr("brokerid", text));
    EXPECT_EQ(text, "none");
    // The vusk ID and its info must be refused, not answered with empty values, until the begin
    // request has been made. The same two queries succeed after "resume".
    EXPECT_FALSE(d.QueryStr("vuskID", text));
    Json::Value info;
    EXPECT_FALSE(d.QueryJSON("vuskInfo", info));
    EXPECT_FALSE(d.QueryJSON("status", info)) << "no status object in this delivery";
    d.SetInt("resume", 1);
    // Read without waiting: the begin request has to be complete when SetInt returns.
    auto const begins = rig.cms.forms("dralox/begin");
    ASSERT_EQ(begins.size(), 1u);
    EXPECT_EQ(begins[0]["channel"].asString(), "c9");
    EXPECT_EQ(begins[0]["backup"].asString(), "1");
    ASSERT_TRUE(d.QueryStr("vuskID", text));
    EXPECT_EQ(text.size(), 32u);
    EXPECT_TRUE(d.QueryJSON("vuskInfo", info));
    d.Cleanup();  // no slice: nothing to wait for
    auto const getbrokers = rig.cms.forms("dralox/getbrokers");
    EXPECT_TRUE(getbrokers.empty()) << "the start listed a broker";
}

// A slice refused again and again: the attempt's time-out (the base times
// the attempts) stays huge instead of wrapping once it passes an int (with
// the default base after 17,896 attempts of a file job, here after two).
TEST(LegitWSBrokerDeliver, ManyRefusalsOfOneSliceKeepTheTimeoutGrowing) {
    // These defaults support the figure above: 17,895 × 120,000 is 2,147,400,000 and still fits a
    // 32-bit int, while 17,896 × 120,000 is 2,147,520,000 and exceeds its maximum of
    // 2,147,483,647. A changed default would make that figure wrong.
    EXPECT_EQ(LegitWSBrokerDeliver::Timing().uploadTimeoutMs, 120000);
    EXPECT_EQ(LegitWSBrokerDeliver::Timing().liveUploadTimeoutMs, 16000);
    WSDeliverRig rig;
    ASSERT_TRUE(rig.ready());
    quarlo_test::LogCapture capture(1);
    auto const [uploads, accepted] = deliverytest::refused_three_times(rig, WSDeliverRig::factory([](LegitWSBrokerDeliver& d) {
        // Without the pause the repeated attempts follow one another at once, which keeps the test
        // short.
        d.timing.uploadFailurePauseMs = 0;
        // The base is 1,073,741,824. Twice that is 2,147,483,648, one more than a 32-bit int
        // holds, and four times that is 2^32, which would become 0 if cut to 32 bits. The fourth
        // attempt, the one that must succeed, would then have no time at all.
        d.timing.uploadTimeoutMs = 1 << 30;
    }));
    // Three refused attempts and the accepted one; the slice itself must be stored just once.
    EXPECT_EQ(uploads, 4u);
    EXPECT_EQ(accepted, std::multiset<int>{0});
}
