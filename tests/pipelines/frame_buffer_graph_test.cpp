// The live graph: the head queue each track declaration asks for, the chain
// each job setting builds (read from the built graph, queues included), the
// graph's own settings and questions, and the queue that raises and clears
// the slice backlog.
#include <memory>
#include <string>
#include <vector>

#include "codecs/audio_gain.h"
#include "control/web.h"
#include "delivery/deliverswitcher.h"
#include "delivery/legitbrokerdeliver.h"
#include "graph/tee.h"
#include "live_graph_test_support.h"
#include "pipelines/frame_buffer_graph.h"
#include "support/test_support.h"

namespace {

// Lists name, not threadName, so the expected tables stay free of the position numbers that thread
// names carry.
std::vector<std::string> live_graph_stages(Graph const& g) {
    std::vector<std::string> names;
    for (QuarloComponent const* c = g.head(); c != nullptr; c = c->next) names.push_back(c->name);
    return names;
}

// Finds the nth stage of that name, counting from 0. The counter drops only on a name match,
// because && skips it otherwise; nth = 1 for "dr_mode" passes the first and returns the second.
// Null when there are too few.
QuarloComponent* live_graph_stage(Graph const& g, std::string const& name, int nth = 0) {
    for (QuarloComponent* c = g.head(); c != nullptr; c = c->next) {
        if (c->name == name && nth-- == 0) return c;
    }
    return nullptr;
}

// The stage table with every optional stage left out, in the normal form.
std::vector<std::string> live_graph_normal() {
    // Two stages share the name "dr_mode": index 8 is the bypass that splits off the main branch,
    // index 12 the router further down. Index 6 is "Command". Code below erases by these
    // positions, so a stage added near the front means changing those offsets too.
    return {"DolbyConditioner", "Analyzer", "FramerateReducerComponent", "top_ray_transform", "imagebug", "HTTP",
            "Command", "dr_mode_track_sync", "dr_mode", "dr_mode_framerate_reducer_component", "dr_mode_video_encoder",
            "dr_mode_cc_muxer", "dr_mode", "dr_rtmp_output", "pelx_pts_transform", "pelx_cc_sync", "pelx_vtt_output",
            "pelx_rtmp_output", "DolbyAudioScaler", "dd2", "dd6", "Dralox", "flac", "VideoEncoder", "Mux",
            "Upload (s1)", "Status"};
}

// Returns a copy of v with names placed right after the nth match of after; the caller's list is
// untouched, so calls can be nested. The search ends only on a match, so after must occur at least
// nth + 1 times.
std::vector<std::string> live_graph_insert(std::vector<std::string> v, std::string const& after,
                                           std::vector<std::string> const& names, int nth = 0) {
    auto it = v.begin();
    for (;; ++it) {
        if (*it == after && nth-- == 0) break;
    }
    v.insert(it + 1, names.begin(), names.end());
    return v;
}

}  // namespace

// Head queue: 60 per video track, ceil(rate / 1024) per audio track at the
// clock's rate, 15 per caption track, at least 100.
TEST(FrameBufferGraph, TrackDeclarationAndQueueSize) {
    quarlo_test::LogCapture log(1);
    quarlo::AudioGain gain;
    {
        FrameBufferGraph g(nullptr, gain);
        // No tracks add up to 0, so the minimum of 100 applies.
        EXPECT_EQ(g.GetQueueSize(), 100);
        int w = 7, h = 7, f = 7, n = 7, d = 7;
        EXPECT_EQ(g.GetVideoInfo(&w, &h, &f, &n, &d), -1);
        // Still five sevens: a failed GetVideoInfo leaves the caller's variables as they were.
        EXPECT_EQ(w + h + f + n + d, 35);
        EXPECT_EQ(g.SetVideoInfo(1920, 1080, 15, 1, 1), 0);
        EXPECT_EQ(g.AddAudioTrack(48000, 2, 3), 1);
        // 60 for the video plus ceil(48000 / 1024) = 47 for the audio.
        EXPECT_EQ(g.GetQueueSize(), 107);
        EXPECT_TRUE(log.logged("FrameBufferGraph using queue size of 107"));
        EXPECT_EQ(g.AddCaptionTrack(1), 2);
        EXPECT_EQ(g.GetQueueSize(), 122);
        // A second video track is refused. It uses up no media index, as the next audio track gets
        // 3, and the first track's values survive.
        EXPECT_EQ(g.SetVideoInfo(640, 480, 0, 1, 1), -1);
        EXPECT_EQ(g.GetVideoInfo(&w, &h, &f, &n, &d), 0);
        EXPECT_EQ(std::vector<int>({w, h, f, n, d}), std::vector<int>({1920, 1080, 15, 1, 1}));
        // A second audio track counts at the first one's rate.
        EXPECT_EQ(g.AddAudioTrack(8000, 1, 4), 3);
        // 122 + 47 = 169. At its own rate the new track would have added only ceil(8000 / 1024) =
        // 8, giving 130.
        EXPECT_EQ(g.GetQueueSize(), 169);
        EXPECT_EQ(g.QueryInt("sampleRate"), 48000);
        EXPECT_EQ(g.QueryInt("duration"), 0);
        EXPECT_EQ(g.tracks_.getNumAudioTracks(), 2);
        EXPECT_EQ(g.tracks_.getNumCaptionTracks(), 1);
    }
    {
        FrameBufferGraph g(nullptr, gain);
        EXPECT_EQ(g.AddAudioTrack(8000, 2, 3), 0);
        // ceil(8000 / 1024) is 8, which the minimum lifts to 100.
        EXPECT_EQ(g.GetQueueSize(), 100);
    }
    {
        // Questions the graph answers only with an audio clock.
        FrameBufferGraph g(nullptr, gain);
        EXPECT_THROW(g.QueryInt("duration"), QueryFailed);
        EXPECT_THROW(g.QueryInt("sampleRate"), QueryFailed);
        EXPECT_THROW(g.QueryInt("nothing"), QueryFailed);
        EXPECT_EQ(g.QueryInt("dropped"), 0);
        EXPECT_EQ(g.QueryInt("lastCapturePTS"), 0);
        EXPECT_EQ(g.QueryDouble("framerate_estimator_.estimate_fps()"), 0.0);
        EXPECT_THROW(g.QueryDouble("nothing"), QueryFailed);
        // The value given becomes the new count, so the counter can be set to something other than
        // zero.
        g.SetInt("reset_dropped_frames", 5);
        EXPECT_EQ(g.QueryInt("dropped"), 5);
        // Reading this counter moves its starting point: the first read reports all 5, the second
        // 0 because nothing was dropped in between. "dropped" above is a running total.
        EXPECT_EQ(g.QueryInt("dropped_since_last"), 5);
        EXPECT_EQ(g.QueryInt("dropped_since_last"), 0);
    }
    {
        // When every media index is taken, a declaration gets none and
        // declares nothing.
        FrameBufferGraph g(nullptr, gain);
        // Indexes are handed out from 0 without gaps, so 64 caption tracks use up 0 to 63.
        for (int i = 0; i < 64; ++i) ASSERT_EQ(g.AddCaptionTrack(1), i);
        EXPECT_LT(g.SetVideoInfo(16, 16, 0, 1, 1), 0);
        EXPECT_EQ(g.GetVideoInfo(nullptr, nullptr, nullptr, nullptr, nullptr), -1);
        EXPECT_LT(g.AddAudioTrack(48000, 2, 3), 0);
        // The refused audio track did not become the clock either, so the question still fails.
        EXPECT_THROW(g.QueryInt("sampleRate"), QueryFailed);
    }
}

TEST(FrameBufferGraph, StagesFollowTheJob) {
    quarlo_test::LogCapture quiet(4);
    auto const client = live_graph_test::client();
    auto const failover = live_graph_test::failover_client();
    std::vector<std::string> const normal = live_graph_normal();
    std::vector<std::string> failoverStages;
    for (auto const& n : normal) {
        // The failover chain ends where the main branch would begin, keeping the first 18 of the
        // 27 stages; without the bypass and with "Status" added it has 18.
        if (n == "DolbyAudioScaler") break;
        failoverStages.push_back(n);
    }
    failoverStages.erase(failoverStages.begin() + 8);  // the bypass "dr_mode"
    failoverStages.push_back("Status");
    struct Case {
        char const* what;
        std::shared_ptr<QuarloAPI> client;
        void (*fill)(FrameBufferGraph&);
        std::vector<std::string> expected;
    };
    // For the overlay, the presence of the "enabled" key decides, not its value: the failover case
    // sets it to 0 and still gets a stage, while "text" alone adds none. The normal chain gets one
    // overlay after the first "dr_mode" and one after "Dralox"; failover has no main branch and
    // gets just one.
    Case const cases[] = {
        {"normal", client, [](FrameBufferGraph&) {}, normal},
        {"failover: no bypass, slicing or upload", failover, [](FrameBufferGraph&) {}, failoverStages},
        {"preview", client, [](FrameBufferGraph& g) { g.SetInt("preview", 1); },
         live_graph_insert(live_graph_insert(normal, "DolbyConditioner", {"preview"}), "imagebug", {"livepreview"})},
        {"static server and filter", client,
         [](FrameBufferGraph& g) {
             g.SetInt("static_server", 1);
             g.sourceType = 1;
         },
         live_graph_insert(live_graph_insert(normal, "DolbyConditioner", {"static"}), "Analyzer",
                           {"AVFilterGraphComponent"})},
        {"commands disabled", client, [](FrameBufferGraph& g) { g.commandsDisabled = true; },
         [&] {
             // Works on a copy, since the other cases still need the full list; position 6 is
             // "Command".
             auto v = normal;
             v.erase(v.begin() + 6);
             return v;
         }()},
        {"overlay enabled: one per branch", client, [](FrameBufferGraph& g) { g.debugOverlay["enabled"] = 1; },
         live_graph_insert(live_graph_insert(normal, "dr_mode", {"DebugOverlay"}), "Dralox", {"DebugOverlay"})},
        {"overlay enabled on the failover backend: one", failover,
         [](FrameBufferGraph& g) { g.debugOverlay["enabled"] = 0; },
         live_graph_insert(failoverStages, "dr_mode_track_sync", {"DebugOverlay"})},
        {"overlay settings without enabled", client, [](FrameBufferGraph& g) { g.debugOverlay["text"] = 1; }, normal},
        {"Nielsen, teletext pages, CEA-608 render mask", client,
         [](FrameBufferGraph& g) {
             g.SetInt("enableNielsen", 1);
             g.nielsenDistributor = "dist";
             g.renderTeletextPages_ = "888";
             g.render608Mask_ = 1;
         },
         live_graph_insert(normal, "Command", {"NielsenScanner", "render_608", "render_teletext"})},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        quarlo::AudioGain gain;
        FrameBufferGraph g(c.client, gain);
        g.SetVideoInfo(320, 240, 0, 1, 1);
        g.AddAudioTrack(48000, 2, 3);
        // The settings must be in place before BuildGraph, which decides the stages from them.
        c.fill(g);
        ASSERT_EQ(quarlo_test::error_text([&] { g.BuildGraph(); }), "");
        EXPECT_EQ(live_graph_stages(g), c.expected);
        EXPECT_EQ(g.name_, "FrameBufferGraph");
        ASSERT_NE(g.head_queue(), nullptr);
        // 60 for the video plus 47 for the 48 kHz audio, the same in each case, since the optional
        // stages do not change the head queue.
        EXPECT_EQ(g.head_queue()->Capacity(), 107);
        EXPECT_EQ(static_cast<QuarloComponent*>(g.breaks()), live_graph_stage(g, "HTTP"));
        // Thread names count every built stage.
        EXPECT_EQ(g.head()->threadName, "_00_DolbyConditioner");
        // Positions count from 0 and have two digits: the normal chain of 27 stages ends in
        // "_26_Status", the failover chain of 18 in "_17_Status".
        EXPECT_EQ(g.tail()->threadName, qz_strfmt("_%02d_Status", static_cast<int>(c.expected.size()) - 1));
    }
}

// The branches: where each stage reads from and writes to.
TEST(FrameBufferGraph, BranchesMeetInTheFinalQueue) {
    quarlo_test::LogCapture quiet(4);
    quarlo::AudioGain gain;
    {
        FrameBufferGraph g(live_graph_test::client(), gain);
        g.AddAudioTrack(48000, 2, 3);
        g.render608Mask_ = 1;
        g.render608Buffer_ = 6;
        ASSERT_EQ(quarlo_test::error_text([&] { g.BuildGraph(); }), "");
        // Both tees are named "dr_mode", so they are told apart by position in the chain: the
        // first is the bypass, the second the router.
        auto* bypass = dynamic_cast<TeeComponentInterface*>(live_graph_stage(g, "dr_mode"));
        auto* router = dynamic_cast<TeeComponentInterface*>(live_graph_stage(g, "dr_mode", 1));
        // A missing stage is caught here as well as one of the wrong type, since a dynamic_cast of
        // null gives null.
        ASSERT_TRUE(bypass != nullptr && router != nullptr);
        ASSERT_EQ(bypass->NumQueues(), 2);
        ASSERT_EQ(router->NumQueues(), 2);
        EXPECT_EQ(live_graph_stage(g, "dr_mode_track_sync")->outQ->Capacity(), 1052);
        // The bypass feeds the dr_mode branch from queue 1 and the main slicing branch from queue
        // 0. Swapping the two would send each branch the other's frames.
        EXPECT_EQ(live_graph_stage(g, "dr_mode_framerate_reducer_component")->inQ, bypass->QueueNum(1));
        EXPECT_EQ(live_graph_stage(g, "DolbyAudioScaler")->inQ, bypass->QueueNum(0));
        EXPECT_EQ(live_graph_stage(g, "pelx_pts_transform")->inQ, router->QueueNum(1));
        // The dr_mode output, the pelx output and "Status" at the end of the main branch all write
        // to this one queue.
        Queue* final = live_graph_stage(g, "dr_rtmp_output")->outQ;
        EXPECT_EQ(live_graph_stage(g, "pelx_rtmp_output")->outQ, final);
        EXPECT_EQ(g.tail()->outQ, final);
        EXPECT_EQ(g.tail()->inQ, live_graph_stage(g, "Upload (s1)")->outQ);
        EXPECT_EQ(live_graph_stage(g, "Upload (s1)")->outQ->Capacity(), 1);
        EXPECT_EQ(live_graph_stage(g, "flac")->outQ->Capacity(), 480);
        // The queue between muxing and upload is the one that reports a backlog: once 80 entries
        // wait for the upload, a further put raises the setting.
        Queue* backlog = live_graph_stage(g, "Mux")->outQ;
        EXPECT_NE(dynamic_cast<NotifierQueue*>(backlog), nullptr);
        EXPECT_EQ(backlog->Capacity(), 80);
        // The login asked for the HTTP brokers: the upload stage's delivery is theirs.
        auto* upload = dynamic_cast<DeliverSwitcher*>(live_graph_stage(g, "Upload (s1)"));
        ASSERT_NE(upload, nullptr);
        EXPECT_NE(dynamic_cast<LegitBrokerDeliver*>(upload->current().get()), nullptr);
        EXPECT_EQ(quarlo_test::error_text([&] { g.BuildGraph(); }), "The live graph is already built");
    }
    {
        FrameBufferGraph g(live_graph_test::failover_client(), gain);
        g.AddAudioTrack(48000, 2, 3);
        ASSERT_EQ(quarlo_test::error_text([&] { g.BuildGraph(); }), "");
        QuarloComponent* pelx = live_graph_stage(g, "pelx_rtmp_output");
        // Without a main branch, "Status" reads from the pelx output through a queue of its own,
        // so here the pelx branch reaches the final queue by way of "Status".
        EXPECT_EQ(g.tail()->inQ, pelx->outQ);
        EXPECT_EQ(pelx->outQ->Capacity(), 10);
        EXPECT_EQ(g.tail()->outQ, live_graph_stage(g, "dr_rtmp_output")->outQ);
        // With no bypass in between, the reducer takes the track sync's output directly.
        EXPECT_EQ(live_graph_stage(g, "dr_mode_framerate_reducer_component")->inQ,
                  live_graph_stage(g, "dr_mode_track_sync")->outQ);
    }
}

namespace {

// Records the integer settings it is given.
class LiveGraphSettingsLog : public quarlo::GenericGraph {
public:
    LiveGraphSettingsLog() : GenericGraph("settings") {}
    // Stores each call as "key=value" in order of arrival, so a repeated notification would show
    // up as an extra entry.
    void SetInt(char const* key, long long value) override {
        std::lock_guard<std::mutex> guard(lock);
        seen.push_back(std::string(key) + "=" + std::to_string(value));
    }
    std::mutex lock;
    std::vector<std::string> seen;
};

}  // namespace

// The backlog queue: a put that finds it full raises the setting once, a get
// that finds it empty clears it once; puts and gets keep the wait rule.
TEST(FrameBufferGraph, NotifierQueueRaisesAndClearsItsSetting) {
    LiveGraphSettingsLog g;
    NotifierQueue q(&g, "backlog", 2);
    // Only the addresses matter: the queue carries pointers, and the checks compare them to prove
    // the order.
    int items[4] = {};
    EXPECT_TRUE(q.Put(&items[0], -1));
    EXPECT_TRUE(q.Put(&items[1], -1));
    EXPECT_TRUE(g.seen.empty());
    // The queue holds 2, so the third put fails, both without waiting and after a short wait. The
    // two failures together leave a single "backlog=1".
    EXPECT_FALSE(q.Put(&items[2], -1));
    EXPECT_FALSE(q.Put(&items[2], 1));
    EXPECT_EQ(g.seen, std::vector<std::string>({"backlog=1"}));
    EXPECT_EQ(q.Get(-1), &items[0]);
    EXPECT_EQ(q.Get(-1), &items[1]);
    // Taking the last item does not clear the setting; that happens only when a later get finds
    // nothing.
    EXPECT_EQ(g.seen.size(), 1u);
    EXPECT_EQ(q.Get(-1), nullptr);
    EXPECT_EQ(q.Get(1), nullptr);
    EXPECT_EQ(g.seen, std::vector<std::string>({"backlog=1", "backlog=0"}));
    // Without a full queue in between, an empty one says nothing more.
    EXPECT_TRUE(q.Put(&items[3], -1));
    // The queue ran empty again but was never full since the last clear, so the list stays at two
    // entries.
    EXPECT_EQ(q.Get(-1), &items[3]);
    EXPECT_EQ(q.Get(-1), nullptr);
    EXPECT_EQ(g.seen.size(), 2u);
}

// The graph's own settings come first, then every component gets them; the
// backlog flag logs its change.
TEST(FrameBufferGraph, BacklogSettingLogs) {
    quarlo_test::LogCapture log(3);
    quarlo::AudioGain gain;
    // No client and no build are needed: the messages come from the graph's own handling of the
    // setting, before there are components to pass it to.
    FrameBufferGraph g(nullptr, gain);
    g.SetInt("backlog", 1);
    EXPECT_TRUE(log.logged("Slice upload backlog has grown too large. Frames will drop until uploading has caught up"));
    EXPECT_TRUE(log.logged("Check your egress bandwidth"));
    // Going from 1 back to 0 is what logs the recovery, so the flag has to be raised first.
    g.SetInt("backlog", 0);
    EXPECT_TRUE(log.logged("Slice uploading has caught up; resuming capture"));
}
