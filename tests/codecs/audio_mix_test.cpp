// The exported channel-mix functions: matrices from routing texts, integer
// mixing with its rounding and clamping, and the 32-to-16-bit conversion.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <vector>

#include "codecs/audio_mix.h"
#include "support/test_support.h"

namespace {

using quarlo_test::error_text;

// Owns the matrix GetCustomLayout returns, which is released with free. When the text is bad the
// constructor throws, so the destructor does not run and m is never used.
struct AudioMixMatrix {
    int64_t* m = nullptr;
    int channels = 0;
    explicit AudioMixMatrix(char const* text) { m = GetCustomLayout(text, &channels); }
    ~AudioMixMatrix() { std::free(m); }
};

TEST(AudioMixLayoutTest, RoutingTextsGiveTheirMatrices) {
    struct Case {
        char const* text;
        int channels;
        // Keys are flat indices, input * channels + output, and levels are in thousandths, 1000
        // when no @ is given. In the 5.1 case C=0@707&1@707 sets 0 * 6 + 2 = 2 and 1 * 6 + 2 = 8,
        // and LFE=3 sets 3 * 6 + 3 = 21.
        std::map<int, int64_t> set;  // every other element is 0
    } const cases[] = {
        {"stereo|L=0,R=1", 2, {{0, 1000}, {3, 1000}}},
        {"5.1|C=0@707&1@707,LFE=3", 6, {{2, 707}, {8, 707}, {21, 1000}}},
        {"mono|X=2@500", 1, {{2, 500}}},
        {"stereo|L=15@-1000", 2, {{30, -1000}}},
        {"stereo|L=0@200&0@300", 2, {{0, 300}}},  // a later source for the same pair wins
        {"5.1|LR=1,RR=2,R=0", 6, {{10, 1000}, {17, 1000}, {1, 1000}}},
    };
    for (auto const& c : cases) {
        AudioMixMatrix const mx(c.text);
        ASSERT_NE(mx.m, nullptr) << c.text;
        EXPECT_EQ(mx.channels, c.channels) << c.text;
        // The matrix has rows for 16 inputs whatever the text names, plus one trailing element
        // that must be 0: 33 elements for stereo.
        for (int i = 0; i < 16 * c.channels + 1; ++i) {
            auto const it = c.set.find(i);
            EXPECT_EQ(mx.m[i], it == c.set.end() ? 0 : it->second) << c.text << " element " << i;
        }
    }
}

TEST(AudioMixLayoutTest, BadTextsRaiseTheirErrors) {
    struct Case {
        char const* text;
        char const* error;
    } const cases[] = {
        {"", "Invalid Audio Layout String"},
        {"stereo L=0", "format string doesn't contain |"},
        {"quad|L=0", "channel configuration must be mono, stereo, or 5.1"},
        {"mono|L=0", "Use channel X for mono"},
        {"stereo|C=0", "Use channel L or R for stereo"},
        {"5.1|X=0", "Use channel L,R,C,LFE,LR,RR for 5.1"},
        {"stereo|L=a", "Option requires an integer"},
        {"stereo|L=0@x", "Option requires an integer"},
        {"stereo|L=", "Option requires an integer"},
        {"stereo|L=16", "input channel out of range"},
        {"stereo|L=-1", "input channel out of range"},
        {"stereo|L", "Invalid Audio Layout String"},
    };
    quarlo_test::LogCapture capture;
    for (auto const& c : cases) {
        EXPECT_EQ(error_text([&] { AudioMixMatrix const mx(c.text); }), c.error) << c.text;
    }
    // A null text raises the same error as an empty one, even with no place to store the channel
    // count.
    EXPECT_EQ(error_text([] { GetCustomLayout(nullptr, nullptr); }), "Invalid Audio Layout String");
}

TEST(AudioMixLayoutTest, LogsEachSourceAtDebugLevel) {
    quarlo_test::LogCapture capture(1);
    AudioMixMatrix const mx("stereo|L=0@250");
    EXPECT_TRUE(capture.logged("[Custom Config]Parsing stereo|L=0@250"));
    EXPECT_TRUE(capture.logged("[Custom Config]Source 0@250 Dest L Level 250"));
}

// One input channel at level 1000 into the first column: the sums are the
// samples times 1000 plus what a second channel adds.
TEST(AudioMixDownMixTest, SumsDivideTowardZeroAndClampSymmetrically) {
    // a and b are the two input channels of one frame, la and lb their levels. The sum is divided
    // by 1000 and then clamped: 1 * 1000 + 999 * 1 = 1999 gives 1, and -1999 gives -1, where
    // rounding down would give -2.
    struct Case {
        int16_t a, b;
        int64_t la, lb;
        int16_t want;
    } const cases[] = {
        {20000, 20000, 1000, 1000, 32767},     // 40000000
        {-20000, -20000, 1000, 1000, -32767},  // -40000000, never -32768
        {1, 999, 1000, 1, 1},                  // 1999
        {-1, -999, 1000, 1, -1},               // -1999
        {-32768, 0, 1000, 0, -32767},
        {32767, 0, 1000, 0, 32767},
        {1000, 0, -500, 0, -500},
    };
    for (auto const& c : cases) {
        int16_t const in[2] = {c.a, c.b};
        int64_t const stereo[4] = {c.la, 0, c.lb, 0};
        // Filled with -5 so that the 0 expected in the second output shows that an output without
        // a source is still written.
        int16_t out2[2] = {-5, -5};
        DownMix(in, out2, 2, 1, stereo);
        EXPECT_EQ(out2[0], c.want) << c.a << "," << c.b;
        EXPECT_EQ(out2[1], 0);

        // Six outputs per input row, so 3 and 9 are both column 3, for inputs 0 and 1.
        std::vector<int64_t> six(12, 0);
        six[3] = c.la;
        six[9] = c.lb;
        int16_t out6[6];
        DownMix51(in, out6, 2, 1, six.data());
        EXPECT_EQ(out6[3], c.want) << c.a << "," << c.b;

        // With three outputs per row, indices 2 and 5 are both the last column.
        int64_t const three[6] = {0, 0, c.la, 0, 0, c.lb};
        int16_t out3[3];
        DownMixToChannels(in, out3, 2, 1, three, 3);
        EXPECT_EQ(out3[2], c.want) << c.a << "," << c.b;
        EXPECT_EQ(out3[0], 0);
    }
}

TEST(AudioMixDownMixTest, FramesAdvanceThroughInterleavedAndPlanarInput) {
    // Three frames of three channels; L takes channel 0, R half of 1 and 2.
    int16_t const in[9] = {100, 200, 300, 110, 210, 310, 120, 220, 320};
    // One row per input, each holding its L and R levels. In the first frame R is (200 * 500 + 300
    // * 500) / 1000 = 250.
    int64_t const m[6] = {1000, 0, 0, 500, 0, 500};
    int16_t out[6];
    DownMix(in, out, 3, 3, m);
    EXPECT_EQ(std::vector<int16_t>(out, out + 6), (std::vector<int16_t>{100, 250, 110, 260, 120, 270}));

    // The same samples as in, one array per channel, so PlanarMix must give exactly what DownMix
    // gave.
    int16_t const p0[3] = {100, 110, 120};
    int16_t const p1[3] = {200, 210, 220};
    int16_t const p2[3] = {300, 310, 320};
    int16_t const* planes[3] = {p0, p1, p2};
    int16_t planar[6];
    PlanarMix(planes, planar, 3, 3, m);
    EXPECT_EQ(std::vector<int16_t>(planar, planar + 6), std::vector<int16_t>(out, out + 6));

    int16_t silent[4] = {7, 7, 7, 7};
    // Zero input channels over two frames: nothing is summed, but the four output samples must
    // still be overwritten with 0.
    DownMix(in, silent, 0, 2, m);
    EXPECT_EQ(std::vector<int16_t>(silent, silent + 4), (std::vector<int16_t>(4, 0)));
}

TEST(AudioMixConvertTest, KeepsTheUpperHalfOfWholeSamples) {
    // The upper half of 0x80010000 is 0x8001, which is -32767 as a signed 16-bit value, so the
    // sign has to survive the conversion.
    int32_t const in[2] = {0x12345678, static_cast<int32_t>(0x80010000)};
    struct Case {
        // The length is in input bytes, four to a sample. 6 bytes hold one whole sample and the
        // two left over are ignored; 3 bytes hold none.
        int bytes;
        std::vector<int16_t> want;
    } const cases[] = {{8, {0x1234, -32767}}, {6, {0x1234, 99}}, {3, {99, 99}}, {0, {99, 99}}};
    for (auto const& c : cases) {
        // 99 marks the elements ConvertS32ToS16 must leave alone.
        int16_t out[2] = {99, 99};
        ConvertS32ToS16(in, out, c.bytes);
        EXPECT_EQ(std::vector<int16_t>(out, out + 2), c.want) << c.bytes;
    }
}

}  // namespace
