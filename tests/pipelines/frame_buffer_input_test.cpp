// Live frame input on a built graph that does not run: what reaches the head
// queue, what is dropped and announced, resynchronisation after drops, the
// rollover to a new vusk, and refused frames that must free what they carry.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "codecs/audio_gain.h"
#include "control/web.h"
#include "core/mem.h"
#include "core/monoclock.h"
#include "media/aplofile.h"
#include "media/ffhack.h"
#include "live_graph_test_support.h"
#include "pipelines/frame_buffer_graph.h"
#include "slicing/timedbreakinfo.h"
#include "support/test_support.h"

namespace {

// Records the time settings the graph sends to its components.
class LiveInputGraph : public FrameBufferGraph {
public:
    LiveInputGraph(std::shared_ptr<QuarloAPI> c, quarlo::AudioGain& g) : FrameBufferGraph(std::move(c), g) {}
    void SetTime(char const* key, quarlo::Time const& value) override {
        times.push_back(std::string(key) + "@" + std::to_string(value.get(48000)));
        FrameBufferGraph::SetTime(key, value);
    }
    std::vector<std::string> times;
};

// The queued breaks of the break scheduler.
struct LiveInputBreaks : WebComponent {
    static std::vector<TimedBreakInfo const*> of(WebComponent* w) {
        TimedBreakList& list = w->*(&LiveInputBreaks::breaks);
        std::vector<TimedBreakInfo const*> out;
        for (TimedBreakInfo const* r = list.head; r != nullptr; r = r->next) out.push_back(r);
        return out;
    }
};

constexpr int kLiveW = 16;
constexpr int kLiveH = 16;
constexpr int kLivePicture = kLiveW * kLiveH * 3 / 2;  // yuv420p

// A built live graph with 16x16 yuv420p video (index 0) and 48 kHz stereo
// audio (index 1), plus the given caption tracks.
struct LiveInputFixture {
    explicit LiveInputFixture(int captions = 0) {
        g = std::make_unique<LiveInputGraph>(live_graph_test::client(), gain);
        EXPECT_EQ(g->SetVideoInfo(kLiveW, kLiveH, 0, 1, 1), 0);
        EXPECT_EQ(g->AddAudioTrack(48000, 2, 3), 1);
        for (int i = 0; i < captions; ++i) g->AddCaptionTrack(1);
        g->BuildGraph();
    }
    ~LiveInputFixture() {
        drain();
        release();
    }

    bool video(int64_t pts, Json::Value meta = Json::Value()) {
        std::vector<uint8_t> picture(kLivePicture, 128);
        return g->SendFrame(0, picture.data(), kLivePicture, AP_FRAME_KEY, true, pts, meta);
    }
    bool audio(int64_t pts, uint8_t flags = 0, Json::Value meta = Json::Value()) {
        // Handed over as the capture application does: a block the engine adopts.
        auto* block = static_cast<uint8_t*>(QuarloMalloc(4096));
        std::memset(block, 0, 4096);
        return g->SendFrame(1, block, 4096, flags, false, pts, meta);
    }
    // Takes every queued message; returns them (the caller releases them
    // through release()).
    std::vector<GraphMessage*> drain() {
        std::vector<GraphMessage*> out;
        if (Queue* q = g->head_queue()) {
            while (auto* m = static_cast<GraphMessage*>(q->Get(-1))) out.push_back(m);
        }
        taken.insert(taken.end(), out.begin(), out.end());
        return out;
    }
    void release() {
        for (auto* m : taken) m->Decref();
        taken.clear();
    }

    quarlo::AudioGain gain;
    std::unique_ptr<LiveInputGraph> g;
    std::vector<GraphMessage*> taken;
};

}  // namespace

// The head queue takes 107 frames of an unstarted graph; the 108th is
// dropped at once and announced as the start of a drop. Audio durations
// follow the payload.
TEST(FrameBufferGraphInput, FullHeadQueueDropsWithoutWaiting) {
    quarlo_test::LogCapture log(1);
    LiveInputFixture f;
    for (int i = 0; i < 107; ++i) ASSERT_TRUE(f.audio(i * 1024)) << i;
    EXPECT_FALSE(f.audio(107 * 1024));
    EXPECT_FALSE(f.video(107 * 1024));  // dropped for sync: no announcement
    EXPECT_FALSE(f.audio(108 * 1024));
    EXPECT_EQ(f.g->times, std::vector<std::string>({"dropped_frames_start@109568", "dropped_frames_still@110592"}));
    EXPECT_EQ(f.g->QueryInt("dropped"), 3);
    EXPECT_EQ(f.g->QueryInt("lastCapturePTS"), 108 * 1024);
    EXPECT_EQ(f.g->QueryInt("duration"), 2);
    EXPECT_TRUE(log.logged("Frame dropped!"));
    auto const queued = f.drain();
    ASSERT_EQ(queued.size(), 107u);
    EXPECT_EQ(queued[5]->frame->dur, 1024u);
    EXPECT_EQ(queued[5]->frame->pts, 5 * 1024);
    EXPECT_EQ(queued[5]->frame->dts, 5 * 1024);
    EXPECT_TRUE(queued[5]->IsAudio());
    EXPECT_EQ(queued[5]->GetMeta()["_dropped_usec"].asInt64(), 0);
    f.release();
}

// With the backlog flag every frame is dropped; after it clears, video waits
// for an audio frame (not a Dolby one), which carries the discontinuity, and
// the first video at or after it ends the drop.
TEST(FrameBufferGraphInput, BacklogDropsThenResynchronisesOnAudio) {
    quarlo_test::LogCapture quiet(4);
    LiveInputFixture f;
    ASSERT_TRUE(f.video(0));
    ASSERT_TRUE(f.audio(0));
    f.g->SetInt("backlog", 1);
    EXPECT_FALSE(f.audio(1024));
    EXPECT_FALSE(f.video(1600));
    EXPECT_FALSE(f.audio(2048));
    // The video frame in between is dropped to keep the tracks in step, unannounced.
    EXPECT_EQ(f.g->times, std::vector<std::string>({"dropped_frames_start@1024", "dropped_frames_still@2048"}));
    f.g->SetInt("backlog", 0);
    f.g->times.clear();
    EXPECT_FALSE(f.video(3200));                  // waits for audio
    EXPECT_FALSE(f.audio(3072, AP_FRAME_DOLBY));  // a Dolby frame does not resynchronise
    EXPECT_TRUE(f.audio(4096));
    EXPECT_FALSE(f.video(4000));  // before the resynchronisation point
    EXPECT_TRUE(f.audio(5120));
    EXPECT_TRUE(f.video(4800));
    EXPECT_EQ(f.g->times, std::vector<std::string>({"dropped_frames_until@4800"}));
    EXPECT_TRUE(f.video(6400));
    EXPECT_EQ(f.g->times.size(), 1u);
    EXPECT_EQ(f.g->QueryInt("dropped"), 6);
    EXPECT_EQ(f.g->QueryInt("dropped_since_last"), 6);
    EXPECT_EQ(f.g->QueryInt("dropped_since_last"), 0);
    auto const queued = f.drain();
    ASSERT_EQ(queued.size(), 6u);
    EXPECT_EQ(queued[2]->frame->pts, 4096);
    EXPECT_EQ(queued[2]->discont, 1);
    EXPECT_EQ(queued[3]->discont, 0);
    EXPECT_EQ(queued[4]->frame->pts, 4800);
    ASSERT_TRUE(queued[4]->IsVideo());
    ASSERT_TRUE(queued[4]->frame->avfrm);
    EXPECT_TRUE(queued[4]->frame->data.empty());
    EXPECT_EQ(queued[4]->frame->avfrm->width, kLiveW);
    f.release();
}

// Without a video or caption track the queued audio frame after drops is
// the resynchronisation point itself: the drop ends there, and drops much
// later open a span of their own instead of stretching the first one over
// the time in between.
TEST(FrameBufferGraphInput, AudioOnlySessionEndsEachDrop) {
    quarlo_test::LogCapture quiet(4);
    quarlo::AudioGain gain;
    LiveInputGraph g(live_graph_test::client(), gain);
    ASSERT_EQ(g.AddAudioTrack(48000, 2, 3), 0);
    g.BuildGraph();
    auto audio = [&g](int64_t pts) {
        auto* block = static_cast<uint8_t*>(QuarloMalloc(4096));
        std::memset(block, 0, 4096);
        Json::Value meta;
        return g.SendFrame(0, block, 4096, 0, false, pts, meta);
    };
    std::vector<GraphMessage*> queued;
    auto drain = [&] {
        while (auto* m = static_cast<GraphMessage*>(g.head_queue()->Get(-1))) queued.push_back(m);
    };
    ASSERT_TRUE(audio(0));
    g.SetInt("backlog", 1);
    EXPECT_FALSE(audio(48000));
    g.SetInt("backlog", 0);
    EXPECT_TRUE(audio(49024));
    for (int i = 1; i <= 60; ++i) {
        EXPECT_TRUE(audio(49024 + i * 48000));
        drain();
    }
    g.SetInt("backlog", 1);
    EXPECT_FALSE(audio(3000000));
    g.SetInt("backlog", 0);
    EXPECT_TRUE(audio(3001024));
    EXPECT_EQ(g.times, std::vector<std::string>({"dropped_frames_start@48000", "dropped_frames_until@49024",
                                                  "dropped_frames_start@3000000", "dropped_frames_until@3001024"}));
    drain();
    ASSERT_FALSE(queued.empty());
    EXPECT_EQ(queued.back()->frame->pts, 3001024);
    EXPECT_EQ(queued.back()->discont, 1);
    // Two drops of about 21 ms each, not the minute between them.
    EXPECT_LT(queued.back()->GetMeta()["_dropped_usec"].asInt64(), 1000000);
    for (auto* m : queued) m->Decref();
}

// A 16x16 yuv420p picture of FFmpeg's with its own buffers, or without any
// (the frame a host forgot to fill).
AVFrame* live_input_picture(int width, int height, int format, bool planes = true) {
    AVFrame* picture = av_frame_alloc();
    picture->width = width;
    picture->height = height;
    picture->format = format;
    if (planes && av_frame_get_buffer(picture, 0) != 0) av_frame_free(&picture);
    return picture;
}

// Refused frames: each gets its reason (the text the frame calls hand on)
// and frees what it was handed (the sanitizer's leak check at exit covers
// the adopted blocks); nothing is queued.
TEST(FrameBufferGraphInput, BadInputIsRefusedAndFreed) {
    quarlo_test::LogCapture quiet(4);
    LiveInputFixture f;
    Json::Value meta;
    auto block = [](size_t n) { return static_cast<uint8_t*>(QuarloMalloc(n)); };
    struct RawCase {
        int index;
        int length;
        bool data;
        char const* text;
    } const raw[] = {
        {7, 64, true, "track 7 is not declared"},
        // Indices past what a media index holds name no track either: 256
        // and 257 are not the video and audio tracks 0 and 1 again.
        {256, 4096, true, "track 256 is not declared"},
        {257, 4096, true, "track 257 is not declared"},
        {-255, 4096, true, "track -255 is not declared"},
        {1 << 20, 4096, true, "track 1048576 is not declared"},
        {0, kLivePicture - 1, true, "a picture of 383 bytes for track 0, whose 16x16 yuv420p pictures take 384"},
        {0, kLivePicture, false, "a picture of 0 bytes for track 0"},
        {1, 4097, true, "audio of 4097 bytes for track 1, whose 2-channel 16-bit samples come in multiples of 4"},
        {1, 2, true, "audio of 2 bytes"},
        {1, 0, true, "audio of 0 bytes"},
        {1, 4096, false, "audio of 0 bytes"},
    };
    for (RawCase const& c : raw) {
        SCOPED_TRACE(c.text);
        // A block handed over is the engine's to free, also with no length.
        uint8_t* data = c.data ? block(static_cast<size_t>(std::max(c.length, 1))) : nullptr;
        std::string const what = quarlo_test::error_text([&] {
            f.g->SendFrameWithDolbyMetadata(c.index, data, c.length, 0, QuarloMalloc(16), 16, new APFrame(), false,
                                            0, meta);
        });
        EXPECT_EQ(what.substr(0, std::strlen(c.text)), c.text) << what;
    }
    struct PictureCase {
        int index;
        AVFrame* picture;
        char const* text;
    } const pictures[] = {
        {256, live_input_picture(kLiveW, kLiveH, 0), "track 256 is not declared"},
        {1, live_input_picture(kLiveW, kLiveH, 0), "track 1 is no video track"},
        {0, nullptr, "No picture given for track 0"},
        {0, live_input_picture(0, 0, -1, false), "a 0x0 unknown picture for track 0, declared 16x16 yuv420p"},
        {0, live_input_picture(32, 24, 0), "a 32x24 yuv420p picture for track 0, declared 16x16 yuv420p"},
        {0, live_input_picture(kLiveW, kLiveH, 4), "a 16x16 yuv422p picture for track 0"},
        {0, live_input_picture(kLiveW, kLiveH, 0, false), "a picture without planes for track 0"},
    };
    for (PictureCase const& c : pictures) {
        SCOPED_TRACE(c.text);
        AVFrame* picture = c.picture;
        std::string const what = quarlo_test::error_text(
            [&] { f.g->SendAVFrameWithDolbyMetadata(c.index, picture, 0, QuarloMalloc(16), 16, nullptr, 0, meta); });
        EXPECT_EQ(what.substr(0, std::strlen(c.text)), c.text) << what;
        av_frame_free(&picture);
    }
    EXPECT_EQ(f.drain().size(), 0u);

    // A graph whose chain is not built has no queue to take frames.
    quarlo::AudioGain gain;
    FrameBufferGraph silent(nullptr, gain);
    silent.AddCaptionTrack(1);
    EXPECT_EQ(quarlo_test::error_text([&] { silent.SendFrame(0, block(8), 8, 0, false, 0, meta); }),
              "The live graph is not built: no frame can be queued");
    EXPECT_EQ(silent.GetVideoInfo(nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    silent.EndOfData();  // nothing to end before the chain exists
    EXPECT_EQ(silent.head_queue(), nullptr);

    f.release();
}

// Without an audio track the pictures run on a placeholder clock of 48 kHz,
// as a file without audio does: they are queued with it, and after drops
// the next picture ends the drop (no audio frame will ever come).
TEST(FrameBufferGraphInput, VideoAloneRunsOnAPlaceholderClock) {
    quarlo_test::LogCapture quiet(4);
    quarlo::AudioGain gain;
    LiveInputGraph g(live_graph_test::client(), gain);
    ASSERT_EQ(g.SetVideoInfo(kLiveW, kLiveH, 0, 1, 1), 0);
    g.BuildGraph();
    std::vector<uint8_t> picture(kLivePicture);
    Json::Value meta;
    auto send = [&](int64_t pts) { return g.SendFrame(0, picture.data(), kLivePicture, 0, true, pts, meta); };
    EXPECT_TRUE(g.IsClockFrame(0, 0));
    ASSERT_TRUE(send(0));
    g.SetInt("backlog", 1);
    EXPECT_FALSE(send(1600));
    g.SetInt("backlog", 0);
    EXPECT_TRUE(send(3200));
    EXPECT_TRUE(send(4800));
    EXPECT_EQ(g.times, std::vector<std::string>({"dropped_frames_start@1600", "dropped_frames_until@3200"}));
    EXPECT_EQ(g.QueryInt("sampleRate"), 48000);
    std::vector<GraphMessage*> queued;
    while (auto* m = static_cast<GraphMessage*>(g.head_queue()->Get(-1))) queued.push_back(m);
    ASSERT_EQ(queued.size(), 3u);
    ASSERT_TRUE(queued[0]->ai);
    EXPECT_EQ(queued[0]->ai->sampleRate, 48000u);
    EXPECT_NE(queued[0]->ai->mediaIndex, 0) << "the clock has an index of its own";
    EXPECT_FALSE(queued[0]->IsAudio());
    EXPECT_EQ(queued[1]->discont, 1);
    for (auto* m : queued) m->Decref();
}

// A picture of the declared size and format is taken as an FFmpeg frame;
// the first frame is preceded by one empty frame per caption track.
TEST(FrameBufferGraphInput, CaptionAnnouncementAndDecodedPictures) {
    quarlo_test::LogCapture quiet(4);
    LiveInputFixture f(2);
    AVFrame* picture = live_input_picture(kLiveW, kLiveH, 0);
    Json::Value meta;
    EXPECT_TRUE(f.g->SendAVFrameWithDolbyMetadata(0, picture, AP_FRAME_KEY, nullptr, 0, nullptr, 0, meta));
    av_frame_free(&picture);
    EXPECT_TRUE(f.g->SendFrame(2, nullptr, 0, 0, true, 0, meta));
    auto const queued = f.drain();
    ASSERT_EQ(queued.size(), 4u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(queued[i]->IsCaption());
        EXPECT_EQ(queued[i]->frame->pts, 0);
        EXPECT_EQ(queued[i]->frame->mediaIndex, 2 + i);
        EXPECT_EQ(queued[i]->ai, queued[2]->ai);
    }
    EXPECT_EQ(queued[2]->vi->width, kLiveW);
    ASSERT_TRUE(queued[2]->frame->avfrm);
    EXPECT_EQ(queued[2]->frame->avfrm->width, kLiveW);
    EXPECT_TRUE(queued[3]->IsCaption());
    f.release();
}

// The live length limit starts a new vusk: a rollover break at the frame's
// pts, and the frame is still queued. Timestamps running backwards are
// refused (they used to start a new vusk each: a picture one second back
// every seven made ten seconds of input into 41 vusks of one slice).
TEST(FrameBufferGraphInput, RolloverBreaks) {
    quarlo_test::LogCapture log(1);
    LiveInputFixture f(1);
    Json::Value meta;
    meta["meta"]["_internal_blackout_id"] = "b1";
    int64_t const limit = FrameBufferGraph::MaxLiveVuskSeconds() * 48000;
    EXPECT_TRUE(f.audio(0, 0, meta));
    EXPECT_TRUE(f.audio(limit - 1024));
    EXPECT_TRUE(f.g->breaks() != nullptr && LiveInputBreaks::of(f.g->breaks()).empty());
    EXPECT_TRUE(f.audio(limit));
    EXPECT_TRUE(log.logged("Hit max asset duration.  Forcing new asset"));
    auto breaks = LiveInputBreaks::of(f.g->breaks());
    ASSERT_EQ(breaks.size(), 1u);
    EXPECT_EQ(breaks[0]->pts, limit);
    EXPECT_EQ(breaks[0]->type, BT_ROLLOVER);
    EXPECT_EQ(breaks[0]->duration, -1);
    EXPECT_EQ(breaks[0]->meta["_if_not_blackout"], 1);
    EXPECT_EQ(breaks[0]->meta["_preserve_meta"], 1);
    EXPECT_EQ(breaks[0]->meta["meta"]["_internal_blackout_id"], "b1");

    // A picture behind the last one of its track is refused with a text,
    // and no break is made for it; a caption running backwards is taken.
    EXPECT_TRUE(f.video(limit + 4800));
    for (int64_t back : {limit + 3200, limit + 1600}) {
        EXPECT_EQ(quarlo_test::error_text([&] { f.video(back); }),
                  "timestamp " + std::to_string(back) + " of track 0 is before " + std::to_string(limit + 4800) +
                      ", the last one taken on it");
    }
    EXPECT_TRUE(f.video(limit + 4800)) << "the same time again is no step back";
    EXPECT_TRUE(f.g->SendFrame(2, nullptr, 0, 0, true, limit + 4800, meta));
    EXPECT_TRUE(f.g->SendFrame(2, nullptr, 0, 0, true, limit + 100, meta));
    EXPECT_EQ(LiveInputBreaks::of(f.g->breaks()).size(), 1u);

    // "ended" clears the blackout id and leaves the message's meta: the
    // next rollover carries none.
    Json::Value ended;
    ended["meta"]["_internal_blackout_id"] = "ended";
    EXPECT_TRUE(f.video(limit + 6400, ended));
    f.g->SetInt("vuskStart", 0);
    EXPECT_TRUE(f.audio(limit + 7168));
    breaks = LiveInputBreaks::of(f.g->breaks());
    ASSERT_EQ(breaks.size(), 2u);
    EXPECT_EQ(breaks[1]->pts, limit + 7168);
    EXPECT_FALSE(breaks[1]->meta.isMember("meta"));
    // The caption track's announcement comes first.
    auto const queued = f.drain();
    ASSERT_EQ(queued.size(), 10u);
    EXPECT_EQ(queued[1]->GetMeta()["meta"]["_internal_blackout_id"], "b1");
    ASSERT_EQ(queued[8]->frame->pts, limit + 6400);
    EXPECT_TRUE(queued[8]->GetMeta()["meta"].isObject());
    EXPECT_FALSE(queued[8]->GetMeta()["meta"].isMember("_internal_blackout_id"));
    f.release();
}

TEST(FrameBufferGraphInput, VuskLimitFromTheEnvironment) {
    struct Case {
        char const* text;
        long long seconds;
    };
    for (Case c : {Case{nullptr, 28800}, Case{"29", 28800}, Case{"30", 30}, Case{"57599", 57599},
                   Case{"57600", 28800}, Case{"0", 28800}, Case{"abc", 28800}, Case{"-40", 28800}}) {
        EXPECT_EQ(FrameBufferGraph::ParseMaxLiveVuskSeconds(c.text), c.seconds) << (c.text ? c.text : "unset");
    }
}

namespace {

// Run in a fresh process: the limit is read once per process.
[[noreturn]] void live_input_child_rollover(long long expected) {
    quarlo_test::LogCapture log(1);
    bool ok = FrameBufferGraph::MaxLiveVuskSeconds() == expected;
    ok = ok && log.logged("setting Max Vusk Duration to 30 seconds") == (expected == 30);
    if (expected == 30) {
        LiveInputFixture f;
        ok = ok && f.audio(0) && f.audio(30 * 48000);
        auto const breaks = LiveInputBreaks::of(f.g->breaks());
        ok = ok && breaks.size() == 1 && breaks[0]->pts == 30 * 48000 && breaks[0]->type == BT_ROLLOVER &&
             breaks[0]->duration == -1 && f.drain().size() == 2;
        f.release();
    }
    std::exit(ok ? 0 : 1);
}

}  // namespace

TEST(FrameBufferGraphInputDeathTest, VuskLimitInChildProcesses) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char const* old = std::getenv("DRALOX_VUSK_MAX_SECONDS");
    std::string const saved = old != nullptr ? old : "";
    for (auto const& [text, expected] : {std::pair<char const*, long long>{"29", 28800}, {"57600", 28800}, {"30", 30}}) {
        SCOPED_TRACE(text);
        setenv("DRALOX_VUSK_MAX_SECONDS", text, 1);
        EXPECT_EXIT(live_input_child_rollover(expected), ::testing::ExitedWithCode(0), "");
    }
    if (old != nullptr) {
        setenv("DRALOX_VUSK_MAX_SECONDS", saved.c_str(), 1);
    } else {
        unsetenv("DRALOX_VUSK_MAX_SECONDS");
    }
}

// More than 99 unreported drops give one report with every stage's input
// queue.
TEST(FrameBufferGraphInput, DropReport) {
    quarlo_test::LogCapture log(1);
    LiveInputFixture f;
    f.g->SetInt("backlog", 1);
    for (int i = 0; i < 101; ++i) EXPECT_FALSE(f.audio(i * 1024));
    // A slow machine may report part of them early, after half a second.
    std::string report;
    auto reported = [&log, &report] {
        long long sum = 0;
        for (auto const& line : log.lines()) {
            auto const at = line.find("Dropped ");
            if (at == std::string::npos || line.find(" frames, input queues: ") == std::string::npos) continue;
            sum += std::atoll(line.c_str() + at + 8);
            report = line;
        }
        return sum;
    };
    EXPECT_EQ(reported(), 100);
    EXPECT_NE(report.find(" frames, input queues: 0:DolbyConditioner,0:Analyzer,"), std::string::npos) << report;
    EXPECT_NE(report.find(",0:VideoProc,0:Mux,0:Upload (s1),0:Status,"), std::string::npos) << report;
    // The end of the input reports the drops no later frame call reported.
    f.g->EndOfData();
    EXPECT_EQ(reported(), 101);
    f.g->SetInt("backlog", 0);
}

// Random calls: any track number, length, flags and time, copied or handed
// over. Each ends at once with true, false or a clear error, and whatever
// was handed over is freed (checked by the sanitizer at exit).
TEST(FrameBufferGraphInput, RandomCallsEndCleanly) {
    quarlo_test::LogCapture quiet(4);
    LiveInputFixture f(1);
    std::mt19937 random(83);
    int errors = 0;
    int64_t const started = MonotonicTime();
    for (int i = 0; i < 400; ++i) {
        int const index = static_cast<int>(random() % 6);
        int const length = static_cast<int>(random() % (kLivePicture + 64));
        bool const copy = random() % 2 == 0;
        auto const flags = static_cast<uint8_t>(random());
        int64_t const pts = static_cast<int64_t>(random() % 480000) - 1000;
        std::vector<uint8_t> bytes(static_cast<size_t>(length));
        for (auto& b : bytes) b = static_cast<uint8_t>(random());
        uint8_t* data = bytes.data();
        if (!copy) {
            data = static_cast<uint8_t*>(QuarloMalloc(std::max(length, 1)));
            std::memcpy(data, bytes.data(), bytes.size());
        }
        Json::Value meta;
        if (i % 7 == 0) meta["meta"]["_internal_blackout_id"] = std::string(static_cast<size_t>(random() % 2000), 'x');
        try {
            f.g->SendFrame(index, data, length, flags, copy, pts, meta);
        } catch (Error* e) {
            std::unique_ptr<Error> owned(e);
            std::string const what = e->what();
            EXPECT_TRUE(what.find("is not declared") != std::string::npos || what.find("a picture of") == 0 ||
                        what.find("audio of") == 0 || what.find("timestamp") == 0)
                << what;
            ++errors;
        }
        if (i % 50 == 0) f.drain();
    }
    EXPECT_GT(errors, 0);
    EXPECT_LT(MonotonicTime() - started, 60000000);
}

// The host's times may use all 64 bits; the chain's arithmetic holds 0 to
// kMaxPts ticks. A time outside is refused with a text before anything is
// queued (the frame calls answer 8 for it); the last time it holds is taken.
TEST(FrameBufferGraphInput, TimesOutsideWhatTheChainHoldsAreRefused) {
    quarlo_test::LogCapture quiet(4);
    LiveInputFixture f;
    EXPECT_TRUE(f.audio(0));
    for (int64_t pts : {INT64_MAX, INT64_MIN, int64_t{-1}, FrameBufferGraph::kMaxPts + 1}) {
        SCOPED_TRACE(pts);
        EXPECT_NE(quarlo_test::error_text([&] { f.audio(pts); }).find("is outside 0 to"), std::string::npos);
        EXPECT_NE(quarlo_test::error_text([&] { f.video(pts); }).find("is outside 0 to"), std::string::npos);
        std::string why;
        std::vector<uint8_t> const pcm(4096);
        EXPECT_EQ(f.g->CheckFrame(1, pcm.data(), 4096, pts, why), FrameBufferGraph::FrameCheck::BadTime);
        EXPECT_NE(why.find(std::to_string(pts)), std::string::npos) << why;
    }
    EXPECT_TRUE(f.audio(FrameBufferGraph::kMaxPts));
    EXPECT_EQ(f.drain().size(), 2u);
    f.release();
}
