// A break scheduler inside a graph that is never run: a stored-answers
// component answers the scheduler's questions and records what it sets, a
// scripted service client records its calls, and what the scheduler passes
// on is kept for the test.
#pragma once

#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/threadbase.h"
#include "dralox2_test_support.h"
#include "graph/mockcomponent.h"
#include "net/local_services.h"
#include "net/quarloapi.h"
#include "slicing/sticky.h"
#include "slicing/timedbreak.h"

namespace tbtest {

// Wall-clock milliseconds of pts 0 in the messages made here.
constexpr long long kCapturedAtZero = 1765000000000LL;

class Probe : public TimedBreak {
public:
    using TimedBreak::TimedBreak;
    ~Probe() override {
        for (GraphMessage* m : out) m->Decref();
    }
    void Put(GraphMessage* m) override {
        std::lock_guard<std::mutex> g(outLock);
        out.push_back(m);
    }
    size_t out_count() {
        std::lock_guard<std::mutex> g(outLock);
        return out.size();
    }

    using TimedBreak::adStart;
    using TimedBreak::boundarySegment;
    using TimedBreak::boundaryType;
    using TimedBreak::breakEnd;
    using TimedBreak::breaks;
    using TimedBreak::breaksLock;
    using TimedBreak::futureBreaks;
    using TimedBreak::inBoundary;
    using TimedBreak::lastConsumed;
    using TimedBreak::lastFrameTimecode;
    using TimedBreak::lastType;
    using TimedBreak::restarted;
    using TimedBreak::schedule;
    using TimedBreak::scheduleLock;
    using TimedBreak::scheduleRev;
    using TimedBreak::state;
    using TimedBreak::timecodeOffset;

    std::mutex outLock;
    std::vector<GraphMessage*> out;
};

// Runs after every job queued before it on the background job thread.
class AsyncMarker : public Async {
public:
    explicit AsyncMarker(Semaphore* done) : done_(done) {}
    void Run() override { done_->Inc(1); }

private:
    Semaphore* done_;
};

inline void wait_for_async_jobs() {
    Semaphore done(0);
    (new AsyncMarker(&done))->Enqueue();
    done.Dec(10000);
}

struct Rig {
    // responses: the service's replies in turn (null: no service client).
    explicit Rig(Json::Value const& responses = Json::Value(Json::arrayValue)) {
        static int serial = 0;
        id = "tb rig." + std::to_string(getpid()) + "." + std::to_string(++serial);
        if (!responses.isNull()) {
            transport = std::make_shared<quarlo::mock::MockApi>(Json::Value(), responses);
            api = QuarloAPI::create(transport);
        }
        answers = new quarlo::mock::MockComponent();
        graph.AddComponent(answers);
        tb = new Probe(api, "Breaks");
        graph.AddComponent(tb);
        answers->SetInt("start_timestamp", 1700000000000LL);
        answers->SetInt("cc_chans_seen", 0);
        tb->SetStr("cms_dralox_id", id.c_str());
    }
    ~Rig() {
        wait_for_async_jobs();
        QZSetBlackoutSticky(false, id);
        QZSetStickyBoundary(id, "");
    }

    // A message of track (slicetest layout) at pts carrying "captured".
    static GraphMessage* message(int track, long long pts, bool captured = true) {
        GraphMessage* m = slicetest::make(track, pts, track == slicetest::kVideo ? 1600 : 1024);
        if (captured) m->meta["captured"] = Json::Int64(kCapturedAtZero + pts * 1000 / 48000);
        return m;
    }
    // Runs the scheduler's step on m; m stays readable in tb->out.
    GraphMessage* feed(GraphMessage* m) {
        tb->SyncedGraphMessageReady(m);
        return m;
    }
    GraphMessage* feed_audio(long long pts) { return feed(message(slicetest::kAudio, pts)); }

    long long answered_int(char const* key, long long fallback = -12345) {
        long long v = fallback;
        answers->QueryInt(key, v);
        return v;
    }
    Json::Value answered_json(char const* key) {
        Json::Value v;
        answers->QueryJSON(key, v);
        return v;
    }
    std::string answered_str(char const* key) {
        std::string v;
        answers->QueryStr(key, v);
        return v;
    }
    // The recorded service calls of one method.
    Json::Value calls(char const* method) {
        wait_for_async_jobs();
        Json::Value r(Json::arrayValue);
        for (Json::Value const& c : transport->get_calls()) {
            if (c["method"].asString() == method) r.append(c);
        }
        return r;
    }

    std::string id;
    std::shared_ptr<quarlo::mock::MockApi> transport;
    std::shared_ptr<QuarloAPI> api;
    quarlo::GenericGraph graph{"breaks test"};
    quarlo::mock::MockComponent* answers = nullptr;
    Probe* tb = nullptr;
};

}  // namespace tbtest
