// The upload stage with fake deliveries: vusk starts and ends, retiring to
// the cleanup thread, carried settings, queries, control forwarding and the
// final check-in recorded by the service mock.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control/status.h"
#include "delivery/broker_road.h"
#include "delivery/deliverswitcher.h"
#include "net/quarloapi.h"
#include "net/services_api.h"
#include "slicing/sswriter_test_support.h"
#include "support/cms_mock_server.h"
#include "support/component_harness.h"

namespace {

using harnesstest::CleanupHarness;
using harnesstest::ComponentHarness;
using harnesstest::make_slice;

// What every fake delivery did, in order, across deliveries and threads.
struct SwitcherJournal {
    // Guards both vectors, since deliveries record from the feeding thread and from the cleanup
    // thread. It is not recursive: add() and copy() lock it themselves, so neither may be called
    // while it is held.
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<pthread_t> cleanupThreads;
    void add(std::string const& e) {
        std::lock_guard<std::mutex> g(mutex);
        events.push_back(e);
    }
    // Returns a snapshot, so a test can walk the events while a retired delivery is still adding
    // its own on the cleanup thread.
    std::vector<std::string> copy() {
        std::lock_guard<std::mutex> g(mutex);
        return events;
    }
};

// Stands in for a real upload: it records each call in the shared journal and answers queries from
// fields the test sets, where -1 or an empty text means the figure is not available. It holds the
// journal by reference, so the journal must outlive it; the tests declare the factory, which owns
// the journal, before the switcher.
class SwitcherFakeDeliver : public BrokerDeliver {
public:
    SwitcherFakeDeliver(int n, SwitcherJournal& j, long long start, std::string recent)
        : BrokerDeliver("Upload"), n(n), journal(j), recentIds(std::move(recent)) {
        set_start_timestamp(start);
    }
    bool BacklogPossible() override { return false; }
    // Only the previous vusk id is kept, as JSON, so that a test can tell a null (nothing carried
    // over) from an id such as "V0".
    void InitializeParams(GraphMessage*, Json::Value previous) override { previousVuskId = previous; }
    void InitializeStatus(Json::Value s) override { status = s; }
    void Init() override {
        // Throws before anything is recorded, so a failed start leaves no "init" entry in the
        // journal.
        if (failInit) QZ_FAIL("Unable to start vusk, giving up");
        journal.add("init " + std::to_string(n));
        Json::Value info(Json::objectValue);
        // The id follows the factory's number, so delivery 0 has "V0"; that is the value the next
        // delivery is expected to receive as its previous vusk id.
        info["vuskID"] = "V" + std::to_string(n);
        set_vusk_info(info);
    }
    void Consume(GraphMessage* m) override {
        // The slice number is recorded before Put passes the message on, because the message's
        // reference goes with it and m may not be used afterwards.
        journal.add("consume " + std::to_string(n) + " slice " + std::to_string(m->sliceNum));
        Put(m);
    }
    void Control(GraphMessage* m) override {
        journal.add("control " + std::to_string(n));
        // The message is released here and not Put: passing a control message on is the switcher's
        // part, and a Put here as well would make it arrive twice.
        m->Decref();
    }
    void Flush() override { journal.add("flush " + std::to_string(n)); }
    void Cleanup() override {
        {
            // The inner block releases the lock before add() below takes the same mutex; holding
            // it across that call would deadlock.
            std::lock_guard<std::mutex> g(journal.mutex);
            journal.cleanupThreads.push_back(pthread_self());
        }
        // The last acknowledgements arrive while the delivery finishes.
        if (finalSecondsUploaded >= 0) secondsUploaded = finalSecondsUploaded;
        // Recorded last, after the final seconds are in place, so a test that sees "cleanup n" in
        // the journal knows that the delivery's figures no longer change.
        journal.add("cleanup " + std::to_string(n));
    }
    bool QueryInt(char const* key, long long& out) override {
        // With usUploaded at -1 this key falls through to the test below, which refuses it because
        // it is not "secondsUploaded". The caller then has only the whole seconds to work with.
        if (std::string(key) == "microsecondsUploaded" && usUploaded >= 0) {
            out = usUploaded;
            return true;
        }
        if (std::string(key) != "secondsUploaded" || secondsUploaded < 0) return false;
        out = secondsUploaded;
        return true;
    }
    bool QueryDouble(char const* key, double& out) override {
        if (std::string(key) != "uploadPercent" || uploadPercent < 0) return false;
        out = uploadPercent;
        return true;
    }
    bool QueryStr(char const* key, std::string& out) const override {
        if (std::string(key) == "external_id" && !externalId.empty()) {
            out = externalId;
            return true;
        }
        return false;
    }
    bool QueryJSON(char const* key, Json::Value& out) override {
        if (std::string(key) != "status") return false;
        out = Json::Value(Json::objectValue);
        // A mark that only the fake sets. Its presence in a status shows that a delivery was
        // asked, and its number shows which one.
        out["from"] = n;
        return true;
    }
    void SetStr(char const* key, char const* value) override {
        std::string const k = key;
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test. "cms_dralox_id" is stored in the parameters as "dralox_id"; keys without the
        // prefix are ignored.
        if (k.rfind("cms_", 0) == 0) {
            Json::Value p = params();
            p[k.substr(4)] = value;
            set_params(p);
        }
    }

    int n;
    SwitcherJournal& journal;
    std::string recentIds;
    Json::Value previousVuskId;
    Json::Value status;
    std::string externalId;
    // Has to be set before Init() runs; the factory does so right after construction.
    bool failInit = false;
    // Atomic because the test thread sets and polls it while Cleanup() may be writing the final
    // value on the cleanup thread.
    std::atomic<long long> secondsUploaded{-1};
    // Applied by Cleanup() only when it is 0 or more. It is a plain field read on the cleanup
    // thread, so set it before the delivery is retired, that is, before the slice that ends its
    // vusk or starts the next one.
    long long finalSecondsUploaded = -1;
    std::atomic<long long> usUploaded{-1};  // the exact figure; -1: only whole seconds
    std::atomic<double> uploadPercent{-1};
};

// Makes fake deliveries, numbered from 0, and keeps a pointer to each.
struct SwitcherFactory {
    SwitcherJournal journal;
    // Shared ownership keeps each fake readable after the switcher has let go of it. The index
    // equals the delivery's number.
    std::vector<std::shared_ptr<SwitcherFakeDeliver>> made;
    bool failNextInit = false;
    quarlo::DeliverFactory factory() {
        // The lambda captures this, so the factory object must stay in place for as long as the
        // switcher can make deliveries. The API argument is ignored, which lets many tests pass a
        // null one.
        return [this](std::shared_ptr<QuarloAPI> const&, long long start, std::string const& recent) {
            // The size is read before push_back below, so the first delivery gets number 0.
            auto d = std::make_shared<SwitcherFakeDeliver>(static_cast<int>(made.size()), journal, start, recent);
            // Read at each creation and not reset: setting failNextInit in the middle of a test
            // leaves existing deliveries alone and makes later ones fail until it is cleared.
            d->failInit = failNextInit;
            made.push_back(d);
            return d;
        };
    }
};

// The final check-in's status is {"state": -1} alone; a regular one carries
// the whole status document.
bool switcher_is_final_checkin(Json::Value const& form) {
    // The status field is itself JSON text inside the form, so it needs a second parse. Comparing
    // parsed values keeps the check free of spacing and member order.
    Json::Value const status = cmstest::parse_json_text(form["status"].asString());
    return status == cmstest::parse_json_text(R"({"state":-1})");
}

bool switcher_checkin_after_final(std::vector<Json::Value> const& forms) {
    // Looks for the first final check-in and asks whether anything follows it. Regular, final
    // gives false; regular, final, regular gives true; a list with no final one gives false, so
    // the hold keeps waiting.
    auto final = std::find_if(forms.begin(), forms.end(), switcher_is_final_checkin);
    return final != forms.end() && final + 1 != forms.end();
}

// Sits between the upload stage and the status component and holds the end
// of the job there until the service has had a check-in after the final one,
// or a generous while has passed: the window in which a regular check-in
// could overtake the final one is made wide.
class SwitcherEndHold : public QuarloComponent {
public:
    explicit SwitcherEndHold(cmstest::CmsMock& cms) : QuarloComponent("hold"), cms_(cms) {}
    void Cleanup() override {
        // When the order is right no check-in follows the final one, so a passing run waits the
        // full 1.5 seconds here. Only a wrong order ends the loop early.
        auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        while (std::chrono::steady_clock::now() < end && !switcher_checkin_after_final(cms_.forms("dralox/checkin"))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    cmstest::CmsMock& cms_;
};

std::vector<int> switcher_slice_numbers(std::vector<quarlo::AutoRefPtr<GraphMessage>> const& got) {
    std::vector<int> out;
    for (auto const& m : got) out.push_back(m->sliceNum);
    return out;
}

}  // namespace

TEST(DeliverSwitcher, OneVuskJobEndsOnThePlaceholderAndChecksInWithStateMinusOne) {
    cmstest::CmsMock cms(cmstest::kReusedPeer);
    ASSERT_TRUE(cms.ready());
    auto api = QuarloAPI::create(std::make_shared<quarlo::ServicesApi>(cms.base_url()));
    ASSERT_TRUE(api->AuthenticateWithApiKey("u", "k", "app"));
    SwitcherFactory f;
    DeliverSwitcher s(api, f.factory());
    CleanupHarness h(&s);
    s.SetStr("cms_dralox_id", "d9");
    s.Init();
    EXPECT_EQ(h.graph.last("ustatus_method").asString(), "broker");
    // The arguments of make_slice are the number, the start flag and the end flag, so slice 2 ends
    // the vusk. After it the switcher has state 1 and stands on the placeholder, with no new
    // delivery made.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.deliver(make_slice(i, false, i == 2)));
    EXPECT_EQ(s.state(), 1);
    EXPECT_TRUE(s.placeholder_current());
    EXPECT_EQ(switcher_slice_numbers(h.forwarded()), (std::vector<int>{0, 1, 2}));
    // Drops what was recorded so far, so the single check-in counted below can only come from the
    // clean-up.
    cms.clear_requests();
    h.cleanup();
    EXPECT_EQ(f.journal.copy(), (std::vector<std::string>{"init 0", "consume 0 slice 0", "consume 0 slice 1",
                                                          "consume 0 slice 2", "cleanup 0"}));
    auto const checkins = cms.forms("dralox/checkin");
    ASSERT_EQ(checkins.size(), 1u);
    EXPECT_EQ(checkins[0]["draloxID"].asString(), "d9");
    EXPECT_EQ(cmstest::parse_json_text(checkins[0]["status"].asString()), cmstest::parse_json_text(R"({"state":-1})"));
}

TEST(DeliverSwitcher, TheFinalCheckInReachesTheServiceAfterEveryRegularOne) {
    cmstest::CmsMock cms(cmstest::kReusedPeer);
    ASSERT_TRUE(cms.ready());
    auto api = QuarloAPI::create(std::make_shared<quarlo::ServicesApi>(cms.base_url()));
    ASSERT_TRUE(api->AuthenticateWithApiKey("u", "k", "app"));
    SwitcherFactory f;
    quarlo::GenericGraph g("final check-in");
    g.AddComponent(new DeliverSwitcher(api, f.factory()), -1);
    g.AddComponent(new SwitcherEndHold(cms), -1);
    StatusComponent::Options o;
    o.checkin_ms = 20;
    g.AddComponent(new StatusComponent(api, o), -1);
    g.SetStr("cms_dralox_id", "d9");
    cms.clear_requests();
    g.Run();
    // The one slice also ends the vusk. Without an ended vusk the clean-up makes no final check-in
    // and there would be no order to test.
    g.head()->inQ->Put(make_slice(0, false, true), 0);
    // The status component is checking in before the job ends.
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Shutting down before the first regular check-in could let the test pass with nothing racing
    // the final one. The loop gives up after ten seconds and the assertion below then reports it.
    while (cms.forms("dralox/checkin").empty() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(cms.forms("dralox/checkin").empty());
    g.Shutdown();
    ASSERT_TRUE(g.Wait(0));
    auto const checkins = cms.forms("dralox/checkin");
    ASSERT_FALSE(checkins.empty());
    EXPECT_TRUE(switcher_is_final_checkin(checkins.back())) << "a regular check-in came after the final one";
    // The last entry being final is not enough: an earlier final one followed by regular ones
    // would also pass that check. Exactly one final check-in, in last place, rules this out.
    EXPECT_EQ(std::count_if(checkins.begin(), checkins.end(), switcher_is_final_checkin), 1);
    EXPECT_EQ(checkins.back()["draloxID"].asString(), "d9");
}

TEST(DeliverSwitcher, CleanupWithoutAnEndedVuskOrDraloxIdMakesNoCheckIn) {
    cmstest::CmsMock cms(cmstest::kReusedPeer);
    ASSERT_TRUE(cms.ready());
    auto api = QuarloAPI::create(std::make_shared<quarlo::ServicesApi>(cms.base_url()));
    ASSERT_TRUE(api->AuthenticateWithApiKey("u", "k", "app"));
    struct Case {
        char const* name;
        // Each case removes one of the two conditions and keeps the other, so a check-in that
        // depended on only one of them would show up.
        bool setDraloxId;
        bool endVusk;
    } const cases[] = {{"no vusk ended", true, false}, {"no dralox id", false, true}};
    for (auto const& c : cases) {
        SwitcherFactory f;
        DeliverSwitcher s(api, f.factory());
        CleanupHarness h(&s);
        if (c.setDraloxId) s.SetStr("cms_dralox_id", "d9");
        s.Init();
        h.deliver(make_slice(0, false, c.endVusk));
        cms.clear_requests();
        h.cleanup();
        EXPECT_TRUE(cms.forms("dralox/checkin").empty()) << c.name;
        // The delivery must still be cleaned up when no check-in is made.
        EXPECT_EQ(f.journal.copy().back(), "cleanup 0") << c.name;
    }
}

TEST(DeliverSwitcher, StartFlagRetiresTheRunningDeliveryAndCleanupsRunInOrderOnTheCleanupThread) {
    SwitcherFactory f;
    // A null API is enough here: no dralox id is set, so the clean-up has no check-in to send.
    DeliverSwitcher s(nullptr, f.factory());
    CleanupHarness h(&s);
    s.Init();
    // Init() has already made delivery 0, so slice 0 needs no start flag. Slice 1 starts delivery
    // 1, slice 2 stays with it and slice 3 starts delivery 2: three deliveries for four slices.
    h.deliver(make_slice(0));
    h.deliver(make_slice(1, true));
    h.deliver(make_slice(2));
    h.deliver(make_slice(3, true));
    ASSERT_EQ(f.made.size(), 3u);
    EXPECT_EQ(s.current(), f.made[2]);
    EXPECT_EQ(f.made[1]->previousVuskId, Json::Value()) << "no _preserve_meta: no previous vusk id";
    h.cleanup();
    // Retired deliveries finish while the next one works: compare each kind apart.
    std::vector<std::string> work, cleanups;
    for (auto const& e : f.journal.copy()) (e.rfind("cleanup", 0) == 0 ? cleanups : work).push_back(e);
    EXPECT_EQ(work, (std::vector<std::string>{"init 0", "consume 0 slice 0", "init 1", "consume 1 slice 1",
                                              "consume 1 slice 2", "init 2", "consume 2 slice 3"}));
    EXPECT_EQ(cleanups, (std::vector<std::string>{"cleanup 0", "cleanup 1", "cleanup 2"}));
    // copy() covers only the events, so the thread list is read under the lock directly.
    std::lock_guard<std::mutex> g(f.journal.mutex);
    ASSERT_EQ(f.journal.cleanupThreads.size(), 3u);
    for (auto t : f.journal.cleanupThreads) EXPECT_FALSE(pthread_equal(t, pthread_self()));
}

TEST(DeliverSwitcher, RecentVuskIdsKeepTheLastFiveAndReachTheNextDelivery) {
    SwitcherFactory f;
    DeliverSwitcher s(nullptr, f.factory());
    CleanupHarness h(&s);
    // Lets a value set on the harness graph come back to the switcher, which is the way the new
    // ids below reach it.
    h.graph.reflect_to(&s);
    s.Init();
    // Seven ids go in one at a time. Only five are kept, so v1 and v2 drop out and the rest stay
    // oldest first, joined by commas.
    for (int i = 1; i <= 7; ++i) h.graph.SetStr("NewVuskID", ("v" + std::to_string(i)).c_str());
    EXPECT_EQ(s.recent_vusk_ids(), "v3,v4,v5,v6,v7");
    h.deliver(make_slice(0, true));
    ASSERT_EQ(f.made.size(), 2u);
    EXPECT_EQ(f.made[1]->recentIds, "v3,v4,v5,v6,v7");
    h.cleanup();
}

TEST(DeliverSwitcher, ProfileKeepsTheFirstIdAndRefusesText) {
    SwitcherFactory f;
    DeliverSwitcher s(nullptr, f.factory());
    CleanupHarness h(&s);
    s.Init();
    s.SetStr("profileStr", R"({"id":"p1","rays":[]})");
    s.SetStr("profileStr", R"({"id":"p2"})");
    // Delivery 0 was made by Init(), before any profile was set. The start flag makes delivery 1,
    // which shows what is handed to a new delivery.
    h.deliver(make_slice(0, true));
    ASSERT_EQ(f.made.size(), 2u);
    EXPECT_EQ(f.made[1]->profile_id(), "p1");

    // Never initialised and not part of the harness: only its handling of the profile text is
    // exercised.
    DeliverSwitcher fresh(nullptr, f.factory());
    // The second nests deeper than the JSON reader goes: refused the same way.
    for (std::string const& text : {std::string("not json"), "{\"id\":\"p0\",\"rays\":" + std::string(100000, '[')}) {
        try {
            fresh.SetStr("profileStr", text.c_str());
            ADD_FAILURE() << "no error";
        } catch (Error* e) {
            // The message carries the text of the condition that failed. Errors are thrown as
            // pointers, so the handler has to delete them.
            EXPECT_NE(std::string(e->what()).find("!reader.parse(value, root)"), std::string::npos) << e->what();
            delete e;
        }
    }
    fresh.SetStr("profileStr", R"({"id":{"nested":1}})");  // an id that is no text is ignored
    fresh.SetStr("profileStr", R"({"id":"p3"})");
    h.cleanup();
}

TEST(DeliverSwitcher, PreservedMetaCarriesTheExternalIdAndPreviousVusk) {
    struct Case {
        char const* name;
        bool preserve;
        bool rollover;
        char const* ownExternalId;  // null: none in the new vusk's first slice
        char const* expectExternalId;  // null: no member
        char const* expectPrevious;    // null: null
    } const cases[] = {
        {"preserve and rollover", true, true, nullptr, "ext-A", "V0"},
        {"preserve, own id wins", true, true, "own", "own", "V0"},
        {"preserve without rollover", true, false, nullptr, nullptr, "V0"},
        {"rollover without preserve", false, true, nullptr, "ext-A", nullptr},
        {"neither", false, false, nullptr, nullptr, nullptr},
    };
    // The two settings work apart. The rollover setting alone decides whether the old external id
    // is carried over, and an id in the new slice's own meta wins over it; _preserve_meta alone
    // decides whether the new delivery learns the previous vusk id.
    for (auto const& c : cases) {
        SwitcherFactory f;
        DeliverSwitcher s(nullptr, f.factory());
        CleanupHarness h(&s);
        s.SetInt("rollover_external_id", c.rollover ? 1 : 0);
        s.Init();
        // Has to be in place before the start flag on slice 1, because from then on delivery 0 is
        // no longer the current one.
        f.made[0]->externalId = "ext-A";
        h.deliver(make_slice(0));
        Json::Value meta(Json::objectValue);
        if (c.preserve) meta["_preserve_meta"] = true;
        if (c.ownExternalId != nullptr) meta["external_id"] = c.ownExternalId;
        h.deliver(make_slice(1, true, false, meta));
        ASSERT_EQ(f.made.size(), 2u) << c.name;
        auto const got = h.forwarded();
        ASSERT_EQ(got.size(), 2u) << c.name;
        Json::Value const out = got[1]->GetMeta();
        // The marker is an instruction to the switcher and must be gone from the meta before the
        // slice goes on to the next component.
        EXPECT_FALSE(out.isMember("_preserve_meta")) << c.name;
        if (c.expectExternalId == nullptr) {
            EXPECT_FALSE(out.isMember("external_id")) << c.name << out;
        } else {
            EXPECT_EQ(out["external_id"].asString(), c.expectExternalId) << c.name;
        }
        EXPECT_EQ(f.made[1]->previousVuskId, c.expectPrevious ? Json::Value(c.expectPrevious) : Json::Value())
            << c.name;
        h.cleanup();
    }
}

TEST(DeliverSwitcher, QueriesWhileThePlaceholderIsCurrent) {
    SwitcherFactory f;
    DeliverSwitcher s(nullptr, f.factory());
    CleanupHarness h(&s);
    s.SetStr("cms_dralox_id", "d9");
    s.SetJSON("status_signal", "ok");
    s.Init();
    std::string method;
    Json::Value status;
    // The answer is a merge: "from" comes from the fake, which knows no dralox id in its status,
    // and the switcher adds the id that is missing.
    ASSERT_TRUE(s.QueryJSON("status", status));
    EXPECT_EQ(status["from"].asInt(), 0) << "the delivery answers";
    EXPECT_EQ(status["dralox_id"].asString(), "d9") << "completed from the switcher's status";
    h.deliver(make_slice(0, false, true));
    ASSERT_TRUE(s.placeholder_current());
    ASSERT_TRUE(s.QueryStr("encode_method", method));
    EXPECT_EQ(method, "broker");
    ASSERT_TRUE(s.QueryJSON("status", status));
    // The ended delivery is no longer asked for its status; the switcher's own document answers,
    // with the signal set through "status_signal".
    EXPECT_FALSE(status.isMember("from"));
    EXPECT_EQ(status["signal"].asString(), "ok");
    EXPECT_EQ(status["version"].asString(), PkgVersion());
    long long start = 0;
    ASSERT_TRUE(s.QueryInt("start_timestamp", start));
    // -1 stands for no start time, as no vusk is running.
    EXPECT_EQ(start, -1);
    h.cleanup();
}

TEST(DeliverSwitcher, UploadFiguresAfterTheEndAreTheFinalOnesOfTheEndedDelivery) {
    struct Case {
        char const* name;
        bool endVusk;
    } const cases[] = {{"last slice ends the vusk", true}, {"job stopped inside the vusk", false}};
    for (auto const& c : cases) {
        SwitcherFactory f;
        DeliverSwitcher s(nullptr, f.factory());
        CleanupHarness h(&s);
        s.Init();
        // The delivery reports 32 while it works and 40 only once its Cleanup() has run. Expecting
        // 40 shows that the figure is taken after the clean-up and not when the delivery is
        // retired.
        f.made[0]->secondsUploaded = 32;
        f.made[0]->finalSecondsUploaded = 40;
        h.deliver(make_slice(0, false, c.endVusk));
        h.cleanup();
        long long uploaded = 0;
        ASSERT_TRUE(s.QueryInt("secondsUploaded", uploaded)) << c.name;
        EXPECT_EQ(uploaded, 40) << c.name;
    }
    // Between vusks the ended one answers; the next vusk's delivery answers
    // for itself, and the seconds uploaded are the whole job's.
    SwitcherFactory f;
    DeliverSwitcher s(nullptr, f.factory());
    CleanupHarness h(&s);
    s.Init();
    long long uploaded = 0;
    // The fake starts at -1 and refuses the question, so the switcher has to report failure and
    // not a made-up 0.
    EXPECT_FALSE(s.QueryInt("secondsUploaded", uploaded)) << "no delivery has the figure yet";
    f.made[0]->secondsUploaded = 8;
    h.deliver(make_slice(0, false, true));
    ASSERT_TRUE(s.QueryInt("secondsUploaded", uploaded));
    EXPECT_EQ(uploaded, 8);
    // Its figures are kept once its clean-up has finished.
    ASSERT_TRUE(deliverytest::wait_until(
        [&] {
            auto const events = f.journal.copy();
            return std::find(events.begin(), events.end(), "cleanup 0") != events.end();
        },
        30000));
    ASSERT_TRUE(s.QueryInt("secondsUploaded", uploaded));
    EXPECT_EQ(uploaded, 8);
    double percent = 0;
    EXPECT_FALSE(s.QueryDouble("uploadPercent", percent)) << "the ended delivery had no such figure";
    h.deliver(make_slice(1));
    ASSERT_EQ(f.made.size(), 2u);
    // Delivery 1 still has no figure of its own, so the 8 seconds can only come from the ended
    // vusk.
    ASSERT_TRUE(s.QueryInt("secondsUploaded", uploaded)) << "the ended vusk's seconds still count";
    EXPECT_EQ(uploaded, 8);
    f.made[1]->secondsUploaded = 4;
    // The next vusk ends with its own figures, never the earlier vusk's.
    f.made[1]->uploadPercent = 75.5;
    h.deliver(make_slice(2, false, true));
    h.cleanup();
    ASSERT_TRUE(s.QueryInt("secondsUploaded", uploaded));
    // The sum of both vusks: 8 from delivery 0 and 4 from delivery 1. The percentage below is not
    // added up; it is the last delivery's own.
    EXPECT_EQ(uploaded, 12);
    ASSERT_TRUE(s.QueryDouble("uploadPercent", percent));
    EXPECT_EQ(percent, 75.5);
}

// The job's seconds are the vusks' exact media summed and rounded once:
// three vusks of 1.2 s each are 4 s (3.6 begun), not 2 + 2 + 2.
TEST(DeliverSwitcher, SecondsUploadedRoundTheSumOnce) {
    SwitcherFactory f;
    DeliverSwitcher s(nullptr, f.factory());
    CleanupHarness h(&s);
    s.Init();
    for (int vusk = 0; vusk < 3; ++vusk) {
        // made[vusk] exists at this point: Init() made the first, and the extra slice at the end
        // of each round makes the next.
        f.made[vusk]->usUploaded = 1200000;
        f.made[vusk]->secondsUploaded = 2;
        h.deliver(make_slice(vusk, false, true));
        // A slice that arrives after an ended vusk opens a new delivery even without a start flag.
        // It is left out after the last round so that no fourth delivery appears.
        if (vusk < 2) h.deliver(make_slice(vusk + 10));
    }
    h.cleanup();
    long long uploaded = 0;
    ASSERT_TRUE(s.QueryInt("secondsUploaded", uploaded));
    // 3 × 1200000 microseconds are 3.6 seconds, rounded up to 4. Adding the whole seconds of each
    // delivery would give 6.
    EXPECT_EQ(uploaded, 4);
}

// Each delivery counts the seconds of its own vusk from 0; the job's figure
// is their sum, also while an ended vusk's delivery is still finishing (the
// host sees it only grow, never start again at a rollover).
TEST(DeliverSwitcher, SecondsUploadedOnlyGrowAcrossVusks) {
    SwitcherFactory f;
    DeliverSwitcher s(nullptr, f.factory());
    CleanupHarness h(&s);
    s.Init();
    std::vector<long long> seen;
    // Keeps only answered figures, so a moment without one does not enter the series as a 0 and
    // look like a drop.
    auto const poll = [&] {
        long long v = 0;
        if (s.QueryInt("secondsUploaded", v)) seen.push_back(v);
    };
    int slice = 0;
    for (int vusk = 0; vusk < 3; ++vusk) {
        for (int i = 0; i < 3; ++i) {
            // The start flag is set on the first slice of the second and third vusk only; the
            // first vusk already has the delivery made by Init(). After this call made.back() is
            // the delivery that took the slice.
            h.deliver(make_slice(slice++, vusk > 0 && i == 0));
            // One slice behind; the last acknowledgement comes in the clean-up.
            f.made.back()->secondsUploaded = 4 * i;
            poll();
        }
        // Set before the next start flag retires this delivery. Depending on how far the cleanup
        // thread is, the ended vusk counts as 8 or 12 in the next polls; the series may not fall
        // either way.
        f.made.back()->finalSecondsUploaded = 12;
    }
    h.cleanup();
    poll();
    ASSERT_EQ(f.made.size(), 3u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << ::testing::PrintToString(seen);
    ASSERT_FALSE(seen.empty());
    // With all clean-ups finished the total is exact: three vusks of 12 seconds each.
    EXPECT_EQ(seen.back(), 36);
}

TEST(DeliverSwitcher, ControlMessageReachesTheNextComponentOnce) {
    SwitcherFactory f;
    DeliverSwitcher s(nullptr, f.factory());
    CleanupHarness h(&s);
    s.Init();
    GraphMessage* c = ControlMessage();
    // Keeps the message alive after the graph has released it, so that its count can still be
    // read.
    c->Incref();  // the test's own
    ASSERT_TRUE(h.deliver(c));
    auto got = h.forwarded();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].get(), c);
    EXPECT_EQ(f.journal.copy().back(), "control 0");
    // The forwarded list holds a reference of its own and has to let go before the count is
    // checked.
    got.clear();
    EXPECT_EQ(c->Refcount(), 1) << "every reference taken was released";
    c->Decref();
    h.cleanup();
}

TEST(DeliverSwitcher, SliceAfterStartPauseOnAnEndedVuskMakesANewDelivery) {
    SwitcherFactory f;
    DeliverSwitcher s(nullptr, f.factory());
    CleanupHarness h(&s);
    s.Init();
    h.deliver(make_slice(0, false, true));
    // Set while the placeholder is current. The next slice carries no start flag, yet it must open
    // a delivery and return the state from 1 to 0.
    s.SetInt("start_pause", 1);
    ASSERT_TRUE(h.deliver(make_slice(1)));
    ASSERT_EQ(f.made.size(), 2u);
    EXPECT_EQ(s.current(), f.made[1]);
    EXPECT_EQ(s.state(), 0);
    EXPECT_FALSE(h.graph.has_errors());
    EXPECT_EQ(switcher_slice_numbers(h.forwarded()), (std::vector<int>{0, 1}));
    h.cleanup();
}

TEST(DeliverSwitcher, StartPauseBeforeTheFirstSliceKeepsTheFirstDelivery) {
    SwitcherFactory f;
    DeliverSwitcher s(nullptr, f.factory());
    CleanupHarness h(&s);
    s.SetInt("start_pause", 1);
    s.Init();
    h.deliver(make_slice(0));
    // The delivery from Init() has had no slice yet, so the setting must not replace it with a
    // second one.
    EXPECT_EQ(f.made.size(), 1u);
    EXPECT_EQ(s.current(), f.made[0]);
    h.cleanup();
}

TEST(DeliverSwitcher, FlushRetiresOnEndOfVuskAndOtherwiseFlushesTheDelivery) {
    SwitcherFactory f;
    DeliverSwitcher s(nullptr, f.factory());
    CleanupHarness h(&s);
    s.Init();
    h.deliver(make_slice(0));
    h.deliver(FlushMessage());
    EXPECT_EQ(f.journal.copy().back(), "flush 0");
    GraphMessage* end = FlushMessage();
    // The end mark turns a flush into the end of the vusk: the delivery is retired and the state
    // becomes 1, as after a last slice.
    end->endVusk = 1;
    h.deliver(end);
    EXPECT_TRUE(s.placeholder_current());
    EXPECT_EQ(s.state(), 1);
    h.deliver(make_slice(1));
    EXPECT_EQ(s.current(), f.made[1]);
    h.cleanup();
    auto const events = f.journal.copy();
    EXPECT_EQ(events.back(), "cleanup 1");
}

TEST(DeliverSwitcher, BadSlicesAndAFailedStartLoseNoReference) {
    SwitcherFactory f;
    DeliverSwitcher s(nullptr, f.factory());
    CleanupHarness h(&s);
    s.Init();
    // A start flag on a slice without meta, and a capture time that is text.
    h.deliver(make_slice(0, true));
    Json::Value meta(Json::objectValue);
    meta["captured"] = "12";
    h.deliver(make_slice(1, true, false, meta));
    // One delivery from Init() and one for each of the two start flags: neither the absent meta
    // nor the text capture time stops a new vusk.
    ASSERT_EQ(f.made.size(), 3u);
    EXPECT_EQ(f.made[2]->start_timestamp(), -1);
    meta["captured"] = static_cast<Json::Int64>(1700000000123LL);
    h.deliver(make_slice(2, true, false, meta));
    EXPECT_EQ(f.made[3]->start_timestamp(), 1700000000123LL);

    f.failNextInit = true;
    GraphMessage* m = make_slice(3, true);
    m->Incref();  // the test's own
    try {
        // Called directly and not through the harness, so that the error reaches this test.
        s.Consume(m);
        ADD_FAILURE() << "no error";
    } catch (Error* e) {
        EXPECT_NE(std::string(e->what()).find("Unable to start vusk"), std::string::npos);
        delete e;
    }
    // Only the test's own reference is left, so Consume released the one it was given although it
    // threw.
    EXPECT_EQ(m->Refcount(), 1);
    m->Decref();
    h.cleanup();
}

namespace {

// The slicing component and the slice writer, which drops malformed slices,
// in front of the upload stage: the writer's output goes to the switcher as
// its thread would hand it over.
class SwitcherFedWriter : public SSWriter {
public:
    explicit SwitcherFedWriter(ComponentHarness& h) : harness(h) {}
    // Takes the place of the writer's output: each message goes straight into the upload stage on
    // the calling thread.
    void Put(GraphMessage* m) override { harness.deliver(m); }
    ComponentHarness& harness;
};

}  // namespace

// A slice with an audio gap is the last of its vusk, and the writer drops
// it: the vusk still ends there, so the next vusk's slices go to a delivery
// of their own, and a stream that ends so leaves its vusk ended.
TEST(DeliverSwitcher, AVuskWhoseLastSliceIsDroppedAsMalformedStillEnds) {
    quarlo_test::LogCapture quiet(3);
    struct Case {
        char const* name;
        int64_t newVuskAt;  // -1: one vusk
        int64_t end;
        size_t deliveries;
    };
    Case const cases[] = {{"a new vusk follows", 500000, 1000000, 2}, {"the stream ends", -1, 500000, 1}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SwitcherFactory f;
        DeliverSwitcher s(nullptr, f.factory());
        CleanupHarness h(&s);
        s.Init();
        sstest::Tracks t;
        {
            // The inner block destroys the writer and the slicer before the upload stage is
            // cleaned up, while the harness they refer to still exists.
            SwitcherFedWriter writer(h);
            writer.SetInt("DropMalformedSlices", 1);
            sstest::IntoWriter slicer(writer);
            // No audio in [420000, 440000): the window it falls in is malformed.
            auto const ms = sstest::av_schedule(c.end, 420000);
            // Starts as true when there is only one vusk, so no message gets the flags. Otherwise
            // the first message at or after newVuskAt gets them, once.
            bool flagged = c.newVuskAt < 0;
            for (auto const& [pts, track] : ms) {
                GraphMessage* m = sstest::msg(t, track, pts, track == sstest::kAudio ? 1024 : 1600, nullptr);
                if (!flagged && pts >= c.newVuskAt) {
                    slicetest::set_flags(m, "DES");
                    flagged = true;
                }
                slicer.SyncedGraphMessageReady(m);
            }
            // The slicer feeds the writer, so it is finished first; what it still passes on then
            // reaches a writer that has not been cleaned up.
            slicer.SyncCleanup();
            writer.Cleanup();
        }
        EXPECT_EQ(f.made.size(), c.deliveries);
        // Checked before the harness clean-up, so the end of the vusk must have come through the
        // stream and not from the job stopping.
        EXPECT_TRUE(s.placeholder_current()) << "the last vusk was left open";
        h.cleanup();
        std::string journal;
        for (auto const& e : f.journal.copy()) journal += e + "\n";
        // Two slices of the first vusk are written, the third is dropped.
        EXPECT_EQ(2, std::count(f.journal.events.begin(), f.journal.events.end(), "consume 0 slice -1")) << journal;
    }
    // Checked after each case has left its scope, when the writer, the switcher and the forwarded
    // messages are gone and no frame may still be held.
    EXPECT_EQ(0u, slicetest::live_frames());
}

// A capture time that no 64-bit signed count holds cannot be read: the new
// vusk starts without one, as for a capture time that is text, and the job
// goes on.
TEST(DeliverSwitcher, ACaptureTimeBeyondTheSigned64BitRangeStartsTheVuskWithoutOne) {
    SwitcherFactory f;
    DeliverSwitcher s(nullptr, f.factory());
    ComponentHarness h(&s);
    s.Init();
    struct Case {
        char const* name;
        Json::Value captured;
        long long start;
    };
    // 9223372036854775808 is 2^63, one more than the largest signed value, and 1e19 is larger
    // still. The last case is also a double but lies far below 2^53, so it converts to
    // 1700000000123 without loss.
    Case const cases[] = {
        {"one above the signed range", Json::Value(static_cast<Json::UInt64>(9223372036854775808ULL)), -1},
        {"the top of the unsigned range", Json::Value(static_cast<Json::UInt64>(18446744073709551615ULL)), -1},
        {"a whole number too large as a double", Json::Value(1e19), -1},
        {"a whole number in range as a double", Json::Value(1700000000123.0), 1700000000123LL},
    };
    int slice = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Json::Value meta(Json::objectValue);
        meta["captured"] = c.captured;
        size_t const before = f.made.size();
        h.deliver(make_slice(slice++, true, false, meta));
        ASSERT_EQ(f.made.size(), before + 1);
        EXPECT_EQ(f.made.back()->start_timestamp(), c.start);
    }
    // All four slices are passed on, including the three whose capture time could not be used.
    EXPECT_EQ(h.forwarded().size(), std::size(cases));
    s.Cleanup();
}
