#include "graph/tracksync.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "graph_test_support.h"
#include "tracksync_test_support.h"

using graphtest::g_live_frames;
using synctest::make_message;
using synctest::time_of;
using synctest::track_of;

namespace {

using Labels = std::vector<std::string>;

// Records what it releases and what it passes on unsynchronised.
class Recorder : public TrackSync {
public:
    Recorder() : TrackSync("sync") {}
    void SyncedGraphMessageReady(GraphMessage* m) override {
        out.push_back(m->meta["label"].asString());
        m->Decref();
    }
    void Put(GraphMessage* m) override {
        out.push_back("pass " + m->meta["label"].asString());
        m->Decref();
    }
    void SyncCleanup() override { out.push_back("sync cleanup"); }
    // What arrived since the last call.
    Labels take() {
        Labels r;
        r.swap(out);
        return r;
    }

    using TrackSync::calculate_timespan_in_hold;
    using TrackSync::FindOldestPts;

private:
    Labels out;
};

struct Settings {
    char const* tracks;  // e.g. "v0 a1 s2": kind and media index of each track
    char const* track_changes = "";
    std::vector<long long> dolby = {};  // "enableDolby" values
    long long pts_adjust = 0;
    char const* track_ends = nullptr;  // "trackEnds" JSON
    double wait_for_subtitles = 0.0;
};

void note_tracks(MediaIndexProvider& p, char const* kinds) {
    std::istringstream in(kinds);
    std::string t;
    while (in >> t) {
        static std::map<char, MediaIndexProvider::TrackType> const kinds = {
            {'v', MediaIndexProvider::E_VIDEO_TRACK},    {'V', MediaIndexProvider::E_VIDEO_TRACK},
            {'a', MediaIndexProvider::E_AUDIO_TRACK},    {'c', MediaIndexProvider::E_CAPTION_TRACK},
            {'s', MediaIndexProvider::E_SUBTITLE_TRACK}, {'t', MediaIndexProvider::E_TIMED_METADATA_TRACK},
        };
        p.note(std::stoi(t.substr(1)), kinds.at(t[0]));
    }
}

Json::Value parse_json(char const* text) {
    Json::Value v;
    std::istringstream in(text);
    in >> v;
    return v;
}

class TrackSyncTest : public ::testing::Test {
protected:
    void SetUp() override { g_live_frames = 0; }
    // Every message fed has been released by the end of each test, whether
    // through Cleanup or the destructor.
    void TearDown() override {
        graph_.reset();
        EXPECT_EQ(0, g_live_frames.load());
    }

    Recorder* build(Settings const& s) {
        graph_ = std::make_unique<quarlo::GenericGraph>("sync test");
        note_tracks(graph_->tracks_, s.tracks);
        note_tracks(graph_->trackChanges_, s.track_changes);
        auto* r = new Recorder();
        graph_->AddComponent(r);
        // The graph's settings reach the component in this order.
        graph_->SetInt("pts_adjust", s.pts_adjust);
        for (long long d : s.dolby) graph_->SetInt("enableDolby", d);
        if (s.track_ends != nullptr) graph_->SetJSON("trackEnds", parse_json(s.track_ends));
        r->SetWaitForSubtitles(s.wait_for_subtitles);
        r->Init();
        return r;
    }

    std::unique_ptr<quarlo::GenericGraph> graph_;
};

}  // namespace

// Hand-ordered arrivals: after each message, exactly the listed messages
// are released; Cleanup releases the rest in time order.
TEST_F(TrackSyncTest, ReleasesInTimeOrderOnceEveryExpectedTrackIsPresent) {
    struct Step {
        char const* in;
        Labels released;
    };
    struct Case {
        char const* name;
        Settings settings;
        std::vector<Step> steps;
        Labels at_cleanup;
    };
    Case const cases[] = {
        {"audio waits for the first video",
         {"v0 a1"},
         {{"a1@0", {}},
          {"a1@1024", {}},
          {"a1@2048", {}},
          {"v0@1500", {"a1@0", "a1@1024", "v0@1500"}},
          {"v0@3000", {"a1@2048"}}},
         {"v0@3000"}},
        {"equal times: highest key first, timed metadata after the others",
         {"v0 a1 a2 t3"},
         {{"t3@0", {}},
          {"v0@0", {}},
          {"v0@1001", {}},
          {"a1@0", {}},
          {"a1@1024", {}},
          {"a2@0", {"a2@0"}},
          {"a2@1024", {"a1@0", "v0@0", "t3@0", "v0@1001"}}},
         {"a2@1024", "a1@1024"}},
        {"timed metadata with a lower key gives way too",
         {"t0 v1 a2"},
         {{"t0@0", {}}, {"v1@0", {}}, {"a2@0", {"a2@0"}}, {"a2@100", {"v1@0"}}, {"v1@100", {"t0@0", "a2@100"}}},
         {"v1@100"}},
        {"messages of no synchronised track pass straight through",
         {"v0 a1 c3"},
         {{"a1@5", {}},
          {"x9@0", {"pass x9@0"}},
          {"x70@0", {"pass x70@0"}},
          {"-", {"pass -"}},
          {"c3@1", {}},
          {"v0@7", {"c3@1", "a1@5"}}},
         {"v0@7"}},
        {"encoded video counts by its decoding time",
         {"V0 a1"},
         {{"V0@0", {}}, {"a1@500", {"V0@0"}}, {"V0@1000", {"a1@500"}}, {"a1@1500", {"V0@1000"}}},
         {"a1@1500"}},
        {"media indices above 31",
         {"v33 a63"},
         {{"a63@0", {}}, {"v33@5", {"a63@0"}}, {"a63@10", {"v33@5"}}},
         {"a63@10"}},
        {"tracks that are changed in the job are not waited for",
         {"v0 a1 a2", "a2"},
         {{"a1@0", {}}, {"v0@5", {"a1@0"}}},
         {"v0@5"}},
        {"missing subtitles hold nothing back by default",
         {"v0 a1 s2"},
         {{"v0@0", {}}, {"a1@0", {"a1@0"}}, {"a1@1000", {"v0@0"}}, {"v0@1000", {"a1@1000"}}},
         {"v0@1000"}},
        {"missing subtitles are waited for up to 2 s of held media",
         {"v0 a1 s2", "", {}, 0, nullptr, 2.0},
         {{"a1@0", {}},
          {"v0@0", {}},
          {"a1@48000", {}},
          {"v0@48000", {}},
          {"a1@96000", {"a1@0"}},
          {"v0@96000", {"v0@0"}},
          {"s2@30000", {"s2@30000"}},
          {"s2@60000", {"a1@48000", "v0@48000", "s2@60000"}}},
         {"a1@96000", "v0@96000"}},
        {"a Dolby track waits for its main and alternate streams",
         {"v0 a1", "", {0}},
         {{"v0@0", {}},
          {"a1@0", {}},
          {"d1.1@0", {}},
          {"d1.2@0", {"d1.2@0"}},
          {"d1.2@1024", {"d1.1@0"}},
          {"d1.1@1024", {"a1@0"}},
          {"a1@1024", {"v0@0"}}},
         {"d1.2@1024", "d1.1@1024", "a1@1024"}},
        {"a single Dolby stream has no alternate to wait for",
         {"v0 a1", "", {0}},
         {{"v0@0", {}}, {"a1@0", {}}, {"d1.0@0", {"d1.0@0"}}},
         {"a1@0", "v0@0"}},
        {"ended audio and Dolby streams count as present",
         {"v0 a1", "", {64}, 0, "[48000, [1, 1024]]"},
         {{"v0@0", {}},
          {"a1@0", {}},
          {"d1.0@0", {"d1.0@0"}},
          {"d1.0@1024", {"a1@0"}},
          {"a1@1024", {"v0@0"}},
          {"v0@2000", {"d1.0@1024", "a1@1024", "v0@2000"}},
          {"v0@3000", {"v0@3000"}}},
         {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder* r = build(c.settings);
        for (auto const& step : c.steps) {
            r->Consume(make_message(step.in));
            EXPECT_EQ(step.released, r->take()) << "after " << step.in;
        }
        r->Cleanup();
        Labels rest = c.at_cleanup;
        rest.push_back("sync cleanup");
        EXPECT_EQ(rest, r->take());
        r->Cleanup();  // nothing left
        EXPECT_EQ(Labels{"sync cleanup"}, r->take());
    }
}

// The same tracks in many arrival orders (each track in its own order) give
// the same release order, and nothing is released while an older message
// could still arrive on a track that is waited for.
TEST_F(TrackSyncTest, ScrambledArrivalOrdersGiveOneReleaseOrder) {
    struct Case {
        char const* name;
        Settings settings;
        std::vector<Labels> tracks;  // each in its own arrival order
        Labels order;                // the release order
        size_t before_cleanup;       // released before Cleanup
    };
    Case const cases[] = {
        {"video and two audio tracks",
         {"v0 a1 a2"},
         {{"v0@0", "v0@1001", "v0@2002", "v0@3003", "v0@4004"},
          {"a1@0", "a1@1024", "a1@2048", "a1@3072", "a1@4096"},
          {"a2@0", "a2@1024", "a2@2048", "a2@3072", "a2@4096"}},
         {"a2@0", "a1@0", "v0@0", "v0@1001", "a2@1024", "a1@1024", "v0@2002", "a2@2048", "a1@2048", "v0@3003",
          "a2@3072", "a1@3072", "v0@4004", "a2@4096", "a1@4096"},
         13},
        {"Dolby main and alternate streams beside the PCM track",
         {"v0 a1", "", {0}},
         {{"v0@0", "v0@1500", "v0@3000"},
          {"a1@0", "a1@1536", "a1@3072"},
          {"d1.1@0", "d1.1@1536", "d1.1@3072"},
          {"d1.2@0", "d1.2@1536", "d1.2@3072"}},
         {"d1.2@0", "d1.1@0", "a1@0", "v0@0", "v0@1500", "d1.2@1536", "d1.1@1536", "a1@1536", "v0@3000", "d1.2@3072",
          "d1.1@3072", "a1@3072"},
         9},
        {"audio that ended early holds nothing back",
         {"v0 a1", "", {}, 0, "[48000, [1, 2048]]"},
         {{"v0@0", "v0@1001", "v0@2002", "v0@3003", "v0@4004", "v0@5005"}, {"a1@0", "a1@1024", "a1@2048"}},
         {"a1@0", "v0@0", "v0@1001", "a1@1024", "v0@2002", "a1@2048", "v0@3003", "v0@4004", "v0@5005"},
         9},
        {"encoded video in decoding order",
         {"V0 a1"},
         {{"V0@0", "V0@1001", "V0@2002", "V0@3003"}, {"a1@0", "a1@1024", "a1@2048", "a1@3072"}},
         {"a1@0", "V0@0", "V0@1001", "a1@1024", "V0@2002", "a1@2048", "V0@3003", "a1@3072"},
         7},
    };
    for (auto const& c : cases) {
        for (unsigned seed = 0; seed < 25; ++seed) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            Recorder* r = build(c.settings);
            std::mt19937 rng(seed);
            std::vector<size_t> next(c.tracks.size(), 0);
            std::map<std::string, long long> last_fed;  // track -> time of its newest message
            Labels released;
            size_t left = 0;
            for (auto const& t : c.tracks) left += t.size();
            while (left > 0) {
                size_t k = rng() % c.tracks.size();
                if (next[k] == c.tracks[k].size()) continue;
                std::string const& label = c.tracks[k][next[k]++];
                --left;
                last_fed[track_of(label)] = time_of(label);
                r->Consume(make_message(label));
                for (auto const& out : r->take()) {
                    for (size_t j = 0; j < c.tracks.size(); ++j) {
                        if (next[j] == c.tracks[j].size()) continue;  // nothing more to come there
                        auto fed = last_fed.find(track_of(c.tracks[j][0]));
                        long long newest = fed == last_fed.end() ? LLONG_MIN : fed->second;
                        EXPECT_LE(time_of(out), newest) << out << " released before " << c.tracks[j][next[j]];
                    }
                    released.push_back(out);
                }
            }
            EXPECT_EQ(c.before_cleanup, released.size());
            r->Cleanup();
            for (auto const& out : r->take()) {
                if (out != "sync cleanup") released.push_back(out);
            }
            EXPECT_EQ(c.order, released);
        }
    }
}

TEST_F(TrackSyncTest, TrackEndsMarkAudioTracksEnded) {
    struct Case {
        char const* name;
        char const* track_ends;  // nullptr: no setting
        long long pts_adjust;
        std::vector<char const*> audio;  // audio messages fed before the video
        size_t released;                 // once two video messages follow
    };
    // The audio is released once video arrives; an ended track then holds
    // nothing back (both video messages follow), a live one waits for its
    // next message.
    Case const cases[] = {
        {"before the end", "[48000, [1, 96000]]", 0, {"a1@95999"}, 1},
        {"at the end", "[48000, [1, 96000]]", 0, {"a1@96000"}, 3},
        {"no setting, no end", nullptr, 0, {"a1@960000"}, 1},
        // 96000 * 44100 / 48000 - 20 = 88180 at the first 44.1 kHz message.
        {"converted to 44.1 kHz, before", "[48000, [1, 96000]]", 0, {"a1@88179/44100"}, 1},
        {"converted to 44.1 kHz, at", "[48000, [1, 96000]]", 0, {"a1@88180/44100"}, 3},
        // Converted once only: converting again would end the track at 80995.
        {"converted once", "[48000, [1, 96000]]", 0, {"a1@0/44100", "a1@81000/44100"}, 2},
        {"pts_adjust is subtracted", "[48000, [1, 96000]]", 1000, {"a1@95000"}, 3},
        {"pts_adjust is subtracted, before", "[48000, [1, 96000]]", 1000, {"a1@94999"}, 1},
        // A track the setting does not name ends at 0.
        {"track without an entry", "[48000, [2, 96000]]", 0, {"a1@0"}, 3},
        // The Dolby stream ends by itself; the PCM track still waits.
        {"a Dolby stream does not end the PCM track", "[48000, [1, 96000]]", 0, {"a1@95000", "d1.0@96000"}, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s{"v0 a1"};
        s.track_ends = c.track_ends;
        s.pts_adjust = c.pts_adjust;
        Recorder* r = build(s);
        for (char const* a : c.audio) r->Consume(make_message(a));
        EXPECT_TRUE(r->take().empty());
        long long t = time_of(c.audio.back()) + 10;
        r->Consume(make_message("v0@" + std::to_string(t)));
        r->Consume(make_message("v0@" + std::to_string(t + 10)));
        EXPECT_EQ(c.released, r->take().size());
        r->Cleanup();
        r->take();
    }
}

TEST_F(TrackSyncTest, OldestPtsAndHeldTimespan) {
    Recorder* r = build({"v0 a1 a2 a3"});
    EXPECT_EQ(quarlo::Time::MaxFlicks, r->FindOldestPts(~0ULL));
    EXPECT_EQ(0.0, r->calculate_timespan_in_hold());
    for (char const* m : {"a1@48000", "a1@96000", "a1@192000", "v0@72000/48000", "v0@80000"}) {
        r->Consume(make_message(m));
    }
    // a2 and a3 have not arrived: everything is held.
    EXPECT_TRUE(r->take().empty());
    EXPECT_EQ(quarlo::Time(1, 1), r->FindOldestPts(~0ULL));
    EXPECT_EQ(quarlo::Time(3, 2), r->FindOldestPts(1ULL << 0));
    EXPECT_EQ(quarlo::Time::MaxFlicks, r->FindOldestPts(1ULL << 2));
    EXPECT_DOUBLE_EQ(3.0, r->calculate_timespan_in_hold());

    // A front message without an audio description has no pts.
    GraphMessage* no_clock = make_message("a2@0");
    no_clock->ai.reset();
    r->Consume(no_clock);
    EXPECT_THROW(r->FindOldestPts(1ULL << 2), std::runtime_error);
    // It has no time either, so it goes first, and spans nothing.
    EXPECT_DOUBLE_EQ(3.0, r->calculate_timespan_in_hold());
    r->Cleanup();
    EXPECT_EQ((Labels{"a2@0", "a1@48000", "v0@72000/48000", "v0@80000", "a1@96000", "a1@192000", "sync cleanup"}),
              r->take());
}

// Dropping the component without its Cleanup gives the held messages back
// (TearDown checks that every frame is gone).
TEST_F(TrackSyncTest, DestroyedWithoutCleanupReleasesWhatItHolds) {
    Recorder* r = build({"v0 a1"});
    for (char const* m : {"a1@0", "a1@1024", "d1.2@0"}) r->Consume(make_message(m));
    EXPECT_TRUE(r->take().empty());
    EXPECT_EQ(3, g_live_frames.load());
}

// A beacon tells its sender that everything in front of it has gone
// through (a branch restarts behind it): what is held leaves first.
TEST_F(TrackSyncTest, ABeaconReleasesWhatIsHeldBeforeItPasses) {
    Recorder* r = build({"v0 a1"});
    for (char const* m : {"a1@0", "a1@1024"}) r->Iterate(make_message(m));
    EXPECT_TRUE(r->take().empty());
    GraphMessage* beacon = BeaconMessage("restart");
    beacon->meta["label"] = "beacon";
    r->Iterate(beacon);
    EXPECT_EQ((Labels{"a1@0", "a1@1024", "pass beacon"}), r->take());
    // Synchronising goes on as before.
    for (char const* m : {"v0@0", "a1@0"}) r->Iterate(make_message(m));
    EXPECT_EQ((Labels{"a1@0"}), r->take());
    r->Iterate(ShutdownMessage());
    EXPECT_EQ((Labels{"v0@0", "sync cleanup", "pass "}), r->take());
}
