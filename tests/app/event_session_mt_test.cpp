// The event side with real threads: two capture threads feed the session
// while the operation queue runs on threads of its own and the test thread
// is the main queue; the event is finished while both capture threads run,
// again and again. The recording engine reports any call on a closed job and
// any block lost or freed twice.
#include <chrono>
#include <thread>

#include "app_core_fakes.h"
#include "event_fakes.h"
#include "event_session.h"

namespace {

using camdralox::EventAudioSample;
using camdralox::EventSession;
using camdralox::EventVideoSample;

// A capture source: one thread delivering samples until stopped, with a
// clock of its own in microseconds.
class EventFakeSource {
public:
    EventFakeSource(EventSession& session, bool audio) : session_(session), audio_(audio) {
        thread_ = std::thread([this] { run(); });
    }
    ~EventFakeSource() {
        stop_ = true;
        thread_.join();
    }
    long delivered() const { return delivered_.load(); }

private:
    void run() {
        std::vector<uint8_t> bytes(audio_ ? 1024 * 4 : 64 * 36 * 2, 0x40);
        int64_t pts = 0;
        while (!stop_.load()) {
            if (audio_) {
                EventAudioSample s;
                s.data = bytes.data();
                s.bytes = bytes.size();
                s.sampleRate = 48000;
                s.channels = 2;
                s.pts = pts;
                // Every fifth block comes late: silence fills the gap.
                pts += (delivered_ % 5 == 4) ? 30000 : 21333;
                session_.onAudioSample(s);
            } else {
                EventVideoSample s;
                s.data = bytes.data();
                s.width = 64;
                s.height = 36;
                s.stride = (delivered_ % 2) ? 0 : 64 * 2;
                s.pts = pts;
                pts += 33333;
                session_.onVideoSample(s);
            }
            ++delivered_;
            std::this_thread::yield();
        }
    }
    EventSession& session_;
    bool audio_;
    std::atomic<bool> stop_{false};
    std::atomic<long> delivered_{0};
    std::thread thread_;
};

TEST(EventSessionThreads, FinishWhileBothCaptureThreadsRun) {
    apptest::RecordingEventEngine engine;
    engine.keepFrames = false;
    apptest::EventThreadHost host;
    EventSession session(engine, host, std::make_shared<apptest::MemoryDefaults>());
    EventFakeSource audio(session, true), video(session, false);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        host.notes.clear();
        int sendsBefore = engine.sends;
        session.beginEvent("ev-mt", 0, "Threads", "dx-mt");
        ASSERT_TRUE(host.pumpUntil([&] { return session.isRunning(); }));
        long const audioBefore = audio.delivered();
        session.beginAd(float(round));
        // Past 20 blocks of sound too: every fifth comes 416 ticks late, and
        // three of them add up past the jitter to a gap. On four cores the
        // pictures alone gave the sends while the sound thread waited, and
        // no round had one.
        ASSERT_TRUE(host.pumpUntil([&] {
            std::lock_guard<std::mutex> g(engine.mutex_);
            return engine.sends > sendsBefore + 20 && audio.delivered() > audioBefore + 20;
        }));
        session.endAd();
        // Alternate: finish at once, or with an ad call still queued.
        if (round % 2) session.beginAd(5);
        // And every way a finish ends: the broker acknowledges, or it never
        // does and the bound or the operator stops the wait.
        int const ending = round % 3;
        {
            std::lock_guard<std::mutex> g(engine.mutex_);
            engine.holdWait = ending != 0;
            engine.cancelled = false;
        }
        session.setFinishLimits(ending == 1 ? camdralox::FinishLimits{150, 0} : camdralox::FinishLimits{60000, 0});
        session.finishEvent("ev-mt");
        if (ending == 2) {
            ASSERT_TRUE(host.pumpUntil([&] { return host.noted("offerStopWaiting"); }));
            session.stopWaiting();
        }
        ASSERT_TRUE(host.pumpUntil([&] {
            auto const notes = host.notesSnapshot();
            return !notes.empty() && notes.back().rfind("finished", 0) == 0;
        }));
        std::string const stopped[] = {"finished", "finished The broker did not take the rest of the event within",
                                       "finished The wait for the broker was stopped"};
        EXPECT_EQ(host.notesSnapshot().back().rfind(stopped[ending], 0), 0u) << host.notesSnapshot().back();
        EXPECT_FALSE(session.hasJob());
        host.joinTasks();
        {
            std::lock_guard<std::mutex> g(engine.mutex_);
            ASSERT_TRUE(engine.failures.empty()) << engine.failures.front();
        }
        EXPECT_EQ(engine.heldBlocks(), 0u);
    }
    EXPECT_GT(audio.delivered(), 0);
    EXPECT_GT(video.delivered(), 0);
    EXPECT_TRUE(host.logged("Audio gap"));
}

// Holds QZUpload until the finish has begun on the main thread, so that the
// upload's end and the finish meet; the host lets the finish go on after a
// pause that grows with each round.
class EventRacingEngine : public apptest::RecordingEventEngine {
public:
    int upload(Job j) override {
        int const rc = RecordingEventEngine::upload(j);
        inUpload = true;
        while (!finishBegun.load()) std::this_thread::yield();
        return rc;
    }
    std::atomic<bool> inUpload{false}, finishBegun{false};
};

class EventRacingHost : public apptest::EventQueueHost {
public:
    explicit EventRacingHost(EventRacingEngine& engine) : engine_(engine) {}
    void showBusyMessage(std::string const& text) override {
        EventQueueHost::showBusyMessage(text);
        if (text != camdralox::kFinishBusyText) return;
        engine_.finishBegun = true;
        for (int i = 0; i < pause; ++i) spins.fetch_add(1, std::memory_order_relaxed);
    }
    int pause = 0;
    std::atomic<long> spins{0};

private:
    EventRacingEngine& engine_;
};

// The finish begins on the main thread while the upload's start returns on
// the operation queue, round after round with a different pause: whichever
// comes first, the finished event is not left running.
TEST(EventSessionThreads, FinishRacingTheUploadsStartLeavesNothingRunning) {
    EventRacingEngine engine;
    engine.keepFrames = false;
    EventRacingHost host(engine);
    EventSession session(engine, host, std::make_shared<apptest::MemoryDefaults>());
    std::vector<uint8_t> bytes(8 * 4 * 2 * 2, 0x40);
    int revived = 0;
    for (int round = 0; round < 3000; ++round) {
        session.beginEvent("ev-race", 0, "Race", "dx-race");
        EventAudioSample a;
        a.data = bytes.data();
        a.bytes = bytes.size();
        a.sampleRate = 48000;
        a.channels = 2;
        session.onAudioSample(a);
        EventVideoSample v;
        v.data = bytes.data();
        v.width = 8;
        v.height = 4;
        session.onVideoSample(v);
        std::function<void()> start;
        {
            std::lock_guard<std::mutex> g(host.mutex_);
            ASSERT_EQ(host.tasks.size(), 1u);
            start = std::move(host.tasks.front());
            host.tasks.pop_front();
        }
        engine.inUpload = false;
        engine.finishBegun = false;
        host.pause = round % 200;
        std::atomic<bool> startReturned{false};
        std::thread starter([&] {
            start();
            startReturned = true;
        });
        while (!engine.inUpload.load() && !startReturned.load()) std::this_thread::yield();
        session.finishEvent("ev-race");
        starter.join();
        host.drain();
        ASSERT_FALSE(session.hasJob());
        if (session.isRunning()) ++revived;
    }
    EXPECT_EQ(revived, 0) << "rounds that left the finished event running";
    std::lock_guard<std::mutex> g(engine.mutex_);
    EXPECT_TRUE(engine.failures.empty()) << engine.failures.front();
}

}  // namespace
