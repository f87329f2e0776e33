// Luma metering on the encoder's "sum_luma" thread while the window encodes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "codecs/venc_x264.h"
#include "codecs_test_support.h"
#include "support/test_support.h"

namespace {

constexpr int kLumaW = 64;
constexpr int kLumaH = 48;

VEncParams luma_params() {
    VEncParams p = codecs_test::sized_params(kLumaW, kLumaH, AV_PIX_FMT_YUV420P, 200);
    p.codecName = "x264";
    p.preset = "ultrafast";
    p.passes = 1;
    return p;
}

TEST(VEncLumaMtTest, BlackIsZeroAndWhiteIsHundred) {
    struct Case {
        uint8_t y;
        int percent;
    } const cases[] = {{16, 0}, {235, 100}, {0, 0}, {255, 100}, {126, 50}};
    for (auto const& c : cases) {
        codecs_test::Bytes const pic = codecs_test::flat_picture(kLumaW, kLumaH, c.y, 128, 128);
        Queue q(100);
        VEncX264 enc(luma_params(), 0, &q);
        EXPECT_EQ(enc.LumaPercent(), 0);
        enc.set_sum_luma(true);
        for (int i = 0; i < 5; ++i) enc.Encode(codecs_test::raw_frame(pic, pic.size(), 0, i * 1600));
        enc.set_sum_luma(false);  // waits for the measurement in progress
        EXPECT_EQ(enc.LumaPercent(), c.percent) << "luma " << int(c.y);
        enc.Encode(nullptr);
        EXPECT_EQ(codecs_test::drain(q).size(), 5u);
    }
}

// The mean over every sample of the picture, whatever its layout: a width
// whose rows the filters pad (70), split into bright and dark parts, with
// columns and rows past the last whole block of 16x16 (70x50).
TEST(VEncLumaMtTest, MeanOfPicturesOfTwoParts) {
    constexpr int kW = 70;
    constexpr int kH = 50;
    struct Case {
        char const* name;
        bool (*bright)(int x, int y);
        int percent;
    } const cases[] = {
        {"top half", [](int, int y) { return y < kH / 2; }, 50},
        {"left 14 of 70 columns", [](int x, int) { return x < 14; }, 20},
        {"right 7 of 70 columns", [](int x, int) { return x >= kW - 7; }, 10},
        {"last row", [](int, int y) { return y == kH - 1; }, 2},
    };
    for (auto const& c : cases) {
        codecs_test::Bytes pic = codecs_test::flat_picture(kW, kH, 16, 128, 128);
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                if (c.bright(x, y)) pic[static_cast<size_t>(y) * kW + x] = 235;
            }
        }
        VEncParams p = luma_params();
        p.inSpecs.width = p.outSpecs.width = kW;
        p.inSpecs.height = p.outSpecs.height = kH;
        Queue q(100);
        VEncX264 enc(p, 0, &q);
        enc.set_sum_luma(true);
        for (int i = 0; i < 3; ++i) {
            enc.Encode(codecs_test::raw_frame(pic, pic.size(), 0, i * 1600));
            // One picture metered at a time: each one waits for the last.
            enc.set_sum_luma(false);
            enc.set_sum_luma(true);
        }
        enc.set_sum_luma(false);
        EXPECT_EQ(enc.LumaPercent(), c.percent) << c.name;
        enc.Encode(nullptr);
        EXPECT_EQ(codecs_test::drain(q).size(), 3u) << c.name;
    }
}

TEST(VEncLumaMtTest, ReadingWhileMeteringIsSafeAndDestructionWaits) {
    codecs_test::Bytes const pic = codecs_test::flat_picture(kLumaW, kLumaH, 235, 128, 128);
    Queue q(100);
    std::atomic<bool> done{false};
    std::vector<int> seen;
    {
        VEncX264 enc(luma_params(), 0, &q);
        enc.set_sum_luma(true);
        std::thread reader([&] {
            while (!done) seen.push_back(enc.LumaPercent());
        });
        for (int i = 0; i < 20; ++i) enc.Encode(codecs_test::raw_frame(pic, pic.size(), 0, i * 1600));
        enc.Encode(nullptr);
        done = true;
        reader.join();
        // Destroyed with metering still on: the destructor waits for the thread.
    }
    for (int v : seen) EXPECT_TRUE(v == 0 || v == 100) << v;
    EXPECT_EQ(codecs_test::drain(q).size(), 20u);
}

}  // namespace
