// Live frame input under threads: the host's audio and video threads (one
// lock between them, as hosts serialise their frame calls), the backlog
// flipped from the slice writer's and the delivery's side, questions from a
// status reader, and a reader taking from the head queue.
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "../control/mg_test_support.h"
#include "codecs/audio_gain.h"
#include "core/mem.h"
#include "core/monoclock.h"
#include "live_graph_test_support.h"
#include "media/aplofile.h"
#include "pipelines/frame_buffer_graph.h"
#include "support/test_support.h"

TEST(FrameBufferGraphThreads, FramesBacklogAndQuestionsFromSeveralThreads) {
    quarlo_test::LogCapture quiet(4);
    quarlo::AudioGain gain;
    FrameBufferGraph g(live_graph_test::client(), gain);
    ASSERT_EQ(g.SetVideoInfo(16, 16, 0, 1, 1), 0);
    ASSERT_EQ(g.AddAudioTrack(48000, 2, 3), 1);
    g.BuildGraph();
    Queue* head = g.head_queue();

    constexpr int kFrames = 400;
    std::mutex host;  // the host's one lock over its frame calls
    std::atomic<int> queued{0};
    std::atomic<bool> sending{true};
    auto sender = [&](bool video) {
        for (int i = 0; i < kFrames; ++i) {
            Json::Value meta;
            std::lock_guard<std::mutex> guard(host);
            bool ok = false;
            if (video) {
                std::vector<uint8_t> picture(16 * 16 * 3 / 2, 16);
                ok = g.SendFrame(0, picture.data(), static_cast<int>(picture.size()), AP_FRAME_KEY, true, i * 1600LL,
                                 meta);
            } else {
                auto* block = static_cast<uint8_t*>(QuarloMalloc(4096));
                std::memset(block, 0, 4096);
                ok = g.SendFrame(1, block, 4096, 0, false, i * 1024LL, meta);
            }
            queued += ok ? 1 : 0;
        }
    };
    std::thread video(sender, true);
    std::thread audio(sender, false);
    std::thread flipper([&] {
        for (int i = 0; sending; ++i) {
            g.SetInt("backlog", i % 2);
            std::this_thread::yield();
        }
        g.SetInt("backlog", 0);
    });
    std::thread status([&] {
        while (sending) {
            g.QueryInt("dropped", 0);
            g.QueryInt("dropped_since_last", 0);
            g.QueryInt("lastCapturePTS", 0);
            g.QueryDouble("framerate_estimator_.estimate_fps()", 0.0);
        }
    });
    std::atomic<int> taken{0};
    std::thread reader([&] {
        while (sending || head->Count() > 0) {
            if (auto* m = static_cast<GraphMessage*>(head->Get(5))) {
                m->Decref();
                ++taken;
            }
        }
    });
    video.join();
    audio.join();
    sending = false;
    flipper.join();
    status.join();
    reader.join();
    EXPECT_EQ(taken.load(), queued.load());
    EXPECT_EQ(g.QueryInt("dropped") + queued.load(), 2 * kFrames);
}

// The end of input after the graph has ended (here aborted, with frames
// still queued at its head until the queue is full) returns: nothing reads
// that queue any more, so waiting for room in it would never end.
TEST(FrameBufferGraphInput, EndOfDataAfterTheGraphEndedReturns) {
    quarlo_test::LogCapture quiet(4);
    quarlo::AudioGain gain;
    FrameBufferGraph g(live_graph_test::failover_client(), gain);
    g.SetVideoInfo(16, 16, 0, 1, 1);
    g.AddAudioTrack(48000, 2, 3);
    g.BuildGraph();
    g.SetStr("api_port", std::to_string(mgtest::free_port()).c_str());
    ASSERT_EQ(quarlo_test::error_text([&] { g.Run(); }), "");
    g.Abort();
    ASSERT_TRUE(g.Wait(-1));
    Json::Value meta;
    for (int i = 0; g.head_queue()->Count() < g.head_queue()->Capacity(); ++i) {
        auto* block = static_cast<uint8_t*>(QuarloMalloc(4096));
        std::memset(block, 0, 4096);
        ASSERT_TRUE(g.SendFrame(1, block, 4096, 0, false, i * 1024, meta));
    }
    std::atomic<bool> ended{false};
    std::thread host([&] {
        g.EndOfData();
        ended = true;
    });
    int64_t const deadline = MonotonicTime() + 60000000;
    while (!ended && MonotonicTime() < deadline) Sleep(20);
    EXPECT_TRUE(ended.load());
    // Room for a call that still waits, so that the test ends either way.
    while (auto* m = static_cast<GraphMessage*>(g.head_queue()->Get(-1))) m->Decref();
    host.join();
}
