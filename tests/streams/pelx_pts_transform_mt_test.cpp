// PelxPtsTransform in a running graph: the "dr_mode" gate, the purge and
// beacon handshake with the output behind it, times rebased on the first key
// frame of each (re)start, and a wait for the beacon that never holds up the
// end of the graph. Also the RTMP output failing behind it while settings
// change (no deadlock, the graph still ends).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/monoclock.h"
#include "graph/graph.h"
#include "graph/graphmessage.h"
#include "graph/tracksync.h"
#include "rtmp_test_support.h"
#include "streams/pelx_pts_transform.h"
#include "streams/rtmpserver.h"
#include "support/test_support.h"

namespace {

// Stands where "pelx_rtmp_output" is: records what reaches it and the values
// of its enable setting; can hold beacons back (no acknowledgement).
class PelxSink : public QuarloComponent {
public:
    struct Seen {
        bool video;
        bool key;
        int64_t pts;
        int64_t tmStart;
    };
    PelxSink() : QuarloComponent("pelx_rtmp_output") {}

    bool Iterate(GraphMessage* m) override {
        if (m->beacon) {
            std::lock_guard<std::mutex> g(mutex_);
            ++beacons_;
            if (hold_) {
                held_.push_back(m);
                return true;
            }
        }
        return QuarloComponent::Iterate(m);
    }
    void Consume(GraphMessage* m) override {
        {
            std::lock_guard<std::mutex> g(mutex_);
            seen_.push_back({m->IsVideo(), m->frame && (m->frame->flags & AP_FRAME_KEY) != 0,
                             m->frame ? m->frame->pts : -1, m->tm ? m->tm->start : INT64_MIN});
        }
        m->Decref();
    }
    // The graph string a beacon names is set to the name of each component
    // it reaches: set to ours, everything in front of it has been handled.
    void SetStr(char const* key, char const* value) override {
        if (std::string(value) != "pelx_rtmp_output") return;
        std::lock_guard<std::mutex> g(mutex_);
        reached_.push_back(key);
    }
    void SetInt(char const* key, long long value) override {
        if (std::string(key) != "pelx_rtmp_output_enable") return;
        std::lock_guard<std::mutex> g(mutex_);
        enables_.push_back(value);
    }
    ~PelxSink() override {
        for (GraphMessage* m : held_) m->Decref();
    }

    void hold(bool on) {
        std::lock_guard<std::mutex> g(mutex_);
        hold_ = on;
    }
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> g(mutex_);
        return seen_;
    }
    std::vector<long long> enables() {
        std::lock_guard<std::mutex> g(mutex_);
        return enables_;
    }
    int beacons() {
        std::lock_guard<std::mutex> g(mutex_);
        return beacons_;
    }
    bool reached(std::string const& beacon) {
        std::lock_guard<std::mutex> g(mutex_);
        return std::find(reached_.begin(), reached_.end(), beacon) != reached_.end();
    }

private:
    std::mutex mutex_;
    std::vector<Seen> seen_;
    std::vector<long long> enables_;
    std::vector<GraphMessage*> held_;
    std::vector<std::string> reached_;
    int beacons_ = 0;
    bool hold_ = false;
};

// Polls cond for up to 10 s (a bound for a stuck test, not a timing
// expectation: a loaded machine may take seconds).
template <class Cond>
bool pelx_eventually(Cond cond) {
    int64_t const end = MonotonicTime() + 10000000;
    while (!cond()) {
        if (MonotonicTime() > end) return false;
        Sleep(2);
    }
    return true;
}

struct PelxGraph {
    PelxGraph() {
        transform->set_beacon_timing(10, 100);
        graph.AddComponent(transform);
        graph.AddComponent(sink);
        graph.Run();
    }
    ~PelxGraph() {
        graph.Shutdown();
        graph.Wait(5000);
    }
    void put(GraphMessage* m) { graph.head()->inQ->Put(m, 0); }
    // Waits until everything put so far has been handled by the transform
    // (settings apply at once, messages already queued are handled later).
    bool drained() {
        std::string const name = "pelx_test_drain_" + std::to_string(++drains);
        put(BeaconMessage(name.c_str()));
        return pelx_eventually([&] { return sink->reached(name); });
    }

    quarlo::GenericGraph graph{"pelx"};
    quarlo::PelxPtsTransform* transform = new quarlo::PelxPtsTransform();
    PelxSink* sink = new PelxSink();
    int drains = 0;
};

GraphMessage* pelx_marked(GraphMessage* m, std::shared_ptr<APTimeMarker> const& tm) {
    m->tm = tm;
    return m;
}

}  // namespace

TEST(PelxPtsTransformGraph, PassesOnlyInPelxModeFromAKeyFrameWithANewOriginEachRestart) {
    ASSERT_TRUE(tstest::media().ok);
    quarlo_test::LogCapture capture(2);
    PelxGraph g;
    rtmptest::AudioFormat const pcm{};

    // No mode yet: the first message runs the first purge cycle (beacon 0),
    // nothing passes, not even a key frame, the output is not enabled. Each
    // batch is handled before the mode changes: a message still queued when
    // it changes is handled in the new mode.
    g.put(rtmptest::video_message(0, 48000));
    g.put(rtmptest::audio_message(0, pcm));
    ASSERT_TRUE(g.drained());
    EXPECT_TRUE(quarlo_test::LogCapture::logged("pelx_pts_transform_beacon_0 acknowledged"));
    g.graph.SetStr("dr_mode", "off");
    g.put(rtmptest::video_message(0, 48000));
    ASSERT_TRUE(g.drained());
    EXPECT_TRUE(g.sink->seen().empty());
    EXPECT_EQ(g.sink->enables(), (std::vector<long long>{0, 0}));  // the cycle's, then "off"

    // "pelx": audio and pictures before the first key frame are released; the
    // key frame (video 25, pts 48000) is the origin of every marked message.
    auto window = std::make_shared<APTimeMarker>();
    window->start = 48000;
    window->end = 96000;
    g.graph.SetStr("dr_mode", "pelx");
    g.put(pelx_marked(rtmptest::audio_message(46, pcm), window));  // pts 47104
    g.put(pelx_marked(rtmptest::video_message(24, 48000), window));
    g.put(pelx_marked(rtmptest::video_message(25, 48000), window));
    g.put(pelx_marked(rtmptest::audio_message(47, pcm), window));  // pts 48128
    g.put(pelx_marked(rtmptest::video_message(50, 48000), window));  // pts 96000: past the window
    g.put(rtmptest::video_message(26, 48000));                       // unmarked: shifted too
    ASSERT_TRUE(g.drained());
    ASSERT_EQ(g.sink->seen().size(), 3u);
    auto seen = g.sink->seen();
    EXPECT_TRUE(seen[0].video && seen[0].key);
    EXPECT_EQ(seen[0].pts, 0);
    EXPECT_EQ(seen[0].tmStart, 0);
    EXPECT_EQ(seen[1].pts, 128);
    EXPECT_EQ(seen[2].pts, 1920);
    EXPECT_EQ(seen[2].tmStart, INT64_MIN);
    // Each cycle disables the output (a new connection for the new origin)
    // and enables it once the beacon is through.
    auto enables = g.sink->enables();
    EXPECT_EQ(enables, (std::vector<long long>{0, 0, 0, 1}));
    size_t const pairs = enables.size();
    EXPECT_TRUE(quarlo_test::LogCapture::logged("pushing pelx_pts_transform_beacon_1 downstream"));

    // "pelx" again: a new cycle (beacon 2) and a new origin at the next key frame.
    g.graph.SetStr("dr_mode", "pelx");
    auto later = std::make_shared<APTimeMarker>();
    later->start = 96000;
    later->end = 192000;
    g.put(pelx_marked(rtmptest::video_message(51, 48000), later));
    g.put(pelx_marked(rtmptest::video_message(75, 48000), later));  // key, pts 144000
    g.put(pelx_marked(rtmptest::video_message(76, 48000), later));
    ASSERT_TRUE(g.drained());
    ASSERT_EQ(g.sink->seen().size(), 5u);
    seen = g.sink->seen();
    EXPECT_TRUE(seen[3].key);
    EXPECT_EQ(seen[3].pts, 0);
    EXPECT_EQ(seen[3].tmStart, -48000);
    EXPECT_EQ(seen[4].pts, 1920);
    EXPECT_TRUE(quarlo_test::LogCapture::logged("pelx_pts_transform_beacon_2 acknowledged"));
    enables = g.sink->enables();
    ASSERT_EQ(enables.size(), pairs + 2);
    EXPECT_EQ((std::vector<long long>(enables.end() - 2, enables.end())), (std::vector<long long>{0, 1}));
}

// The live branch has a track synchroniser between the transform and the
// output. At a restart it holds messages of the old origin (the track that
// was ahead); they must leave before the new origin's messages, or the new
// connection gets them later, with times that go back, and the track they
// belong to stops behind them.
TEST(PelxPtsTransformGraph, ARestartLeavesNothingOfTheOldOriginInTheTrackSynchroniser) {
    ASSERT_TRUE(tstest::media().ok);
    quarlo::GenericGraph graph("pelx_sync");
    auto* transform = new quarlo::PelxPtsTransform();
    transform->set_beacon_timing(10, 100);
    auto* sink = new PelxSink();
    graph.tracks_.note(0, MediaIndexProvider::E_VIDEO_TRACK);
    graph.tracks_.note(1, MediaIndexProvider::E_AUDIO_TRACK);
    graph.AddComponent(transform);
    graph.AddComponent(new TrackSync("pelx_cc_sync"));
    graph.AddComponent(sink);
    graph.Run();
    rtmptest::AudioFormat const pcm{};
    // Pictures from..to, with the audio ahead of them by a tenth of a second.
    auto feed = [&](size_t from, size_t to) {
        size_t a = from * 1920 / 1024;
        for (size_t v = from; v < to; ++v) {
            while (int64_t(a) * 1024 < int64_t(v) * 1920 + 4800)
                graph.head()->inQ->Put(rtmptest::audio_message(a++, pcm), 0);
            graph.head()->inQ->Put(rtmptest::video_message(v, 48000), 0);
        }
    };
    auto seen_video_at = [&](int64_t pts) {
        for (auto const& s : sink->seen())
            if (s.video && s.pts == pts) return true;
        return false;
    };
    graph.SetStr("dr_mode", "pelx");
    feed(25, 75);  // origin at picture 25 (1 s)
    ASSERT_TRUE(pelx_eventually([&] { return seen_video_at(49 * 1920); }));
    size_t const before = sink->seen().size();
    graph.SetStr("dr_mode", "pelx");
    feed(100, 175);  // the new origin at picture 100 (4 s)
    ASSERT_TRUE(pelx_eventually([&] { return seen_video_at(74 * 1920); }));
    graph.Shutdown();
    ASSERT_TRUE(graph.Wait(10000));

    auto const seen = sink->seen();
    size_t restart = before;
    while (restart < seen.size() && !(seen[restart].video && seen[restart].key && seen[restart].pts == 0)) ++restart;
    ASSERT_LT(restart, seen.size());
    size_t audio = 0;
    for (size_t i = restart; i < seen.size(); ++i) {
        if (i > restart) {
            EXPECT_GE(seen[i].pts, seen[i - 1].pts) << "message " << i - restart << " of the new origin";
        }
        if (!seen[i].video) ++audio;
    }
    // The new origin's audio went out with its pictures, not at the end.
    size_t firstAudio = restart;
    while (firstAudio < seen.size() && seen[firstAudio].video) ++firstAudio;
    EXPECT_LE(firstAudio - restart, 4u);
    EXPECT_GT(audio, 100u);
}

TEST(PelxPtsTransformGraph, OnlyThePendingBeaconCountsAndTheWaitNeverBlocksShutdown) {
    ASSERT_TRUE(tstest::media().ok);
    PelxGraph g;
    g.sink->hold(true);
    g.graph.SetStr("dr_mode", "pelx");
    g.put(rtmptest::video_message(0, 48000));
    // Unanswered, the beacon is pushed again.
    ASSERT_TRUE(pelx_eventually([&] { return g.sink->beacons() >= 2; }));

    // An older beacon's echo, or the pending one from another component:
    // still waiting.
    g.graph.SetStr("pelx_pts_transform_beacon_7", "pelx_rtmp_output");
    g.graph.SetStr("pelx_pts_transform_beacon_0", "tracksync");
    Sleep(50);
    EXPECT_EQ(g.sink->enables(), std::vector<long long>{0});
    EXPECT_TRUE(g.sink->seen().empty());
    g.graph.SetStr("pelx_pts_transform_beacon_0", "pelx_rtmp_output");
    ASSERT_TRUE(pelx_eventually([&] { return g.sink->seen().size() == 1; }));
    EXPECT_EQ(g.sink->enables(), (std::vector<long long>{0, 1}));

    // A restart whose beacon never comes back: the halting message still
    // gets through.
    g.graph.SetStr("dr_mode", "pelx");
    g.put(rtmptest::video_message(1, 48000));
    int const before = g.sink->beacons();
    ASSERT_TRUE(pelx_eventually([&] { return g.sink->beacons() > before; }));
    int64_t const t0 = MonotonicTime();
    g.graph.Shutdown();
    EXPECT_TRUE(g.graph.Wait(3000));
    EXPECT_LT(MonotonicTime() - t0, 1000000);
}

TEST(PelxPtsTransformGraph, GraphErrorsEndTheWaitAndNoLaterMessageWaits) {
    ASSERT_TRUE(tstest::media().ok);
    quarlo_test::LogCapture capture(3);
    PelxGraph g;
    g.transform->set_beacon_timing(200, 1000);
    g.sink->hold(true);
    g.graph.SetStr("dr_mode", "pelx");
    for (size_t i = 0; i < 30; ++i) g.put(rtmptest::video_message(i, 48000));
    ASSERT_TRUE(pelx_eventually([&] { return g.sink->beacons() >= 1; }));
    // A component behind it failed: its beacon will never come back.
    g.graph.add_error(new Error("downstream component failed"));
    int64_t const t0 = MonotonicTime();
    g.graph.Shutdown();
    EXPECT_TRUE(g.graph.Wait(3000));
    EXPECT_LT(MonotonicTime() - t0, 1000000);
    EXPECT_TRUE(g.sink->seen().empty());
}

TEST(PelxPtsTransformGraph, FailingOutputAndSettingChangesNeitherDeadlockNorOutliveShutdown) {
    ASSERT_TRUE(tstest::media().ok);
    quarlo_test::LogCapture capture(3);  // keeps the failure lines off the console
    for (int round = 0; round < 3; ++round) {
        quarlo::GenericGraph graph("pelx_fail");
        auto* transform = new quarlo::PelxPtsTransform();
        transform->set_beacon_timing(5, 50);
        auto* out = new RTMPServerComponent("pelx_rtmp_output", false);
        out->set_network_limits(500, 1, 1);
        graph.AddComponent(transform, 8);
        graph.AddComponent(out);
        graph.SetStr("pelx_rtmp_output_url", "rtmp://127.0.0.1:1/dralox/key");  // refused at once
        graph.tracks_.note(0, MediaIndexProvider::E_VIDEO_TRACK);
        graph.tracks_.note(1, MediaIndexProvider::E_AUDIO_TRACK);
        graph.SetInt("cms_primary_track", 0);
        graph.Run();
        graph.SetStr("dr_mode", "pelx");
        quarlo_test::LogCapture::clear();

        std::atomic<bool> stop{false};
        std::thread settings([&] {
            // The control interface re-enabling the output and now and then
            // restarting the branch, while the output fails and reports.
            for (int n = 0; !stop; ++n) {
                graph.SetInt("pelx_rtmp_output_enable", 1);
                if (n % 20 == 0) graph.SetStr("dr_mode", "pelx");
                Sleep(1);
            }
        });
        rtmptest::AudioFormat const pcm{};
        for (size_t i = 0; i < 100; ++i) {
            graph.head()->inQ->Put(rtmptest::video_message(i * 25, 48000), 0);
            graph.head()->inQ->Put(rtmptest::audio_message(i * 47, pcm), 0);
        }
        bool const failed = pelx_eventually(
            [] { return quarlo_test::LogCapture::logged("muxer rtmp://127.0.0.1:1/dralox/*** failed"); });
        stop = true;
        settings.join();
        EXPECT_TRUE(failed) << "round " << round;
        int64_t const t0 = MonotonicTime();
        graph.Shutdown();
        ASSERT_TRUE(graph.Wait(5000)) << "round " << round;
        EXPECT_LT(MonotonicTime() - t0, 5000000);
    }
}

TEST(PelxPtsTransformGraph, RecordingStartsWithAKeyFrameAtTimeZero) {
    ASSERT_TRUE(tstest::media().ok);
    auto& ingest = rtmptest::Ingest::shared();
    ASSERT_TRUE(ingest.ready()) << ingest.output();
    std::string const stream = rtmptest::stream_name("pelx");
    unlink(ingest.recording(stream).c_str());
    {
        quarlo::GenericGraph graph("pelx_publish");
        auto* transform = new quarlo::PelxPtsTransform();
        auto* out = new RTMPServerComponent("pelx_rtmp_output", false);
        graph.AddComponent(transform, 8);
        graph.AddComponent(out);
        graph.tracks_.note(0, MediaIndexProvider::E_VIDEO_TRACK);
        graph.tracks_.note(1, MediaIndexProvider::E_AUDIO_TRACK);
        graph.SetInt("cms_primary_track", 0);
        graph.SetStr("pelx_rtmp_output_url", ingest.url(stream).c_str());
        graph.Run();
        graph.SetStr("dr_mode", "pelx");
        // Audio from 0 s, pictures from 0.4 s; the first key frame is at 1 s.
        rtmptest::AudioFormat const pcm{};
        size_t a = 0;
        auto feed = [&](size_t from, size_t to) {
            a = std::max(a, size_t(from * 1920 / 1024));
            for (size_t v = from; v < to; ++v) {
                while (int64_t(a) * 1024 < int64_t(v) * 1920)
                    graph.head()->inQ->Put(rtmptest::audio_message(a++, pcm), 0);
                graph.head()->inQ->Put(rtmptest::video_message(v, 48000), 0);
            }
        };
        feed(10, 75);
        ASSERT_TRUE(pelx_eventually([&] { return graph.head()->inQ->Count() == 0; }));
        // A restart: a new connection (the recording starts again) whose
        // origin is the next key frame, at 4 s.
        graph.SetStr("dr_mode", "pelx");
        feed(80, 125);
        graph.Shutdown();
        ASSERT_TRUE(graph.Wait(10000));
    }
    Sleep(100);  // nginx closes the recording once the publisher has gone
    std::string const packets = tstest::run("ffprobe -v error -show_entries packet=codec_type,pts_time,flags -of csv=p=0 '" +
                                            ingest.recording(stream) + "'");
    size_t const firstVideo = packets.find("video,");
    ASSERT_NE(firstVideo, std::string::npos) << packets;
    EXPECT_EQ(packets.substr(firstVideo, 16), "video,0.000000,K") << packets.substr(0, 400);
    EXPECT_EQ(rtmptest::probe_video_flags(packets).size(), 25u) << packets;  // frames 100 to 124
    unlink(ingest.recording(stream).c_str());
}
