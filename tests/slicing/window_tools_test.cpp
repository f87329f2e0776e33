// The small window tools: the time-window filter, the trimmer, the
// truncator, slice recreation and the placeholder audio track.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph/mockcomponent.h"
#include "media/ffhack.h"
#include "slicing/fake_audio_track.h"
#include "slicing/recreateslice.h"
#include "slicing/trimmer.h"
#include "slicing/windowfilter.h"
#include "support/test_support.h"
#include "sswriter_test_support.h"

using namespace sstest;

namespace {

// Every message a component passes on, taken from its output queue.
struct Output {
    Queue own{-1};
    // Where drain() reads: its own queue for a component wired by hand, or the queue of a
    // component in a graph when a test repoints it.
    Queue* queue = &own;
    std::vector<GraphMessage*> messages;
    // Drains first, so messages that no check looked at are released too. The graph or component
    // must still be alive here, which holds because each test declares its Output after them.
    ~Output() {
        drain();
        for (GraphMessage* m : messages) m->Decref();
    }
    // Cumulative: new messages are appended to those taken earlier, so a size or list checked
    // after a second call covers everything since the start. The references are held until the
    // destructor.
    std::vector<GraphMessage*> const& drain() {
        while (auto* m = static_cast<GraphMessage*>(queue->Get(-1))) messages.push_back(m);
        return messages;
    }
    // Messages without a frame are skipped here but still count in messages.
    std::vector<int64_t> pts() {
        std::vector<int64_t> r;
        for (GraphMessage* m : drain()) {
            if (m->frame) r.push_back(m->frame->pts);
        }
        return r;
    }
};

class WindowToolsTest : public quarlo_test::LogCaptureTest {
protected:
    WindowToolsTest() : LogCaptureTest(1) {}
    // Runs after the test body's locals are gone, so a message that a component dropped or held
    // without releasing shows up here as a live frame.
    void TearDown() override {
        EXPECT_EQ(0u, slicetest::live_frames());
        LogCaptureTest::TearDown();
    }
    Tracks t;
};

TEST_F(WindowToolsTest, WindowFilterDropsSubtitlesOutsideTheirWindow) {
    // Message times count from the window's start, not on the marker's clock: pts 0 passes
    // although the window starts at 393216. The window is half-open, so 0 and 196607 are inside
    // while -1 and 196608 are outside.
    int64_t const length = 196608;
    auto w = marker(393216, 393216 + length, 2);
    struct Case {
        char const* name;
        int track;
        int64_t pts;
        bool withMarker;
        bool passes;
    };
    // With the arguments used below only the kText rows are filtered; CEA-608, video and audio
    // pass even outside the window. A text cue without a marker has no window to be inside of and
    // is dropped.
    Case const cases[] = {
        {"cue before the window", kText, -1, true, false},
        {"cue at the start", kText, 0, true, true},
        {"cue at the last tick", kText, length - 1, true, true},
        {"cue at the window length", kText, length, true, false},
        {"cue without marker", kText, 0, false, false},
        {"CEA-608 before the window", kCc, -1, true, true},
        {"video before the window", kVideo, -1, true, true},
        {"audio after the window", kAudio, length + 5, true, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        WindowFilter filter(9, 2, "WindowFilter");
        Output out;
        filter.outQ = out.queue;
        // The test keeps no pointer to the message, so for a dropped one the filter itself has to
        // release it; TearDown would find the frame otherwise.
        filter.Consume(msg(t, c.track, c.pts, 100, c.withMarker ? w : nullptr));
        EXPECT_EQ(c.passes ? 1u : 0u, out.drain().size());
    }
    // (-1, -1) filters every kind: audio outside its window goes too.
    WindowFilter any(-1, -1, "WindowFilter");
    Output out;
    any.outQ = out.queue;
    // The audio frame sits on the first tick past the window and the video frame inside it, so
    // only pts 10 may remain.
    any.Consume(msg(t, kAudio, length, 1024, w));
    any.Consume(msg(t, kVideo, 10, 1600, w));
    EXPECT_EQ(std::vector<int64_t>{10}, out.pts());
}

TEST_F(WindowToolsTest, TrimmerCutsTheStartAndMovesTheRestToZero) {
    quarlo::GenericGraph g("trim test");
    auto* source = new quarlo::mock::MockComponent();
    auto* trimmer = new TrimmerComponent();
    g.AddComponent(source);
    g.AddComponent(trimmer);
    source->SetDouble("duration", 10.0);
    // 2000 ms is 96000 ticks of the 48 kHz clock. The cut looks at where a frame starts: 95999 is
    // dropped although its 1024 ticks reach past the cut, 96000 becomes 0 and 100000 becomes 4000.
    g.SetInt("trimStart", 2000);
    double remaining = 0;
    // Before the first message the trimmer gives no duration; the same query after the messages
    // succeeds with 10.0 - 2.0 = 8.0.
    EXPECT_FALSE(trimmer->QueryDouble("duration", remaining));

    Output out;
    out.queue = trimmer->outQ;  // the graph's
    for (int64_t pts : {0, 95999, 96000, 100000}) trimmer->Consume(msg(t, kAudio, pts, 1024, nullptr));
    GraphMessage* v = msg(t, kVideo, 120000, 1600, nullptr);
    // The picture carries its own pts, which has to move along with the frame's: 120000 - 96000 =
    // 24000. The test keeps a second reference to it, so a shift made in place would be seen
    // below.
    auto picture = std::make_shared<quarlo::AvFrm>();
    picture->pts = 120000;
    v->frame->avfrm = picture;
    trimmer->Consume(v);

    EXPECT_EQ((std::vector<int64_t>{0, 4000, 24000}), out.pts());
    EXPECT_EQ(24000, out.messages.back()->frame->avfrm->pts);
    EXPECT_EQ(120000, picture->pts);  // the sender's picture is untouched
    EXPECT_TRUE(trimmer->QueryDouble("duration", remaining));
    EXPECT_EQ(8.0, remaining);
    long long last = 0;
    // Reported on the trimmed time line, not the source's.
    EXPECT_TRUE(trimmer->QueryInt("last_video_pts", last));
    EXPECT_EQ(24000, last);
}

// Answers "duration" (what the test sets) and counts how often it was asked.
class TrimDurationSource : public QuarloComponent {
public:
    TrimDurationSource() : QuarloComponent("duration source") {}
    bool QueryDouble(char const* key, double& out) override {
        // Other keys are refused before the counter, so asked counts duration queries alone.
        if (std::string(key) != "duration") return false;
        ++asked;
        out = seconds;
        return true;
    }
    int asked = 0;
    double seconds = 10.0;
};

// The trimmer never asks per message; its answer follows the source's,
// which knows what it held only once it has read it all (a file that grew
// while it was read holds more than it declared).
TEST_F(WindowToolsTest, TrimmerAnswersWhatTheSourceHeldAndRefusesANegativeStart) {
    struct Case {
        long long trimStart;
        std::vector<int64_t> passed;
        double remaining;
    };
    // A negative start acts like 0: everything passes unmoved and the full 10.0 s remain. With
    // 1000 ms, 48000 ticks are cut, so 0 and 1000 are dropped and 96000 comes out as 48000.
    Case const cases[] = {{-500, {0, 1000, 96000}, 10.0}, {0, {0, 1000, 96000}, 10.0}, {1000, {48000}, 9.0}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.trimStart);
        quarlo::GenericGraph g("trim test");
        auto* source = new TrimDurationSource();
        auto* trimmer = new TrimmerComponent();
        g.AddComponent(source);
        g.AddComponent(trimmer);
        // Forgets the log of the previous case; otherwise the complaint about -500 would still be
        // found when 0 is checked.
        clear();
        trimmer->SetInt("trimStart", c.trimStart);
        EXPECT_EQ(c.trimStart < 0, logged("ignoring trimStart"));
        Output out;
        out.queue = trimmer->outQ;
        for (int64_t pts : {0, 1000, 96000}) trimmer->Consume(msg(t, kAudio, pts, 1024, nullptr));
        EXPECT_EQ(c.passed, out.pts());
        // Has to come before the duration query below, which does reach the source and would raise
        // the count.
        EXPECT_EQ(0, source->asked);
        double remaining = 0;
        EXPECT_TRUE(trimmer->QueryDouble("duration", remaining));
        EXPECT_EQ(c.remaining, remaining);
        // The source now holds more than it first said. The answer must not be cached: with 1000
        // ms trimmed it goes from 9.0 to 13.8.
        source->seconds = 14.8;
        EXPECT_TRUE(trimmer->QueryDouble("duration", remaining));
        EXPECT_DOUBLE_EQ(c.remaining + 4.8, remaining);
        EXPECT_EQ(g.QueryDouble("duration"), remaining);  // the graph's answer is the trimmer's
    }
}

TEST_F(WindowToolsTest, TruncatorKeepsOneStretchAndStampsIt) {
    struct Case {
        char const* name;
        long long start;
        long long end;
        std::vector<int64_t> passed;
        int64_t winStart;
        int64_t winStop;
        long long lastVideo;
    };
    // Video every 1600 from 1000, audio at 7000; the limits count from 1000.
    Case const cases[] = {
        {"no limits", 0, 0, {1000, 2600, 4200, 5800, 7000, 7400}, INT64_MAX, INT64_MIN, 0},
        {"end limit", 0, 4800, {1000, 2600, 4200, 5800, 7000}, INT64_MAX, 5800, 4200},
        {"start limit", 2000, 0, {4200, 5800, 7000, 7400}, 3000, INT64_MIN, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        quarlo::GenericGraph g("truncate test");
        g.tracks_.note(kVideo, MediaIndexProvider::E_VIDEO_TRACK);
        g.tracks_.note(kAudio, MediaIndexProvider::E_AUDIO_TRACK);
        // Not added to the graph, only pointed at it, so its output goes to the Output's own
        // queue.
        TruncatorComponent truncator;
        truncator.graph = &g;
        Output out;
        truncator.outQ = out.queue;
        truncator.SetInt("pts_limit_start", c.start);
        truncator.SetInt("pts_limit_end", c.end);
        // Enters at the step behind synchronisation, so the messages are handled in exactly the
        // order written here.
        for (int64_t pts : {1000, 2600, 4200, 5800}) truncator.SyncedGraphMessageReady(msg(t, kVideo, pts, 1600, nullptr));
        truncator.SyncedGraphMessageReady(msg(t, kAudio, 7000, 1024, nullptr));
        truncator.SyncedGraphMessageReady(msg(t, kVideo, 7400, 1600, nullptr));
        // With the end limit, the video frame at 1000 + 4800 = 5800 closes the window but still
        // goes out, as does the audio at 7000; the next video frame, 7400, does not. With the
        // start limit, 2600 lies before 1000 + 2000 = 3000 and is dropped.
        EXPECT_EQ(c.passed, out.pts());
        // The messages share one marker object, so an end that is set late also reaches those
        // already passed on.
        for (GraphMessage* m : out.messages) EXPECT_EQ(truncator.window(), m->tm);
        // A limit that is not set leaves its side of the window at the extreme value. A set start
        // is the limit itself, 3000, not the first frame passed, 4200.
        EXPECT_EQ(c.winStart, truncator.window()->start);
        EXPECT_EQ(c.winStop, truncator.window()->end);
        // Starts at -1 so that an expected 0 proves the query wrote it. The rows without an end
        // limit answer 0, and with one the answer is 4200, the last video frame before the limit.
        long long last = -1;
        EXPECT_TRUE(truncator.QueryInt("last_video_pts", last));
        EXPECT_EQ(c.lastVideo, last);
        double unused = 0;
        EXPECT_FALSE(truncator.QueryDouble("duration", unused));
    }
}

TEST_F(WindowToolsTest, RecreateSliceMakesOneWindowOverTheHeldMedia) {
    struct Case {
        char const* name;
        bool audio;
        int64_t winStart;
        int64_t winStop;
    };
    // With audio the window ends where the sixth audio frame ends, 48000 + 6144 = 54144. With
    // video alone it ends at the start of the fourth frame, 52800, not at that frame's end.
    Case const cases[] = {
        {"audio and video", true, 48000, 48000 + 6 * 1024},
        {"video only", false, 48000, 48000 + 3 * 1600},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        quarlo::GenericGraph g("recreate test");
        g.tracks_.note(kVideo, MediaIndexProvider::E_VIDEO_TRACK);
        if (c.audio) g.tracks_.note(kAudio, MediaIndexProvider::E_AUDIO_TRACK);
        g.tracks_.note(kText, MediaIndexProvider::E_SUBTITLE_TRACK);
        RecreateSlice r(7, "RecreateSlice");
        r.graph = &g;
        Output out;
        r.outQ = out.queue;
        std::vector<GraphMessage*> in;
        for (int i = 0; i < 6 && c.audio; ++i) in.push_back(msg(t, kAudio, 48000 + i * 1024, 1024, nullptr));
        for (int i = 0; i < 4; ++i) in.push_back(msg(t, kVideo, 48000 + i * 1600, 1600, nullptr));
        // Only overlap counts: 40000 + 8000 just touches the start and is dropped, while 47000 +
        // 8000 = 55000 is kept although it runs past the end of either window.
        in.push_back(msg(t, kText, 40000, 8000, nullptr, "ends at the start"));
        in.push_back(msg(t, kText, 47000, 8000, nullptr, "reaches in"));
        in.push_back(msg(t, kText, 70000, 8000, nullptr, "after the last frame"));
        for (GraphMessage* m : in) {
            if (!c.audio) m->ai = graphtest::audio_info(kAudio);  // a clock, on no track of the graph
            r.Consume(m);
        }
        // Nothing leaves before the end.
        EXPECT_TRUE(out.drain().empty());
        // The end of input: only now is the window known, and the held messages go out stamped
        // with it.
        r.Cleanup();

        auto tm = r.window();
        ASSERT_TRUE(tm);
        EXPECT_EQ(c.winStart, tm->start);
        EXPECT_EQ(c.winStop, tm->end);
        EXPECT_EQ(7, tm->sliceNumber);
        std::vector<std::string> captions;
        for (GraphMessage* m : out.drain()) {
            EXPECT_EQ(tm, m->tm);
            // The caption bytes are taken with their size, as nothing here promises a closing
            // zero.
            if (m->IsCaption()) captions.emplace_back(reinterpret_cast<char const*>(m->frame->data.bytes()), m->frame->data.size());
        }
        EXPECT_EQ(std::vector<std::string>{"reaches in"}, captions);
        // The placeholder track adds no messages of its own: 11 with audio, 5 without.
        EXPECT_EQ(c.audio ? 6u + 4 + 1 : 4u + 1, out.messages.size());
        // Without audio a placeholder track took the lowest free audio index.
        EXPECT_EQ(1ull << kAudio, g.tracks_.getAudioTrackMask());
    }
}

TEST_F(WindowToolsTest, RecreateSliceMovesDolbySubTracksOntoThePrimaryClock) {
    quarlo::GenericGraph g("recreate test");
    g.tracks_.note(kAudio, MediaIndexProvider::E_AUDIO_TRACK);
    RecreateSlice r(1, "RecreateSlice");
    r.graph = &g;
    Output out;
    r.outQ = out.queue;
    // This primary frame is held, so the single message found in the queue below is the
    // sub-track's.
    r.Consume(msg(t, kAudio, 48000, 1024, nullptr));
    GraphMessage* sub = msg(t, kAudio, 96000, 3072, nullptr);
    // The sub-track has index 64 above its primary and runs at 96 kHz. On the primary's 48 kHz
    // clock its pts 96000 becomes 48000 and its duration 3072 becomes 1536.
    sub->ai = graphtest::audio_info(64 + kAudio, 96000);
    sub->frame->mediaIndex = 64 + kAudio;
    // Not a synchronised track: passed through Put at once.
    r.Consume(sub);
    ASSERT_EQ(1u, out.drain().size());
    GraphMessage const* m = out.messages[0];
    EXPECT_EQ(48000, m->frame->pts);
    EXPECT_EQ(1536u, m->frame->dur);
    EXPECT_EQ(kAudio, m->ai->mediaIndex);
    // No window exists before Cleanup, so passing the message on logs this failed check, yet the
    // message still goes out.
    EXPECT_TRUE(logged("QZ_ASSERT(tm_) failed"));
    r.Cleanup();
}

TEST(FakeAudioTrack, ReservesTheLowestFreeAudioIndex) {
    MediaIndexProvider p(&log);
    p.note(0, MediaIndexProvider::E_VIDEO_TRACK);
    auto ai = quarlo::make_fake_audio_track(p);
    EXPECT_EQ(1, ai->mediaIndex);
    EXPECT_EQ(-1, ai->codecID);
    EXPECT_EQ(2, ai->channels);
    EXPECT_EQ(48000u, ai->sampleRate);
    EXPECT_EQ(1, ai->sampleFormat);
    EXPECT_EQ(0u, ai->bitrate);
    EXPECT_TRUE(ai->extradata.empty());
    // Bit 1 is set: the index is reserved in the provider itself, so a later caller cannot be
    // given the same one.
    EXPECT_EQ(2ull, p.getAudioTrackMask());

    quarlo_test::LogCapture quiet(4);
    // 0 and 1 are taken already, so this fills all 64 indexes and the next request has to throw.
    for (int i = 2; i < 64; ++i) p.note(i, MediaIndexProvider::E_AUDIO_TRACK);
    EXPECT_EQ("MediaIndexProvider exhausted", quarlo_test::error_text([&] { quarlo::make_fake_audio_track(p); }));
}

}  // namespace
