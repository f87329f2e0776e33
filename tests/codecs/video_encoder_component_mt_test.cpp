// The video encoder component: windows spread over workers and output in
// window order, its settings and queries, posters, decode-time repair, and a
// failing worker that takes the graph down without ending the process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>
#include <utility>

#include "codecs/video_encoder_component.h"
#include "codecs_test_support.h"
#include "graph/graphmessage.h"
#include "media/b64decode.h"
#include "support/test_support.h"

#if defined(VUSK_SANITIZE_ADDRESS)
// x264 leaks what it allocated when it refuses to open a second pass at a
// very low rate; those opens happen on the encoder's worker threads, where a
// test cannot switch leak reports off. Only x264's own allocations are spared.
extern "C" char const* __lsan_default_suppressions() { return "leak:libx264.so\n"; }
#endif

namespace {

using codecs_test::Bytes;

constexpr int kCompW = 160;
constexpr int kCompH = 96;
constexpr size_t kPicture = kCompW * kCompH * 3 / 2;
constexpr int64_t kTick = 1600;  // one frame at 30 fps in 1/48000 s

std::string profile_text(char const* members) {
    return std::string(R"({"rays":[{"preset":"ultrafast","maxW":160,"maxH":96,"vKbps":300,"fps":30,"encoder":"x264")") +
           members + "}]}";
}

Bytes const& pictures() {
    static Bytes const seq = codecs_test::testsrc_frames(kCompW, kCompH, 40);
    return seq;
}

class VideoEncoderComponentTest : public quarlo_test::LogCaptureTest {
protected:
    VideoEncoderComponentTest() : quarlo_test::LogCaptureTest(2) {}

    void TearDown() override {
        collect();
        for (auto* m : out_) m->Decref();
        out_.clear();
        LogCaptureTest::TearDown();
    }

    std::unique_ptr<VideoEncoderComponent> make(int workers, std::string const& profile) {
        auto c = std::make_unique<VideoEncoderComponent>(workers, -1, false, "VideoEncoder");
        c->outQ = &q_;
        c->SetStr("profileStr", profile.c_str());
        return c;
    }

    // Raw picture i (of 40) at time i frames, optionally inside the window
    // of marker tm.
    GraphMessage* raw(int i, std::shared_ptr<APTimeMarker> const& tm = nullptr, int w = kCompW, int h = kCompH) {
        auto* m = new GraphMessage();
        m->vi = vi_;
        if (w != kCompW || h != kCompH) {
            m->vi = std::make_shared<APVideoCodecInfo>(*vi_);
            m->vi->width = static_cast<uint16_t>(w);
            m->vi->height = static_cast<uint16_t>(h);
        }
        m->ai = ai_;
        m->tm = tm;
        m->frame = std::make_shared<APFrame>();
        m->frame->mediaIndex = 0;
        size_t const size = static_cast<size_t>(w) * h * 3 / 2;
        Bytes const& seq = pictures();
        if (w == kCompW && h == kCompH) {
            m->frame->data.assign(seq.data() + static_cast<size_t>(i % 40) * kPicture, kPicture);
        } else {
            std::memset(m->frame->data.alloc(size), 128, size);
        }
        m->frame->pts = m->frame->dts = i * kTick;
        m->frame->dur = kTick;
        m->meta["n"] = i;
        return m;
    }

    static std::shared_ptr<APTimeMarker> marker(int k, int frames) {
        auto tm = std::make_shared<APTimeMarker>();
        tm->start = k * frames * kTick;
        tm->end = (k + 1) * frames * kTick;
        tm->sliceNumber = k;
        return tm;
    }

    std::vector<GraphMessage*> const& collect() {
        while (q_.Count() > 0) out_.push_back(static_cast<GraphMessage*>(q_.Get(-1)));
        return out_;
    }

    // The encoded frames one after another, as an Annex B stream.
    Bytes stream() const {
        Bytes all;
        for (auto* m : out_) all.insert(all.end(), m->frame->data.bytes(), m->frame->data.bytes() + m->frame->data.size());
        return all;
    }

    std::shared_ptr<APVideoCodecInfo> vi_ = [] {
        auto vi = std::make_shared<APVideoCodecInfo>();
        vi->codecID = 0;
        vi->pixelFormat = 0;
        vi->width = kCompW;
        vi->height = kCompH;
        vi->pixelARNum = vi->pixelARDen = 1;
        return vi;
    }();
    std::shared_ptr<APAudioCodecInfo> ai_ = [] {
        auto ai = std::make_shared<APAudioCodecInfo>();
        ai->mediaIndex = 1;
        ai->sampleRate = 48000;
        return ai;
    }();
    Queue q_{-1};
    std::vector<GraphMessage*> out_;
};

TEST(VideoEncoderComponentFpsReduce, NearestWholeFactor) {
    struct Case {
        double source, target;
        int expected;
    } const cases[] = {{50, 30, 25}, {60, 30, 30}, {30, 30, 30}, {59.94, 30, 30}, {25, 30, 25}, {120, 25, 24}};
    for (auto const& c : cases) EXPECT_EQ(quarlo::fps_reduce(c.source, c.target), c.expected) << c.source;
}

TEST_F(VideoEncoderComponentTest, OneWorkerOnePassWithoutMarkersIsOneWindow) {
    auto c = make(1, profile_text(R"(,"vPasses":1)"));
    for (int i = 0; i < 30; ++i) c->Consume(raw(i));
    c->Cleanup();
    auto const& out = collect();
    ASSERT_EQ(out.size(), 30u);
    EXPECT_EQ(c->name, "VideoEncoder160x96");
    int keys = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        keys += (out[i]->frame->flags & AP_FRAME_KEY) != 0;
        EXPECT_EQ(out[i]->vi->codecID, 27);
        if (i > 0) {
            EXPECT_GT(out[i]->frame->dts, out[i - 1]->frame->dts);
        }
        EXPECT_EQ(out[i]->meta["n"].asInt(), static_cast<int>(i));
    }
    EXPECT_EQ(keys, 1);
    EXPECT_EQ(out[0]->meta["_status"]["luma"].isInt(), true);
}

TEST_F(VideoEncoderComponentTest, TwoWorkersOutputWindowsInOrderAndFfprobeAgrees) {
    auto c = make(2, profile_text(R"(,"vPasses":1)"));
    constexpr int kPerWindow = 8;
    for (int i = 0; i < 4 * kPerWindow; ++i) c->Consume(raw(i, marker(i / kPerWindow, kPerWindow)));
    c->Cleanup();
    auto const& out = collect();
    ASSERT_EQ(out.size(), 32u);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i]->meta["n"].asInt(), static_cast<int>(i));
        EXPECT_EQ((out[i]->frame->flags & AP_FRAME_KEY) != 0, i % kPerWindow == 0) << i;
        if (i > 0) {
            EXPECT_GT(out[i]->frame->dts, out[i - 1]->frame->dts) << i;
        }
    }
    EXPECT_TRUE(logged("using 2 encoder workers"));
    EXPECT_TRUE(logged("single pass done for worker 0"));
    EXPECT_TRUE(logged("single pass done for worker 1"));

    codecs_test::ScratchDir dir;
    std::string const path = dir.path("out.h264");
    vusk_test::write_file(path, stream());
    std::string const keys = codecs_test::run_output(
        "ffprobe -v error -select_streams v:0 -show_frames -show_entries frame=key_frame -of csv=p=0 '" + path + "'");
    // One line per picture starting with its key mark (side data may follow).
    std::string marks;
    std::string expected;
    for (size_t pos = 0; pos < keys.size(); pos = keys.find('\n', pos) + 1) {
        if (keys[pos] == '0' || keys[pos] == '1') marks += keys[pos];
        if (keys.find('\n', pos) == std::string::npos) break;
    }
    for (int i = 0; i < 32; ++i) expected += i % kPerWindow == 0 ? '1' : '0';
    EXPECT_EQ(marks, expected);
}

// A file's one worker keeps its encoder from window to window: each window
// still opens with a key frame that plays alone, every picture leaves in
// order with its own message, a window shorter than x264's delay included,
// and each window keeps its own brightness (the last one its messages
// carry, as the slice writer merges them). A new bit
// rate gives the window a new encoder, as before.
TEST_F(VideoEncoderComponentTest, OneWorkerKeepingItsEncoderStartsEveryWindowWithAKeyFrame) {
    struct Case {
        char const* name;
        int newRateAt;  // the window whose pictures come after a new bit rate; -1: none
    } const cases[] = {{"the same settings throughout", -1}, {"a new bit rate for window 2", 2}};
    int const sizes[] = {8, 8, 3, 8};  // window 2 ends before x264 gives its first frame
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        collect();
        for (auto* m : out_) m->Decref();
        out_.clear();
        // x264 holds pictures back: B-frames and frame threads.
        auto enc = make(1, R"({"rays":[{"preset":"veryfast","maxW":160,"maxH":96,"vKbps":300,"fps":30,)"
                           R"("encoder":"x264","vPasses":1,"max_bframes":2}]})");
        enc->keepsEncoder = true;
        enc->SetInt("encoder_threads", 2);
        std::vector<int> firsts;
        int n = 0;
        for (int k = 0; k < 4; ++k) {
            auto tm = std::make_shared<APTimeMarker>();
            tm->start = n * kTick;
            tm->end = (n + sizes[k]) * kTick;
            tm->sliceNumber = k;
            if (k == c.newRateAt) enc->SetInt("video_kbps", 200);
            firsts.push_back(n);
            // Dark and light windows in turn.
            for (int i = 0; i < sizes[k]; ++i, ++n) {
                GraphMessage* m = raw(n, tm);
                std::memset(m->frame->data.bytes(), k % 2 == 0 ? 40 : 200, kCompW * kCompH);
                enc->Consume(m);
            }
        }
        enc->Cleanup();
        auto const& out = collect();
        ASSERT_EQ(out.size(), static_cast<size_t>(n));
        EXPECT_TRUE(logged("the encoder goes on"));
        EXPECT_EQ(logged("gets a new encoder"), c.newRateAt >= 0);
        codecs_test::ScratchDir dir;
        for (int k = 0; k < 4; ++k) {
            SCOPED_TRACE("window " + std::to_string(k));
            int const first = firsts[static_cast<size_t>(k)];
            Bytes bytes;
            int luma = -1;
            for (int i = first; i < first + sizes[k]; ++i) {
                GraphMessage const* m = out[static_cast<size_t>(i)];
                if (m->meta["_status"]["luma"].isInt()) luma = m->meta["_status"]["luma"].asInt();
                EXPECT_EQ(m->meta["n"].asInt(), i);
                EXPECT_EQ((m->frame->flags & AP_FRAME_KEY) != 0, i == first) << i;
                EXPECT_EQ(m->tm->sliceNumber, k);
                if (i > 0) {
                    EXPECT_GT(m->frame->dts, out[static_cast<size_t>(i) - 1]->frame->dts) << i;
                }
                bytes.insert(bytes.end(), m->frame->data.bytes(), m->frame->data.bytes() + m->frame->data.size());
            }
            if (k % 2 == 0) {
                EXPECT_LT(luma, 30);
            } else {
                EXPECT_GT(luma, 70);
            }
            std::string const path = dir.path("window" + std::to_string(k) + ".h264");
            vusk_test::write_file(path, bytes);
            auto const probed = codecs_test::probe_stream_and_pictures(path);
            EXPECT_EQ(probed.pict_types.size(), static_cast<size_t>(sizes[k])) << "the window does not play alone";
        }
    }
}

// The slicer ends windows early (a cut, the end of the stream) while their
// pictures are already with the encoder: a window whose end moves stays one
// window, and every picture leaves in order.
TEST_F(VideoEncoderComponentTest, WindowEndsMovedWhileTheirPicturesAreEncodedKeepTheWindows) {
    auto c = make(2, profile_text(R"(,"vPasses":1)"));
    constexpr int kPerWindow = 8;
    std::vector<std::shared_ptr<APTimeMarker>> markers;
    for (int k = 0; k < 4; ++k) markers.push_back(marker(k, kPerWindow));
    std::atomic<bool> done{false};
    std::thread slicer([&] {
        for (int64_t n = 0; !done; ++n) {
            for (auto const& tm : markers) quarlo::move_window_end(*tm, tm->start + kPerWindow * kTick - n % 2);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 4 * kPerWindow; ++i) c->Consume(raw(i, markers[i / kPerWindow]));
    c->Cleanup();
    done = true;
    slicer.join();
    auto const& out = collect();
    ASSERT_EQ(out.size(), 32u);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i]->meta["n"].asInt(), static_cast<int>(i));
        EXPECT_EQ((out[i]->frame->flags & AP_FRAME_KEY) != 0, i % kPerWindow == 0) << i;
    }
}

TEST_F(VideoEncoderComponentTest, SettingsAndQueries) {
    auto c = make(-1, profile_text(""));
    long long v = 0;
    EXPECT_FALSE(c->QueryInt("video_kbps", v));
    c->SetInt("encoder_workers", 0);
    c->Consume(raw(0));
    EXPECT_TRUE(logged("using 1 encoder workers"));
    c->SetInt("video_kbps", 5000);
    ASSERT_TRUE(c->QueryInt("video_kbps", v));
    EXPECT_EQ(v, 300);
    c->SetInt("video_kbps", 200);
    ASSERT_TRUE(c->QueryInt("video_kbps", v));
    EXPECT_EQ(v, 200);
    ASSERT_TRUE(c->QueryInt("original_video_kbps", v));
    EXPECT_EQ(v, 300);
    c->Cleanup();

    clear();
    auto d = make(-1, profile_text(""));
    d->SetInt("encoder_workers", 9);
    d->Consume(raw(0));
    EXPECT_TRUE(logged("using 7 encoder workers"));
    d->Cleanup();
}

TEST_F(VideoEncoderComponentTest, PortraitSourceKeepsItsShape) {
    auto c = make(1, profile_text(R"(,"maxW":160,"maxH":90)"));
    for (int i = 0; i < 3; ++i) c->Consume(raw(i, nullptr, 90, 160));
    c->Cleanup();
    auto const& out = collect();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0]->vi->width, 90);
    EXPECT_EQ(out[0]->vi->height, 160);
}

// Without a ray of its own the encoder takes the profile's top ray (its
// last), the size the pictures were converted to; a ray given wins.
TEST_F(VideoEncoderComponentTest, NoRayGivenEncodesTheTopRay) {
    std::string const two = R"({"rays":[{"preset":"ultrafast","maxW":80,"maxH":48,"vKbps":100,"fps":15,"encoder":"x264"},)"
                            R"({"preset":"ultrafast","maxW":160,"maxH":96,"vKbps":300,"fps":30,"encoder":"x264"}]})";
    struct Case {
        int ray;  // -1: none given
        char const* name;
        int width;
    };
    for (Case const c : {Case{-1, "VideoEncoder160x96", 160}, Case{0, "VideoEncoder80x48", 80}}) {
        SCOPED_TRACE(c.ray);
        auto e = make(1, two);
        if (c.ray >= 0) e->SetInt("ray", c.ray);
        for (int i = 0; i < 2; ++i) e->Consume(raw(i));
        e->Cleanup();
        EXPECT_EQ(e->current_name(), c.name);
        auto const& out = collect();
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back()->vi->width, c.width);
        for (auto* m : out_) m->Decref();
        out_.clear();
    }
}

TEST_F(VideoEncoderComponentTest, PosterFileAttachedOnceAndPosterErrors) {
    codecs_test::ScratchDir dir;
    std::string const poster = dir.path("poster.png");
    vusk_test::write_file(poster, Bytes{'P', 'N', 'G', '!'});
    {
        auto c = make(1, profile_text(""));
        c->SetStr("poster_file", poster.c_str());
        for (int i = 0; i < 3; ++i) c->Consume(raw(i));
        c->Cleanup();
        auto const& out = collect();
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[0]->meta["poster"].asString(), "UE5HIQ==");
        EXPECT_EQ(out[0]->meta["poster_ext"].asString(), ".png");
        EXPECT_FALSE(out[1]->meta.isMember("poster"));
    }
    vusk_test::write_file(dir.path("empty.png"), Bytes{});
    vusk_test::write_file(dir.path("noext"), Bytes{1});
    struct Case {
        std::string file;
        std::string error;
    } const cases[] = {{dir.path("missing.png"), "Poster file does not exist"},
                       {dir.path("empty.png"), "Poster file is empty"},
                       {dir.path("noext"), "No file extension for poster file"}};
    for (auto const& k : cases) {
        auto c = make(1, profile_text(""));
        c->SetStr("poster_file", k.file.c_str());
        EXPECT_NE(quarlo_test::error_text([&] { c->Consume(raw(0)); }).find(k.error), std::string::npos) << k.file;
    }
    auto c = make(1, profile_text(""));
    c->SetInt("poster_ms", 0);
    c->SetInt("poster_width", 6 * kCompW);
    EXPECT_NE(quarlo_test::error_text([&] { c->Consume(raw(0)); }).find("Poster too big 960 > 800w or 128 > 480h"),
              std::string::npos);
    auto ok = make(1, profile_text(""));
    ok->SetInt("poster_ms", 10);
    ok->Consume(raw(0));
    ok->Consume(raw(1));
    ok->Cleanup();
    auto const& out = collect();
    ASSERT_GE(out.size(), 2u);
    std::string const jpeg = out.back()->meta["poster"].asString();
    EXPECT_EQ(jpeg.rfind("/9j/", 0), 0u) << "a JPEG in Base64";
}

// Poster boxes that the fit's rounding would overstep: the JPEG stays inside
// the box and its buffer, or is refused when the box's bytes cannot hold it.
TEST_F(VideoEncoderComponentTest, PosterNeverExceedsItsBox) {
    struct Case {
        int w, h;
        char const* error;
    } const cases[] = {
        {21, 10, "Poster of 21x10 does not fit its buffer"},  // 24x11 before; its JPEG ran past 630 bytes
        {62, 37, ""},                                         // 64x38 before
    };
    for (auto const& k : cases) {
        SCOPED_TRACE(std::to_string(k.w) + "x" + std::to_string(k.h));
        auto c = make(1, profile_text(""));
        c->SetInt("poster_ms", 10);
        c->SetInt("poster_width", k.w);
        c->SetInt("poster_height", k.h);
        c->Consume(raw(0));
        std::string const error = quarlo_test::error_text([&] { c->Consume(raw(1)); });
        c->Cleanup();
        if (*k.error != 0) {
            EXPECT_NE(error.find(k.error), std::string::npos) << error;
            continue;
        }
        ASSERT_EQ(error, "");
        auto const& out = collect();
        ASSERT_GE(out.size(), 2u);
        std::string const text = out.back()->meta["poster"].asString();
        APData const jpeg = quarlo::b64decode(text.c_str(), text.size());
        // The frame header (SOF0) names the picture's height and width.
        unsigned char const* p = jpeg.bytes();
        size_t sof = 0;
        for (size_t i = 0; i + 9 < jpeg.size() && sof == 0; ++i) {
            if (p[i] == 0xFF && p[i + 1] == 0xC0) sof = i;
        }
        ASSERT_NE(sof, 0u) << "no frame header in " << jpeg.size() << " bytes";
        EXPECT_LE((p[sof + 7] << 8) | p[sof + 8], k.w);
        EXPECT_LE((p[sof + 5] << 8) | p[sof + 6], k.h);
    }
}

TEST(VideoEncoderComponentQueuedPictures, AQuarterWindowPerWorkerAfterTheFirstHalfAWindowAtLeastWithin48MB) {
    constexpr size_t k1080p = 1920 * 1080 * 3 / 2;
    constexpr size_t k720p = 1280 * 720 * 3 / 2;
    constexpr size_t k360p = 640 * 360 * 3 / 2;
    struct Case {
        int workers;
        double seconds, fps;
        size_t pictureBytes;  // 0: not known
        int expected;
    } const cases[] = {{4, 4.1, 30, 0, 92},
                       {2, 4.1, 30, 0, 61},
                       {3, 2, 25, 0, 25},
                       {1, 4, 30, 0, quarlo::kMinQueuedPictures},
                       {2, 0.5, 30, 0, quarlo::kMinQueuedPictures},
                       {4, 0, 0, 0, quarlo::kMinQueuedPictures},
                       // Large pictures: as many as 48 MB hold.
                       {2, 4.1, 30, k1080p, 16},
                       {4, 4.1, 30, k720p, 36},
                       {2, 4.1, 30, k360p, 61},
                       {2, 4.1, 30, 3840 * 2160 * 3, quarlo::kMinQueuedPictures}};
    for (auto const& c : cases) {
        EXPECT_EQ(quarlo::queued_picture_limit(c.workers, c.seconds, c.fps, c.pictureBytes), c.expected)
            << c.workers << " workers, " << c.seconds << " s, " << c.pictureBytes << " bytes";
    }
}

TEST(VideoEncoderComponentQueuedPictures, AutomaticSizingSharesOneAndAHalfThreadsPerCoreAmongTwoToFourWorkers) {
    struct Case {
        int cores, workers, threads;
    } const cases[] = {{0, 2, 1}, {1, 2, 1}, {2, 2, 1},  {4, 2, 3},  {6, 2, 4},
                       {8, 2, 6}, {12, 2, 8}, {16, 3, 8}, {32, 4, 8}, {64, 4, 8}};
    for (auto const& c : cases) {
        quarlo::EncoderWorkerSizing const s = quarlo::automatic_encoder_workers(c.cores);
        EXPECT_EQ(s.workers, c.workers) << c.cores << " cores";
        EXPECT_EQ(s.threads, c.threads) << c.cores << " cores";
    }
    // A file's windows one after another: one worker, a thread per core.
    for (auto const& [cores, threads] : {std::pair{0, 1}, {1, 1}, {6, 6}, {8, 8}, {32, 8}}) {
        quarlo::EncoderWorkerSizing const s = quarlo::one_window_encoder_workers(cores);
        EXPECT_EQ(s.workers, 1) << cores << " cores";
        EXPECT_EQ(s.threads, threads) << cores << " cores";
    }
}

// A decoder far ahead of the encoders: while the output is not read, the
// component thread stops at the bound instead of queueing whole windows of
// pictures, and once it is read every picture leaves, in order.
TEST_F(VideoEncoderComponentTest, QueuedPicturesStayBoundedAndNoneIsLost) {
    auto c = make(2, profile_text(R"(,"vPasses":1)"));
    Queue tight(1);
    c->outQ = &tight;
    constexpr int kPerWindow = 40;
    constexpr int kTotal = 4 * kPerWindow;
    int const limit = quarlo::queued_picture_limit(2, kPerWindow / 30.0, 30);
    std::atomic<int> consumed{0};
    std::atomic<bool> cleaned{false};
    // The last window may leave only when Cleanup ends its worker (its
    // pictures were all encoded before its turn came), so Cleanup runs here,
    // while the test thread keeps reading.
    std::thread producer([&] {
        for (int i = 0; i < kTotal; ++i) {
            c->Consume(raw(i, marker(i / kPerWindow, kPerWindow)));
            ++consumed;
        }
        c->Cleanup();
        cleaned = true;
    });
    // Until the producer has made no progress for half a second (a stall
    // that comes early on a busy machine only makes the count smaller).
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int seen = -1;
    auto still_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline && consumed < kTotal) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (consumed != seen) {
            seen = consumed;
            still_since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - still_since > std::chrono::milliseconds(500)) {
            break;
        }
    }
    // The first worker's encoder holds a picture or two of its own while its
    // output waits; without the bound the producer ran through two windows.
    EXPECT_LE(consumed.load(), limit + 4);
    EXPECT_LT(consumed.load(), kTotal);

    // Read until Cleanup has returned. An engine that stalls with its output
    // read cannot be joined or cleaned up: the process ends with the failure.
    std::vector<GraphMessage*> out;
    constexpr std::chrono::seconds kReadFor{120};
    auto const read_until = std::chrono::steady_clock::now() + kReadFor;
    while (!cleaned) {
        if (std::chrono::steady_clock::now() > read_until) {
            ADD_FAILURE() << "the encoder stalled with its output read: " << consumed.load() << " of " << kTotal
                          << " pictures taken, " << out.size() << " frames out after " << kReadFor.count() << " s";
            std::fflush(stdout);
            std::_Exit(1);
        }
        if (auto* m = static_cast<GraphMessage*>(tight.Get(50))) out.push_back(m);
    }
    producer.join();
    while (tight.Count() > 0) out.push_back(static_cast<GraphMessage*>(tight.Get(-1)));
    EXPECT_TRUE(logged("at most " + std::to_string(limit) + " pictures wait for the encoder workers"));
    ASSERT_EQ(static_cast<int>(out.size()), kTotal);
    for (int i = 0; i < kTotal; ++i) {
        EXPECT_EQ(out[i]->meta["n"].asInt(), i);
        EXPECT_EQ((out[i]->frame->flags & AP_FRAME_KEY) != 0, i % kPerWindow == 0) << i;
    }
    for (auto* m : out) m->Decref();
}

// Pictures at the ray's rate whose times jitter, as a live source's host
// clock times do, or where a picture comes half a step after the one before
// (as the decoder places one that repeats its neighbour's time) each leave
// with a frame of their own, in order, whether the encoder reduces them to
// the ray's rate itself or a reducer did before it; a source twice the ray's
// rate keeps one picture per slot, each with its own frame.
TEST_F(VideoEncoderComponentTest, JitteredPicturesEachLeaveWithAFrameOfTheirOwn) {
    struct Case {
        char const* what;
        int every;  // source frames per 30 fps frame: 1, or 2 for 60 fps
        bool random;
        bool halfStep;
        bool reduced;
        int kept;
    } const cases[] = {
        {"up to 15 ms of jitter", 1, true, false, false, 150},
        {"up to 15 ms of jitter, reduced before", 1, true, false, true, 150},
        {"every fourth half a step after the one before", 1, false, true, false, 150},
        {"60 fps", 2, false, false, false, 76},
    };
    std::mt19937 random(11);
    std::uniform_int_distribution<int64_t> jitter(-kTick * 45 / 100, kTick * 45 / 100);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto enc = make(1, profile_text(R"(,"vPasses":1)"));
        enc->picturesReduced = c.reduced;
        int64_t before = 0;
        for (int i = 0; i < 150; ++i) {
            GraphMessage* m = raw(i);
            int64_t pts = i * kTick / c.every + kTick + (c.random ? jitter(random) : 0);
            if (c.halfStep && i % 4 == 3) pts = before + kTick / 2;
            before = pts;
            m->frame->pts = m->frame->dts = pts;
            enc->Consume(m);
        }
        enc->Cleanup();
        auto const& out = collect();
        EXPECT_EQ(static_cast<int>(out.size()), c.kept);
        for (size_t j = 1; j < out.size(); ++j) {
            EXPECT_LT(out[j - 1]->meta["n"].asInt(), out[j]->meta["n"].asInt()) << j;
        }
        EXPECT_FALSE(logged("dropping encoded video frame"));
        for (auto* m : out_) m->Decref();
        out_.clear();
    }
}

TEST_F(VideoEncoderComponentTest, FlushReleasesFramesBeforeTheNextKeyFrame) {
    auto c = make(1, profile_text(R"(,"vPasses":1,"gop":1)"));
    for (int i = 0; i < 5; ++i) c->Consume(raw(i));
    c->Flush();
    // Within the second after the first window began, no key frame is due.
    for (int i = 5; i < 8; ++i) c->Consume(raw(i));
    EXPECT_TRUE(logged("No worker selected"));
    auto* key = raw(8);
    key->discont = 1;
    c->Consume(key);
    c->Cleanup();
    auto const& out = collect();
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[5]->meta["n"].asInt(), 8);
}

TEST_F(VideoEncoderComponentTest, DecodeTimesThatWouldRunBackwardsMoveForward) {
    // The second window's frames carry the same times as the first's.
    auto c = make(1, profile_text(R"(,"vPasses":1)"));
    for (int i = 0; i < 4; ++i) c->Consume(raw(i, marker(0, 4)));
    for (int i = 0; i < 4; ++i) {
        auto* m = raw(i, marker(1, 4));
        c->Consume(m);
    }
    c->Cleanup();
    auto const& out = collect();
    ASSERT_EQ(out.size(), 8u);
    for (size_t i = 1; i < out.size(); ++i) EXPECT_GT(out[i]->frame->dts, out[i - 1]->frame->dts) << i;
    EXPECT_TRUE(logged("moving dts"));
}

TEST_F(VideoEncoderComponentTest, TwoPassWindowFarOverTheTargetIsEncodedAgainAtMostTwice) {
    // No encoder reaches 1 kbps: every measurement is over twice the target.
    // x264 refuses its second pass at such a rate and leaks on that path
    // (see the suppression at the top).
    auto c = make(1, profile_text(R"(,"vPasses":2,"vKbps":1)"));
    for (int i = 0; i < 20; ++i) c->Consume(raw(i, marker(0, 20)));
    // A window of fewer than 16 frames is never retried.
    for (int i = 20; i < 32; ++i) c->Consume(raw(i, marker(1, 12)));
    c->Cleanup();
    auto const& out = collect();
    int retries = 0;
    for (auto const& line : lines()) retries += line.find("retrying") != std::string::npos;
    EXPECT_EQ(retries, 2);
    EXPECT_TRUE(logged("retry done"));
    ASSERT_EQ(out.size(), 32u);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ((out[i]->frame->flags & AP_FRAME_KEY) != 0, i == 0 || i == 20) << i;
        if (i > 0) {
            EXPECT_GT(out[i]->frame->dts, out[i - 1]->frame->dts) << i;
        }
    }
}

TEST_F(VideoEncoderComponentTest, UnknownEncoderEndsTheGraphNotTheProcess) {
    quarlo::GenericGraph g("encoder failure");
    auto* c = new VideoEncoderComponent(1, -1, false, "VideoEncoder");
    g.AddComponent(c, -1);
    g.SetStr("profileStr", profile_text("").replace(profile_text("").find("x264"), 4, "nope264").c_str());
    g.Run();
    for (int i = 0; i < 3; ++i) g.head()->inQ->Put(raw(i), 0);
    ASSERT_TRUE(g.Wait(20000));
    bool found = false;
    for (auto const& e : g.get_errors()) {
        found = found || std::string(e->what()).find("Failed to instantiate any encoder(s): (nope264)") !=
                             std::string::npos;
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(logged("Failed to instantiate nope264"));
}

}  // namespace
