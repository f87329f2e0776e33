// JPEG thumbnails: box fitting, the bounded memory destination, bad formats,
// and the JPEG itself read back by ffprobe and decoded by ffmpeg.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "codecs/jpeg_thumb.h"
#include "codecs_test_support.h"
#include "support/test_support.h"

namespace {

using codecs_test::Bytes;
using codecs_test::ScratchDir;

using JpegThumbTest = quarlo_test::LogCaptureTest;

// A heap block of exactly n bytes, so that AddressSanitizer sees any write
// past the room a call was given.
struct Exact {
    explicit Exact(size_t n) : bytes(new unsigned char[n]), size(n) { std::memset(bytes.get(), 0xAB, n); }
    std::unique_ptr<unsigned char[]> bytes;
    size_t size;
    bool untouched() const {
        for (size_t i = 0; i < size; ++i) {
            if (bytes[i] != 0xAB) return false;
        }
        return true;
    }
};

TEST_F(JpegThumbTest, FullHdIntoASquareBoxIsA320x180Jpeg) {
    quarlo::AvFrm const pic = vusk_test::make_picture(AV_PIX_FMT_YUV420P, 1920, 1080, 11);
    Bytes const raw = vusk_test::packed_bytes(pic);
    int w = 320;
    int h = 320;
    Exact out(320 * 180 * 3);
    long const size = MakeThumb(1920, 1080, AV_PIX_FMT_YUV420P, &w, &h, raw.data(), out.bytes.get());
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 180);
    ASSERT_GT(size, 0);
    EXPECT_EQ(out.bytes[0], 0xFF);
    EXPECT_EQ(out.bytes[1], 0xD8);  // SOI
    EXPECT_EQ(out.bytes[size - 2], 0xFF);
    EXPECT_EQ(out.bytes[size - 1], 0xD9);  // EOI

    ScratchDir dir;
    std::string const path = dir.path("thumb.jpg");
    vusk_test::write_file(path, Bytes(out.bytes.get(), out.bytes.get() + size));
    auto const stream = codecs_test::probe_stream(path);
    EXPECT_EQ(stream.at("codec_name"), "mjpeg");
    EXPECT_EQ(stream.at("width"), "320");
    EXPECT_EQ(stream.at("height"), "180");
}

TEST_F(JpegThumbTest, BoxesAreFittedAndWidthsMovedToMultiplesOfFour) {
    struct Case {
        int w, h, box_w, box_h, out_w, out_h;
    } const cases[] = {
        {1920, 1080, 320, 320, 320, 180},
        {1920, 1080, 130, 130, 130, 74},  // 130 leaves 2: the move up to 132 stops at the box
        {1920, 1080, 132, 132, 132, 74},  // a multiple of 4 stays
        {1920, 1080, 129, 200, 128, 72},  // 129 leaves 1: down to 128
        {640, 480, 1000, 1000, 640, 480},  // never enlarged
        {480, 640, 200, 200, 152, 200},  // 150 up to 152 raises the height, which stops at the box
        {1920, 1080, 321, 179, 320, 179},  // never taller than the box
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::to_string(c.box_w) + "x" + std::to_string(c.box_h));
        quarlo::AvFrm const pic = vusk_test::make_picture(AV_PIX_FMT_YUV420P, c.w, c.h, 5);
        int w = c.box_w;
        int h = c.box_h;
        Exact out(static_cast<size_t>(c.out_w) * c.out_h * 3);
        long const size = ScaleAVFrameThumb(&pic, &w, &h, out.bytes.get());
        EXPECT_EQ(w, c.out_w);
        EXPECT_EQ(h, c.out_h);
        EXPECT_GT(size, 0);
    }
}

// Every box from 1x1 to 32x32, one source shape per case. The boxes hold
// every remainder of the fit's rounding (widths to multiples of 4, heights to
// even) at every aspect, and the step where the JPEG first fits its room
// (about 250 pixels, 22x13 for 320x180): past it, larger boxes only repeat
// the same cases at a higher cost.
struct JpegThumbShape {
    int w, h;
};

class JpegThumbBoxTest : public quarlo_test::LogCaptureTest, public ::testing::WithParamInterface<JpegThumbShape> {};

TEST_P(JpegThumbBoxTest, NoBoxIsExceededAndNoWritePassesTheCallersBuffer) {
    // The caller's buffer is exactly box width x height x 3 bytes followed by
    // a canary; AddressSanitizer also sees the block's end.
    constexpr size_t kCanary = 64;
    JpegThumbShape const shape = GetParam();
    quarlo::AvFrm const pic = vusk_test::make_picture(AV_PIX_FMT_YUV420P, shape.w, shape.h, 7);
    for (int box_w = 1; box_w <= 32; ++box_w) {
        for (int box_h = 1; box_h <= 32; ++box_h) {
            size_t const room = static_cast<size_t>(box_w) * box_h * 3;
            Exact out(room + kCanary);
            int w = box_w;
            int h = box_h;
            long const size = ScaleAVFrameThumb(&pic, &w, &h, out.bytes.get());
            std::string const where = std::to_string(shape.w) + "x" + std::to_string(shape.h) + " into " +
                                      std::to_string(box_w) + "x" + std::to_string(box_h);
            ASSERT_LE(w, box_w) << where;
            ASSERT_LE(h, box_h) << where;
            ASSERT_LE(size, static_cast<long>(room)) << where;
            for (size_t i = room; i < room + kCanary; ++i) ASSERT_EQ(out.bytes[i], 0xAB) << where;
        }
    }
    clear();
}

INSTANTIATE_TEST_SUITE_P(Shapes, JpegThumbBoxTest,
                         ::testing::Values(JpegThumbShape{320, 180}, JpegThumbShape{120, 160}, JpegThumbShape{3, 2},
                                           JpegThumbShape{639, 359}, JpegThumbShape{37, 37}));

TEST_F(JpegThumbTest, ColoursSurviveTheRoundTrip) {
    // Left half red, right half blue, in packed RGB.
    constexpr int kThumbW = 64;
    constexpr int kThumbH = 32;
    Bytes rgb(kThumbW * kThumbH * 3);
    for (int y = 0; y < kThumbH; ++y) {
        for (int x = 0; x < kThumbW; ++x) {
            unsigned char* p = &rgb[(y * kThumbW + x) * 3];
            p[0] = x < kThumbW / 2 ? 220 : 20;
            p[1] = 30;
            p[2] = x < kThumbW / 2 ? 20 : 220;
        }
    }
    int w = kThumbW;
    int h = kThumbH;
    Exact out(kThumbW * kThumbH * 3);
    long const size = MakeThumb(kThumbW, kThumbH, AV_PIX_FMT_RGB24, &w, &h, rgb.data(), out.bytes.get());
    ASSERT_GT(size, 0);

    ScratchDir dir;
    vusk_test::write_file(dir.path("c.jpg"), Bytes(out.bytes.get(), out.bytes.get() + size));
    ASSERT_TRUE(vusk_test::run_ffmpeg("-i " + dir.path("c.jpg") + " -f rawvideo -pix_fmt rgb24 " + dir.path("c.rgb")));
    Bytes const back = vusk_test::read_file(dir.path("c.rgb"));
    ASSERT_EQ(back.size(), rgb.size());
    for (int x : {4, 20, 44, 60}) {
        unsigned char const* p = &back[(16 * kThumbW + x) * 3];
        unsigned char const* q = &rgb[(16 * kThumbW + x) * 3];
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(p[i], q[i], 24) << "x " << x << " component " << i;
    }
}

TEST_F(JpegThumbTest, HookSeesTheScaledRgbPicture) {
    quarlo::AvFrm const pic = vusk_test::make_picture(AV_PIX_FMT_NV12, 400, 300, 9);
    Bytes const raw = vusk_test::packed_bytes(pic);
    struct Seen {
        int calls = 0;
        int w = 0, h = 0, format = -1;
    } seen;
    auto hook = [](void* ctx, AVFrame* frame) -> long {
        auto* s = static_cast<Seen*>(ctx);
        ++s->calls;
        s->w = frame->width;
        s->h = frame->height;
        s->format = frame->format;
        return 0;
    };
    int w = 200;
    int h = 200;
    Exact out(200 * 150 * 3);
    EXPECT_GT(MakeThumbHook(400, 300, AV_PIX_FMT_NV12, &w, &h, raw.data(), out.bytes.get(), hook, &seen), 0);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.w, 200);
    EXPECT_EQ(seen.h, 150);
    EXPECT_EQ(seen.format, AV_PIX_FMT_RGB24);
}

TEST_F(JpegThumbTest, UnusableFormatsGiveZeroAndLeaveTheBufferAlone) {
    Bytes const raw(64 * 64 * 4, 0x80);
    for (int fmt : {static_cast<int>(AV_PIX_FMT_VAAPI), static_cast<int>(AV_PIX_FMT_CUDA), -1, 100000}) {
        clear();
        int w = 32;
        int h = 32;
        Exact out(32 * 32 * 3);
        EXPECT_EQ(MakeThumb(64, 64, fmt, &w, &h, raw.data(), out.bytes.get()), 0) << fmt;
        EXPECT_TRUE(out.untouched()) << fmt;
        EXPECT_TRUE(logged("false")) << fmt;
    }
}

TEST_F(JpegThumbTest, AJpegThatDoesNotFitGivesZeroWithoutOverrun) {
    // An 8x8 picture has 192 bytes of room: less than the JPEG headers.
    quarlo::AvFrm const pic = vusk_test::make_picture(AV_PIX_FMT_RGB24, 8, 8, 3);
    Exact out(8 * 8 * 3);
    EXPECT_EQ(MakeAVFrameThumb(&pic, out.bytes.get()), 0);
    EXPECT_TRUE(logged("does not fit"));

    // Noise at a size whose room is only just below what the JPEG needs.
    quarlo::AvFrm const noisy = vusk_test::make_picture(AV_PIX_FMT_RGB24, 24, 24, 4);
    Exact room(24 * 24 * 3);
    long const size = MakeAVFrameThumb(&noisy, room.bytes.get());
    EXPECT_TRUE(size == 0 || size <= static_cast<long>(room.size));
}

TEST_F(JpegThumbTest, OnlyPackedRgbReachesTheCompressor) {
    quarlo::AvFrm const yuv = vusk_test::make_picture(AV_PIX_FMT_YUV420P, 16, 16, 1);
    Exact out(16 * 16 * 3);
    std::string const text = quarlo_test::error_text([&] { MakeAVFrameThumb(&yuv, out.bytes.get()); });
    EXPECT_NE(text.find("!(avframe && avframe->format == AV_PIX_FMT_RGB24)"), std::string::npos) << text;
    EXPECT_NE(quarlo_test::error_text([&] { MakeAVFrameThumb(nullptr, out.bytes.get()); }), "");
}

TEST_F(JpegThumbTest, AnEmptyBoxGivesZero) {
    quarlo::AvFrm const pic = vusk_test::make_picture(AV_PIX_FMT_YUV420P, 64, 64, 1);
    int w = 0;
    int h = 0;
    unsigned char out[16];
    EXPECT_EQ(ScaleAVFrameThumb(&pic, &w, &h, out), 0);
}

}  // namespace
