// Break calls on another thread than the frames: an operator's ad start and
// stop while two capture threads send audio and video, on a recording chain
// with a break scheduler; and on the real chain, the break reaching the
// broker and the local control interface calling the host back.
#include <json/value.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/mem.h"
#include "core/monoclock.h"
#include "core/utils.h"
#include "live_broker_test_support.h"
#include "live_job_test_support.h"
#include "support/join_at_end.h"

namespace {

// Waits (bounded) until the frame calls have taken every queued request.
bool breaks_mt_taken(_QuarloJob* job) {
    long long const until = MonotonicTime() + 30000000;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(job->pending_mutex);
            if (job->queued_breaks.empty()) return true;
        }
        if (MonotonicTime() > until) return false;
        Sleep(1);
    }
}

TEST(QuarloBreaksThreads, AdStartAndStopFromAnOperatorThreadWhileTwoThreadsSendFrames) {
    livejobtest::LiveJobFixture f(true);
    int const video = QZSetVideoInfo(f.job, 32, 18, 15, 1, 1);
    int const audio = QZAddAudioTrackInfo(f.job, 48000, 2, 3);
    ASSERT_GE(video, 0);
    ASSERT_GE(audio, 0);
    ASSERT_EQ(0, QZUpload(f.job)) << QZGetErrorMessage(f.job);

    // The capture queues' one lock; under it the two threads keep their
    // timestamps in step, as capture from one clock does, so that the frame
    // taking a request never lies before the one that took the request made
    // before it.
    std::mutex host_lock;
    int64_t nextAudio = 0, nextVideo = 0;
    std::atomic<bool> sending{true};
    std::atomic<int> unexpected{0};
    auto check = [&](int rc) {
        if (rc != 0 && rc != 8) ++unexpected;
    };
    std::thread audio_thread([&] {
        while (sending) {
            auto* block = static_cast<uint8_t*>(QZMalloc(4096));
            std::memset(block, 0, 4096);
            bool sent = false;
            {
                std::lock_guard<std::mutex> g(host_lock);
                if (nextAudio <= nextVideo) {
                    check(QZSendFrame(f.job, audio, block, 4096, false, nextAudio));
                    nextAudio += 1024;
                    sent = true;
                }
            }
            if (!sent) QZFree(block);
            Sleep(sent ? 0 : 1);
        }
    });
    std::thread video_thread([&] {
        std::vector<uint8_t> picture(32 * 18 * 2, 128);
        while (sending) {
            bool sent = false;
            {
                std::lock_guard<std::mutex> g(host_lock);
                if (nextVideo < nextAudio) {
                    check(QZSendFrame(f.job, video, picture.data(), static_cast<int>(picture.size()), true, nextVideo));
                    nextVideo += 1600;
                    sent = true;
                }
            }
            Sleep(sent ? 0 : 1);
        }
    });
    // A failed assertion below returns from the test: the senders are stopped
    // and joined then too.
    quarlo_test::JoinAtEnd audioJoin(audio_thread, [&] { sending = false; });
    quarlo_test::JoinAtEnd videoJoin(video_thread, [&] { sending = false; });
    // Waits until the frames have gone a tenth of a second past now.
    auto let_frames_pass = [&] {
        int64_t target;
        {
            std::lock_guard<std::mutex> g(host_lock);
            target = nextAudio + 4800;
        }
        long long const until = MonotonicTime() + 30000000;
        for (;;) {
            {
                std::lock_guard<std::mutex> g(host_lock);
                if (nextAudio > target) return true;
            }
            if (MonotonicTime() > until) return false;
            Sleep(1);
        }
    };
    constexpr int kPairs = 3;
    int made = 0;
    for (int pair = 0; pair < kPairs; ++pair) {
        ASSERT_EQ(0, QZStartAd(f.job, 5));
        ASSERT_EQ(0, QZAddMetadata(f.job, "pair", std::to_string(pair).c_str()));
        if (!breaks_mt_taken(f.job) || !let_frames_pass()) break;
        ASSERT_EQ(0, QZStopAd(f.job));
        if (!breaks_mt_taken(f.job) || !let_frames_pass()) break;
        ++made;
    }
    sending = false;
    audio_thread.join();
    video_thread.join();
    ASSERT_EQ(kPairs, made);
    EXPECT_EQ(0, unexpected.load());
    EXPECT_EQ(0, QZEndOfData(f.job));
    EXPECT_EQ(0, QZWaitForUpload(f.job));

    // Pod starts (discont and blackout flags) and pod ends (discont alone)
    // alternate, start first.
    std::vector<uint32_t> const words = f.graph()->component->words();
    std::vector<Json::Value> const metas = f.graph()->component->metas();
    std::string order;
    int durations = 0;
    for (size_t i = 0; i < words.size(); ++i) {
        if ((words[i] & 0x0100u) != 0) order += 'S';
        if (words[i] == 0x01u) order += 'E';
        if (metas[i]["breakDuration"].asInt() == 240000) ++durations;
    }
    EXPECT_EQ("SESESE", order);
    EXPECT_EQ(kPairs, durations) << "each start's duration went with one frame";
}

// ---- The real chain: the broker sees the break; the control port calls the
// host's capture and stop callbacks on the engine's threads.

std::atomic<int> g_breaks_mt_captures{0};
std::atomic<int> g_breaks_mt_capture_arg{0};
std::atomic<int> g_breaks_mt_stops{0};
std::atomic<bool> g_breaks_mt_on_test_thread{false};
std::thread::id g_breaks_mt_test_thread;

void breaks_mt_capture(int what) {
    if (std::this_thread::get_id() == g_breaks_mt_test_thread) g_breaks_mt_on_test_thread = true;
    g_breaks_mt_capture_arg = what;
    ++g_breaks_mt_captures;
}

void breaks_mt_stop() {
    if (std::this_thread::get_id() == g_breaks_mt_test_thread) g_breaks_mt_on_test_thread = true;
    ++g_breaks_mt_stops;
}

bool breaks_mt_wait(std::atomic<int> const& counter) {
    long long const until = MonotonicTime() + 60000000;
    while (counter.load() == 0 && MonotonicTime() < until) Sleep(10);
    return counter.load() != 0;
}

TEST(QuarloBreaksThreads, TheBrokerSeesTheBreakAndTheControlPortCallsTheHostBack) {
    quarlo_test::LogCapture quiet(3);
    g_breaks_mt_test_thread = std::this_thread::get_id();
    livejobtest::LiveBrokerSession session;
    ASSERT_TRUE(session.open());
    _QuarloJob* const job = session.job;
    brokertest::FakeBroker const& broker = session.broker;
    int const port = session.api_port;
    ASSERT_EQ(0, QZSetSliceDur(job, 1));
    ASSERT_EQ(0, QZSetCaptureCallback(job, breaks_mt_capture));
    ASSERT_EQ(0, QZSetStopCallback(job, breaks_mt_stop));
    int const audio = QZAddAudioTrackInfo(job, 48000, 2, 3);
    ASSERT_GE(audio, 0);
    ASSERT_EQ(0, QZUpload(job)) << QZGetErrorMessage(job);

    int accepted = 0;
    for (int i = 0; i < 420; ++i) {
        if (i == 100) {
            ASSERT_EQ(0, QZStartAd(job, 3));
        }
        if (i == 240) {
            ASSERT_EQ(0, QZStopAd(job));
        }
        if (livejobtest::send_silence_keeping_all(job, audio, 1024LL * i) == 0) ++accepted;
        if (i % 40 == 0) Sleep(20);
    }
    // The pod's length reaches the broker with its slice.
    bool announced = false;
    long long const until = MonotonicTime() + 60000000;
    while (!announced && MonotonicTime() < until) {
        for (Json::Value const& status : broker.record_list("status")) {
            for (Json::Value const& pair : status["request"]["break_durations"]) {
                if (pair.isArray() && pair[1].asInt64() == 3 * 48000) announced = true;
            }
        }
        if (!announced) Sleep(50);
    }
    EXPECT_TRUE(announced) << accepted << " frames accepted";
    EXPECT_FALSE(broker.record_list("uploads").empty());

    // One curl: a capture, then a restart that the blackout makes due.
    std::string const base = "http://127.0.0.1:" + std::to_string(port);
    std::string out;
    EXPECT_TRUE(quarlo::run_command({"curl", "-s", "-m", "20", base + "/capture", "--next", "-s", "-m", "20",
                                      base + "/restart_later", "--next", "-s", "-m", "20", base + "/blackout"},
                                     &out))
        << out;
    EXPECT_TRUE(breaks_mt_wait(g_breaks_mt_captures));
    EXPECT_EQ(1, g_breaks_mt_capture_arg.load());
    // The restart falls due at the first frame at or after the blackout.
    for (int i = 420; i < 520 && g_breaks_mt_stops.load() == 0; ++i) {
        livejobtest::send_silence_keeping_all(job, audio, 1024LL * i);
        Sleep(5);
    }
    EXPECT_TRUE(breaks_mt_wait(g_breaks_mt_stops));
    EXPECT_EQ(1, g_breaks_mt_stops.load());
    EXPECT_FALSE(g_breaks_mt_on_test_thread.load());
    EXPECT_EQ(0, QZEndOfData(job));
    EXPECT_EQ(0, QZWaitForUpload(job)) << QZGetErrorMessage(job);
}

}  // namespace
