// Rotation: the filter texts, quarter turns of any sign, pictures untouched
// without a turn, 90 degrees equal to ffmpeg's rotate filter bit for bit with
// the description swapped, 180 keeping the size, -90 equal to 270, and a new
// turn while running.
#include "video/rotate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "video/image_test_support.h"

namespace {

// Couples a Rotate to a queue of its own, so a test can run it without a graph. out is declared
// before c, so it is built first and destroyed last, and c.outQ stays valid for as long as c
// exists. The destructor releases whatever a test left in the queue, even after a failed
// assertion.
struct RotRig {
    RotRig() : out(-1) { c.outQ = &out; }
    ~RotRig() {
        while (auto* m = static_cast<GraphMessage*>(out.Get(-1))) m->Decref();
    }
    // Hands over m and takes the next message from the queue straight away, which works because
    // Consume has queued its result by the time it returns. The caller must Decref the result.
    GraphMessage* pass(GraphMessage* m) {
        c.Consume(m);
        return static_cast<GraphMessage*>(out.Get(-1));
    }
    Queue out;
    Rotate c;
};

// The default seed makes pictures of one size identical, and the comparison of -90 with 270
// depends on that.
GraphMessage* rot_picture(int w, int h, int64_t pts = 0, uint32_t seed = 3) {
    return vusk_ray_test::picture_message(vusk_clut_test::sdr(AV_PIX_FMT_YUV420P, w, h), pts, seed);
}

class RotateTest : public quarlo_test::LogCaptureTest {};

}  // namespace

TEST_F(RotateTest, FilterTextsAndQuarterTurns) {
    // A quarter turn exchanges the axes, so ow and oh are swapped and a sample aspect of 4:3
    // becomes 3/4. A half turn needs neither, and an aspect of 0/1 leaves setsar out.
    EXPECT_EQ("rotate=a=(PI*1)/2:ow=ih:oh=iw,setsar=3/4", Rotate::filter_text(1, AVRational{4, 3}));
    EXPECT_EQ("rotate=a=(PI*2)/2", Rotate::filter_text(2, AVRational{4, 3}));
    EXPECT_EQ("rotate=a=(PI*3)/2:ow=ih:oh=iw", Rotate::filter_text(3, AVRational{0, 1}));
    // Degrees are rounded down to whole quarters and then taken modulo 4: 89 gives 0, 450 gives 5
    // and so 1, and -1 gives -1 and so 3. Cutting towards zero would turn -1 into 0.
    struct Case {
        long long degrees;
        int turns;
    } const cases[] = {{0, 0}, {89, 0}, {90, 1}, {180, 2}, {270, 3}, {360, 0}, {450, 1}, {720, 0}, {-90, 3}, {-180, 2},
                       {-270, 1}, {-1, 3}};
    for (auto const& k : cases) {
        Rotate r;
        r.SetInt("rotate", k.degrees);
        // An unrelated key must leave the turn as it is; in the rows expecting 0, taking this 90
        // would show up as 1.
        r.SetInt("other", 90);
        EXPECT_EQ(k.turns, r.quarter_turns()) << k.degrees;
    }
}

TEST_F(RotateTest, WithoutATurnEveryMessagePassesUntouched) {
    for (long long degrees : {0LL, 360LL, 720LL}) {
        RotRig rig;
        rig.c.SetInt("rotate", degrees);
        GraphMessage* in = rot_picture(64, 36);
        GraphMessage* out = rig.pass(in);
        // The pointers are compared, so an equal copy would fail. As both names mean one message,
        // it is released once.
        EXPECT_EQ(in, out);
        EXPECT_EQ(64, out->frame->avfrm->width);
        out->Decref();
    }
    RotRig rig;
    rig.c.SetInt("rotate", 90);
    GraphMessage* noClock = rot_picture(64, 36);
    // With ai reset the same message must come back, although a quarter turn is set.
    noClock->ai.reset();
    GraphMessage* out = rig.pass(noClock);
    EXPECT_EQ(noClock, out);
    out->Decref();
}

TEST_F(RotateTest, NinetyDegreesMatchesFfmpegAndSwapsTheDescription) {
    RotRig rig;
    rig.c.SetInt("rotate", 90);
    GraphMessage* in = rot_picture(1920, 1080, 4800);
    in->vi->pixelARNum = 4;
    in->vi->pixelARDen = 3;
    // The source bytes are copied before pass, because the message is given away there.
    std::vector<uint8_t> const src = vusk_image_test::packed_planes(*in->frame->avfrm);
    GraphMessage* out = rig.pass(in);
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(1080, out->frame->avfrm->width);
    EXPECT_EQ(1920, out->frame->avfrm->height);
    EXPECT_EQ(1080, out->vi->width);
    EXPECT_EQ(1920, out->vi->height);
    EXPECT_EQ(3, out->vi->pixelARNum);
    EXPECT_EQ(4, out->vi->pixelARDen);
    EXPECT_EQ(4800, out->frame->pts);
    std::vector<uint8_t> const ours = vusk_image_test::packed_planes(*out->frame->avfrm);
    out->Decref();

    // Raw video has no header, so the command names the size and pixel format. The filter leaves
    // out setsar, which changes the described aspect but no pixel bytes.
    std::string const in_path = vusk_video_test::write_temp("in.yuv", src.data(), src.size());
    std::string const ref_path = vusk_video_test::temp_path("ref.yuv");
    ASSERT_EQ(0, runCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s",
                             "1920x1080", "-i", in_path, "-vf", "rotate=a=(PI*1)/2:ow=ih:oh=iw", "-f", "rawvideo",
                             "-pix_fmt", "yuv420p", ref_path}));
    std::vector<uint8_t> const ref = vusk_video_test::read_file_bytes(ref_path);
    EXPECT_TRUE(ref == ours) << "differs from ffmpeg's rotate";
    std::remove(in_path.c_str());
    std::remove(ref_path.c_str());
}

TEST_F(RotateTest, HalfTurnsKeepTheSizeAndMinusNinetyEqualsTwoSeventy) {
    RotRig half;
    half.c.SetInt("rotate", 180);
    GraphMessage* m = half.pass(rot_picture(64, 36));
    EXPECT_EQ(64, m->frame->avfrm->width);
    EXPECT_EQ(36, m->vi->height);
    m->Decref();

    std::vector<uint8_t> results[2];
    long long const degrees[2] = {-90, 270};
    for (int i = 0; i < 2; ++i) {
        RotRig rig;
        rig.c.SetInt("rotate", degrees[i]);
        m = rig.pass(rot_picture(64, 36));
        EXPECT_EQ(36, m->vi->width);
        results[i] = vusk_image_test::packed_planes(*m->frame->avfrm);
        m->Decref();
    }
    EXPECT_EQ(results[0], results[1]);
}

TEST_F(RotateTest, ANewTurnWhileRunningRebuildsTheChainInOrder) {
    RotRig rig;
    rig.c.SetInt("rotate", 90);
    rig.c.Consume(rot_picture(64, 36, 0, 5));
    // The turn changes while the first result is still in the queue, so the three timestamps below
    // also show that nothing was lost or overtaken.
    rig.c.SetInt("rotate", 270);
    rig.c.Consume(rot_picture(64, 36, 1600, 5));
    rig.c.Consume(graphtest::frame_message(3200));  // audio passes
    auto* a = static_cast<GraphMessage*>(rig.out.Get(-1));
    auto* b = static_cast<GraphMessage*>(rig.out.Get(-1));
    auto* c = static_cast<GraphMessage*>(rig.out.Get(-1));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(0, a->frame->pts);
    EXPECT_EQ(1600, b->frame->pts);
    EXPECT_EQ(3200, c->frame->pts);
    // Both quarter turns make a 64x36 picture 36 wide, so the width cannot tell them apart. The
    // pixel comparison below can, because both pictures use seed 5.
    EXPECT_EQ(36, b->frame->avfrm->width);
    // The same picture turned both ways: the first row of one is the
    // reversed last row of the other, so they differ.
    EXPECT_NE(vusk_image_test::packed_planes(*a->frame->avfrm), vusk_image_test::packed_planes(*b->frame->avfrm));
    for (auto* m : {a, b, c}) m->Decref();
}
