#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "graph/tracksync.h"
#include "graph_test_support.h"
#include "tracksync_test_support.h"

using graphtest::g_live_frames;

// A plain TrackSync in a running graph: the tracks arrive interleaved on the
// feeding thread, the next component sees them in time order, and the
// messages still held when the graph stops come out before it ends.
TEST(TrackSyncGraph, OrdersTheTracksOfARunningGraph) {
    g_live_frames = 0;
    std::vector<std::string> seen;
    std::mutex seen_mutex;
    {
        quarlo::GenericGraph g("sync graph");
        g.tracks_.note(0, MediaIndexProvider::E_VIDEO_TRACK);
        g.tracks_.note(1, MediaIndexProvider::E_AUDIO_TRACK);
        g.AddComponent(new TrackSync("sync"), 4);
        auto* sink = new graphtest::Scripted("sink");
        sink->on_consume = [&](GraphMessage* m) {
            {
                std::lock_guard<std::mutex> guard(seen_mutex);
                seen.push_back(m->GetMeta()["label"].asString());
            }
            sink->Put(m);
        };
        g.AddComponent(sink, 2);
        g.SetInt("enableDolby", 0);
        g.Run();

        // Video every 1500 ticks, audio and its Dolby stream every 1024.
        std::vector<std::vector<std::string>> tracks(3);
        for (int i = 0; i < 40; ++i) {
            tracks[0].push_back("v0@" + std::to_string(i * 1500));
            tracks[1].push_back("a1@" + std::to_string(i * 1024));
            tracks[2].push_back("d1.0@" + std::to_string(i * 1024));
        }
        std::mt19937 rng(7);
        std::vector<size_t> next(3, 0);
        for (size_t left = 120; left > 0;) {
            size_t k = rng() % 3;
            if (next[k] == tracks[k].size()) continue;
            graphtest::feed(g.head()->inQ, synctest::make_message(tracks[k][next[k]++]));
            --left;
        }
        g.Shutdown();
        ASSERT_TRUE(g.Wait(10000));
        EXPECT_FALSE(g.has_errors());
    }
    EXPECT_EQ(0, g_live_frames.load());

    std::vector<std::string> expected;
    for (int64_t t = 0; t <= 39 * 1500; ++t) {
        if (t % 1024 == 0 && t <= 39 * 1024) {
            expected.push_back("d1.0@" + std::to_string(t));  // the Dolby queue has the higher key
            expected.push_back("a1@" + std::to_string(t));
        }
        if (t % 1500 == 0) expected.push_back("v0@" + std::to_string(t));
    }
    EXPECT_EQ(expected, seen);
}
