// Frame-rate reduction: pass-through before a profile, the kept pictures of
// common rate pairs, the early drop, flags and meta of dropped pictures
// carried on, slice windows in both modes, restart after a gap, the DR ray,
// and bad input.
#include "video/frameratereducercomponent.h"

#include <gtest/gtest.h>

#include <json/value.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "graph/graph_test_support.h"
#include "support/test_support.h"

namespace {

constexpr int kFrcRate = 48000;

std::string frc_profile(std::string const& fps, int drFps = 0);
std::string frc_profile(int fps, int drFps = 0) { return frc_profile(std::to_string(fps), drFps); }

std::string frc_profile(std::string const& fps, int drFps) {
    std::string p = R"({"rays":[{"preset":"fast","maxW":640,"maxH":360,"fps":)" + fps + "}]";
    if (drFps > 0) p += R"(,"dr_ray":{"preset":"fast","maxW":640,"maxH":360,"fps":)" + std::to_string(drFps) + "}";
    return p + "}";
}

// A decoded picture of track 0 (the frame counted by graphtest).
GraphMessage* frc_picture(int64_t pts, int codec = 0) {
    auto* m = new GraphMessage();
    m->ai = graphtest::audio_info(1, kFrcRate);
    m->vi = graphtest::video_info(0);
    m->vi->codecID = static_cast<uint32_t>(codec);
    m->frame = graphtest::counted_frame(0, pts);
    return m;
}

// Pts of frame i at num/den frames per second.
int64_t frc_pts(int i, int num, int den = 1) { return static_cast<int64_t>(i) * kFrcRate * den / num; }

struct FrcOut {
    int64_t pts;
    bool discont;
    Json::Value meta;
    bool video;
};

// The component with a queue behind it, driven on the test's thread.
struct FrcRig {
    explicit FrcRig(int ray = -1, bool dr = false) : out(-1), c(ray, dr, "FramerateReducerComponent") {
        c.outQ = &out;
    }
    ~FrcRig() { drain(); }
    void feed(GraphMessage* m) { c.Consume(m); }
    std::vector<FrcOut> drain() {
        std::vector<FrcOut> seen;
        while (auto* m = static_cast<GraphMessage*>(out.Get(-1))) {
            seen.push_back({m->frame ? m->frame->pts : -1, m->discont != 0, m->GetMeta(), m->vi != nullptr});
            m->Decref();
        }
        return seen;
    }
    std::vector<int64_t> kept_pts() {
        std::vector<int64_t> p;
        for (auto const& o : drain()) p.push_back(o.pts);
        return p;
    }
    Queue out;
    FramerateReducerComponent c;
};

class FramerateReducerComponentTest : public quarlo_test::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        liveAtStart_ = graphtest::g_live_frames.load();
    }
    void TearDown() override {
        EXPECT_EQ(liveAtStart_, graphtest::g_live_frames.load()) << "a message was leaked";
        LogCaptureTest::TearDown();
    }

private:
    int liveAtStart_ = 0;
};

}  // namespace

TEST_F(FramerateReducerComponentTest, PassesEverythingUnchangedBeforeAProfile) {
    FrcRig rig;
    for (int i = 0; i < 120; ++i) rig.feed(frc_picture(frc_pts(i, 60)));
    std::vector<int64_t> const pts = rig.kept_pts();
    ASSERT_EQ(120u, pts.size());
    for (int i = 0; i < 120; ++i) EXPECT_EQ(frc_pts(i, 60), pts[i]);
    EXPECT_EQ(0, rig.c.chosen_fps());
}

TEST_F(FramerateReducerComponentTest, KeepsTheRaysRateOfCommonSources) {
    struct Case {
        int num, den;
        char const* fps;  // the ray's, as the profile writes it
        double rate;      // what it names
        size_t kept;
    // A faster source keeps one picture per slot of the ray's grid: over its
    // 2 or 4 s, the slots from its first picture to its last. An NTSC ray
    // keeps every picture of its NTSC source (a ray read as 59 lost one a
    // second of 59.94).
    } const cases[] = {{60, 1, "30", 30, 61},
                       {30, 1, "30", 30, 120},
                       {30000, 1001, "24", 24, 97},
                       {25, 1, "30", 30, 120},
                       {60000, 1001, "59.94", 60000.0 / 1001, 120},
                       {30000, 1001, "29.97", 30000.0 / 1001, 120},
                       {24000, 1001, "23.976", 24000.0 / 1001, 120},
                       {60000, 1001, "29.97", 30000.0 / 1001, 61}};
    for (auto const& k : cases) {
        SCOPED_TRACE(std::to_string(k.num) + "/" + std::to_string(k.den) + " at " + k.fps);
        FrcRig rig;
        rig.c.SetStr("profileStr", frc_profile(k.fps).c_str());
        for (int i = 0; i < 120; ++i) rig.feed(frc_picture(frc_pts(i, k.num, k.den)));
        std::vector<int64_t> const pts = rig.kept_pts();
        EXPECT_EQ(k.kept, pts.size());
        for (size_t i = 1; i < pts.size(); ++i) EXPECT_LT(pts[i - 1], pts[i]) << "at " << i;
        EXPECT_DOUBLE_EQ(k.rate, rig.c.chosen_fps());
    }
}

// Picture 1 lies half a slot after picture 0 and takes the next slot; then
// every odd picture has one, at its own time.
TEST_F(FramerateReducerComponentTest, SixtyToThirtyKeepsEveryOtherPictureAtItsOwnTime) {
    FrcRig rig;
    rig.c.SetStr("profileStr", frc_profile(30).c_str());
    rig.c.SetStr("profileStr", frc_profile(15).c_str());  // ignored: the first text wins
    for (int i = 0; i < 120; ++i) rig.feed(frc_picture(frc_pts(i, 60)));
    std::vector<int64_t> expected = {0};
    for (int i = 1; i < 120; i += 2) expected.push_back(frc_pts(i, 60));
    EXPECT_EQ(expected, rig.kept_pts());
}

// A picture at or before the last kept one never survives; one after it
// does when it has a slot of the ray's grid, however close (10 ms and 15 ms
// at 120 fps).
TEST_F(FramerateReducerComponentTest, DropsPicturesNotAfterTheLastKept) {
    FrcRig rig;
    rig.c.SetStr("profileStr", frc_profile(120).c_str());
    rig.feed(frc_picture(0));
    rig.feed(frc_picture(480));   // 10 ms
    rig.feed(frc_picture(-480));  // before the last kept one
    rig.feed(frc_picture(720));   // 15 ms
    EXPECT_EQ((std::vector<int64_t>{0, 480, 720}), rig.kept_pts());
}

TEST_F(FramerateReducerComponentTest, CarriesFlagsAndMetaOfDroppedPicturesToTheNextKept) {
    FrcRig rig;
    rig.c.SetStr("profileStr", frc_profile(30).c_str());
    for (int i = 0; i < 8; ++i) {
        GraphMessage* m = frc_picture(frc_pts(i, 60));
        if (i == 2) {
            m->discont = 1;
            m->meta["a"] = 1;
            m->meta["b"]["x"] = 1;
        }
        if (i == 3) m->meta["b"]["y"] = 2;
        if (i == 4) m->meta["a"] = 7;  // the dropped pictures' members win
        rig.feed(m);
    }
    std::vector<FrcOut> const out = rig.drain();
    ASSERT_EQ(5u, out.size());  // frames 0, 1, 3, 5, 7
    EXPECT_EQ(frc_pts(3, 60), out[2].pts);
    EXPECT_TRUE(out[2].discont);
    EXPECT_EQ(1, out[2].meta["a"].asInt());
    EXPECT_EQ(1, out[2].meta["b"]["x"].asInt());
    EXPECT_EQ(2, out[2].meta["b"]["y"].asInt());
    EXPECT_FALSE(out[1].discont);
    EXPECT_FALSE(out[3].discont);
    EXPECT_EQ(7, out[3].meta["a"].asInt());  // frame 4's, dropped before frame 5
    EXPECT_FALSE(out[4].meta.isMember("a"));
}

TEST_F(FramerateReducerComponentTest, DropsPicturesOutsideTheSliceWindow) {
    struct Case {
        int mode;
        int64_t start, end;
        std::vector<int64_t> pts, kept;
    } const cases[] = {
        // Mode 0: the window as it is; mode 1: [0, end - start).
        {0, 48000, 49600, {46400, 48000, 49600}, {48000}},
        {1, 48000, 49600, {0, 1600, 3200}, {0}},
        {1, 96000, 100800, {0, 1600, 3200, 4800}, {0, 1600, 3200}},
    };
    for (auto const& k : cases) {
        SCOPED_TRACE("mode " + std::to_string(k.mode) + " window " + std::to_string(k.start));
        FrcRig rig;
        rig.c.windowMode = k.mode;
        rig.c.SetStr("profileStr", frc_profile(30).c_str());
        auto tm = std::make_shared<APTimeMarker>();
        tm->start = k.start;
        tm->end = k.end;
        for (int64_t p : k.pts) {
            GraphMessage* m = frc_picture(p);
            m->tm = tm;
            rig.feed(m);
        }
        EXPECT_EQ(k.kept, rig.kept_pts());
    }
}

TEST_F(FramerateReducerComponentTest, RestartsAfterAGapAndKeepsThePictureAtItsOwnTime) {
    FrcRig rig;
    rig.c.SetStr("profileStr", frc_profile(30).c_str());
    for (int i = 0; i < 4; ++i) rig.feed(frc_picture(frc_pts(i, 30)));
    rig.feed(frc_picture(kFrcRate * 10 + 7));
    rig.feed(frc_picture(kFrcRate * 10 + 7 + 1600));
    std::vector<int64_t> const pts = rig.kept_pts();
    ASSERT_EQ(6u, pts.size());
    EXPECT_EQ(kFrcRate * 10 + 7, pts[4]);
    EXPECT_EQ(kFrcRate * 10 + 7 + 1600, pts[5]);
}

TEST_F(FramerateReducerComponentTest, PassesAudioAndCompressedVideoUntouched) {
    FrcRig rig;
    rig.c.SetStr("profileStr", frc_profile(30).c_str());
    rig.feed(frc_picture(0));
    for (int i = 1; i < 4; ++i) {
        rig.feed(graphtest::frame_message(i));        // audio, 0 ms apart
        rig.feed(frc_picture(i, 27));                 // H.264
    }
    GraphMessage* bare = new GraphMessage();  // no frame at all
    bare->vi = graphtest::video_info(0);
    rig.feed(bare);
    EXPECT_EQ(8u, rig.drain().size());
}

// A ladder listed smallest first whose lower ray runs at a lower rate: the
// component without a ray index works on top-ray pictures and keeps the top
// ray's rate; an index picks its own ray.
TEST_F(FramerateReducerComponentTest, WithoutAnIndexTheTopRaysRateHolds) {
    std::string const ladder = R"({"rays":[{"preset":"fast","maxW":320,"maxH":180,"fps":15},)"
                               R"({"preset":"fast","maxW":640,"maxH":360,"fps":30}]})";
    struct Case {
        int ray, fps;
        size_t kept;
    } const cases[] = {{-1, 30, 61}, {0, 15, 31}, {1, 30, 61}};
    for (auto const& k : cases) {
        SCOPED_TRACE("ray " + std::to_string(k.ray));
        FrcRig rig(k.ray);
        rig.c.SetStr("profileStr", ladder.c_str());
        for (int i = 0; i < 120; ++i) rig.feed(frc_picture(frc_pts(i, 60)));
        EXPECT_EQ(k.fps, rig.c.chosen_fps());
        EXPECT_EQ(k.kept, rig.kept_pts().size());
    }
}

TEST_F(FramerateReducerComponentTest, TheDrBranchReducesToTheDrRaysRate) {
    FrcRig rig(3, true);  // the index does not matter on the DR branch
    rig.c.SetStr("profileStr", frc_profile(60, 15).c_str());
    for (int i = 0; i < 120; ++i) rig.feed(frc_picture(frc_pts(i, 60)));
    EXPECT_EQ(15, rig.c.chosen_fps());
    EXPECT_EQ(31u, rig.kept_pts().size());  // the slots of its 2 s, the last included
}

TEST_F(FramerateReducerComponentTest, BadInputRaisesWithoutLosingTheMessage) {
    {
        FrcRig rig;
        rig.c.SetStr("profileStr", frc_profile(30).c_str());
        GraphMessage* m = frc_picture(0);
        m->ai.reset();
        try {
            rig.feed(m);
            ADD_FAILURE() << "no exception";
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ("Invalid call to GraphMessage::GetPts", e.what());
        }
    }
    {
        FrcRig rig(2);
        rig.c.SetStr("profileStr", frc_profile(30).c_str());
        EXPECT_NE(std::string::npos,
                  quarlo_test::error_text([&] { rig.feed(frc_picture(0)); }).find("the profile has no ray 2"));
    }
    {
        FrcRig rig;
        rig.c.SetStr("profileStr", "{not json");
        EXPECT_THROW(rig.feed(frc_picture(0)), std::runtime_error);
    }
    {
        // A ray without a rate: nothing to reduce to.
        FrcRig rig;
        rig.c.SetStr("profileStr", R"({"rays":[{"preset":"fast","maxW":640,"maxH":360}]})");
        for (int i = 0; i < 10; ++i) rig.feed(frc_picture(frc_pts(i, 60)));
        EXPECT_EQ(10u, rig.kept_pts().size());
    }
}
