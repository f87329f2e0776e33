// Posters: the record's binding layout, the last picture at or before the
// poster time encoded as a JPEG that ffprobe reads at the fitted size, and
// the clean failures (no picture, a tiny or impossible size).
#include "video/poster.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/test_support.h"
#include "video/ray_test_support.h"
#include "video/video_tool_support.h"

namespace {

struct PosterRig {
    PosterRig(int w, int h, uint32_t time) : out(-1) {
        std::memset(&cmd, 0, sizeof cmd);
        cmd.width = w;
        cmd.height = h;
        cmd.posterTime = time;
        c = std::make_unique<PosterComponent>(&cmd);
        c->outQ = &out;
    }
    ~PosterRig() {
        c.reset();
        while (auto* m = static_cast<GraphMessage*>(out.Get(-1))) m->Decref();
        std::free(cmd.output);
    }
    void feed(int w, int h, int64_t pts) {
        c->Consume(vusk_ray_test::picture_message(vusk_clut_test::sdr(AV_PIX_FMT_YUV420P, w, h), pts));
    }
    PosterCommand cmd{};
    Queue out;
    std::unique_ptr<PosterComponent> c;
};

class PosterComponentTest : public quarlo_test::LogCaptureTest {};

}  // namespace

TEST_F(PosterComponentTest, EncodesTheLastPictureAtOrBeforeThePosterTime) {
    PosterRig rig(320, 320, 48000);
    rig.feed(640, 360, 0);
    rig.feed(1920, 1080, 48000);
    rig.feed(1280, 720, 48001);  // after the poster time
    rig.c->Cleanup();
    EXPECT_EQ(3, rig.out.Count());
    ASSERT_NE(nullptr, rig.cmd.output);
    ASSERT_GT(rig.cmd.outputLen, 0);
    EXPECT_EQ(320, rig.cmd.width);
    EXPECT_EQ(180, rig.cmd.height);
    std::string const path =
        vusk_video_test::write_temp("poster.jpg", rig.cmd.output, static_cast<size_t>(rig.cmd.outputLen));
    EXPECT_EQ("mjpeg,320,180,1", vusk_video_test::probe_video({}, path));
    std::remove(path.c_str());
}

TEST_F(PosterComponentTest, FailsCleanly) {
    {
        // The first picture is after the poster time.
        PosterRig rig(320, 320, 100);
        rig.feed(640, 360, 101);
        rig.c->Cleanup();
        EXPECT_EQ(nullptr, rig.cmd.output);
        EXPECT_EQ(0, rig.cmd.outputLen);
        EXPECT_TRUE(logged("ERROR no last frame\n"));
    }
    struct Case {
        int w, h;
    } const sizes[] = {{8, 8}, {0, 180}, {-4, 4}, {1 << 30, 1 << 30}};
    for (auto const& k : sizes) {
        SCOPED_TRACE(std::to_string(k.w) + "x" + std::to_string(k.h));
        clear();
        PosterRig rig(k.w, k.h, 0);
        rig.feed(1920, 1080, 0);  // poster time 0 takes a picture at pts 0
        rig.c->Cleanup();
        if (rig.cmd.outputLen > 0) {
            // A picture this small may still fit its JPEG: then it must be one.
            std::string const path =
                vusk_video_test::write_temp("tiny.jpg", rig.cmd.output, static_cast<size_t>(rig.cmd.outputLen));
            EXPECT_EQ(0u, vusk_video_test::probe_video({}, path).find("mjpeg,"));
            std::remove(path.c_str());
        } else {
            EXPECT_EQ(nullptr, rig.cmd.output);
            EXPECT_TRUE(logged("ERROR making thumbnail\n"));
        }
    }
}
