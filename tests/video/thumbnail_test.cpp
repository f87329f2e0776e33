// Thumbnails: the first picture fitted into the landscape or portrait box
// (display aspect decides, never enlarged), stored once, read back by
// ffprobe as raw YUV 4:2:0; messages pass unchanged, bad pictures skipped.
#include "video/thumbnail.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/mem.h"
#include "support/test_support.h"
#include "video/ray_test_support.h"
#include "video/video_tool_support.h"

namespace {

// Holds the command that the component fills in and the queue it passes messages to. cmd is
// declared first because c is constructed from its pointer.
struct ThumbRig {
    ThumbRig() : out(-1), c(cmd.get(), "ThumbnailComponent") {
        std::memset(cmd.get(), 0, sizeof(TranscodeCommand));
        c.outQ = &out;
    }
    ~ThumbRig() {
        while (auto* m = static_cast<GraphMessage*>(out.Get(-1))) m->Decref();
        // Releases what the command holds while the struct still exists; the unique_ptr then frees
        // the struct itself.
        transcode_command_cleanup(cmd.get());
    }
    std::unique_ptr<TranscodeCommand> cmd = std::make_unique<TranscodeCommand>();
    Queue out;
    ThumbnailComponent c;
};

// The sample aspect is set on the frame itself, after the picture has been built.
GraphMessage* thumb_picture(int w, int h, int sarNum = 1, int sarDen = 1, int64_t pts = 0) {
    GraphMessage* m = vusk_ray_test::picture_message(vusk_clut_test::sdr(AV_PIX_FMT_YUV420P, w, h), pts);
    m->frame->avfrm->sample_aspect_ratio = AVRational{sarNum, sarDen};
    return m;
}

class ThumbnailComponentTest : public quarlo_test::LogCaptureTest {};

}  // namespace

TEST_F(ThumbnailComponentTest, FitsTheFirstPictureIntoItsBoxAndFfprobeReadsIt) {
    // The shape as displayed picks the box: 1440x1080 with 4:3 samples shows 1440*4/3 = 1920 wide,
    // so it becomes 1280x720 like 1920x1080. 640x360 already fits and keeps its size.
    struct Case {
        int w, h, sarNum, sarDen, outW, outH;
    } const cases[] = {
        {1920, 1080, 1, 1, 1280, 720},
        {1080, 1920, 1, 1, 720, 1280},
        {1440, 1080, 4, 3, 1280, 720},
        {640, 360, 1, 1, 640, 360},
        {642, 362, 0, 0, 642, 362},  // sample aspect 0 reads as square
    };
    for (auto const& k : cases) {
        std::string const name = std::to_string(k.w) + "x" + std::to_string(k.h);
        SCOPED_TRACE(name);
        ThumbRig rig;
        rig.c.Consume(thumb_picture(k.w, k.h, k.sarNum, k.sarDen));
        rig.c.Consume(thumb_picture(320, 180, 1, 1, 1600));  // stored once: the first picture wins
        ASSERT_NE(nullptr, rig.cmd->thumbnail);
        EXPECT_EQ(k.outW, rig.cmd->thumbnailWidth);
        EXPECT_EQ(k.outH, rig.cmd->thumbnailHeight);
        EXPECT_EQ(0, rig.cmd->thumbnailPixFmt);
        // YUV 4:2:0 has one full luma plane and two quarter-size chroma planes, so 642x362 needs
        // 232404*3/2 = 348606 bytes.
        EXPECT_EQ(k.outW * k.outH * 3 / 2, rig.cmd->thumbnailLen);
        // The second picture is not stored but must still be passed on.
        EXPECT_EQ(2, rig.out.Count());
        std::string const size = std::to_string(k.outW) + "x" + std::to_string(k.outH);
        std::string const path =
            vusk_video_test::write_temp(name + ".yuv", rig.cmd->thumbnail, static_cast<size_t>(rig.cmd->thumbnailLen));
        // The width and height only repeat the options given to ffprobe; the frame count of 1 is
        // what shows that the buffer holds one whole picture of that size.
        EXPECT_EQ("rawvideo," + std::to_string(k.outW) + "," + std::to_string(k.outH) + ",1",
                  vusk_video_test::probe_video({"-f", "rawvideo", "-pixel_format", "yuv420p", "-video_size", size}, path));
        std::remove(path.c_str());
    }
    EXPECT_EQ(1382400, 1280 * 720 * 3 / 2);
}

TEST_F(ThumbnailComponentTest, SkipsPicturesItCannotUseAndPassesEverything) {
    ThumbRig rig;
    // Raw bytes too short for the described picture: get_avfrm refuses them.
    auto* broken = new GraphMessage();
    broken->ai = graphtest::audio_info(1);
    broken->vi = graphtest::video_info(0);
    broken->vi->codecID = 0;
    broken->frame = std::make_shared<APFrame>();
    broken->frame->data.assign(reinterpret_cast<unsigned char const*>("tiny"), 4);
    rig.c.Consume(broken);
    rig.c.Consume(graphtest::frame_message(20));  // audio
    EXPECT_EQ(nullptr, rig.cmd->thumbnail);
    // Neither message before this one may use up the single store, so the first usable picture is
    // still taken.
    rig.c.Consume(thumb_picture(64, 36));
    EXPECT_EQ(64, rig.cmd->thumbnailWidth);
    // The count includes the broken message, which is skipped for the thumbnail but not dropped.
    EXPECT_EQ(3, rig.out.Count());
}
