// The Dolby audio scaler applies each output track's gain to the Dolby PCM
// copies only, clipping to +-32767.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "codecs/dolby_audio_scaler.h"
#include "media/aplofile.h"
#include "support/test_support.h"

namespace {

// The scaler takes a plain function for its reports, which cannot carry a reference to the test,
// so the collected texts live in a static list.
std::vector<std::string>& reports() {
    static std::vector<std::string> r;
    return r;
}

// Formats the message in printf style and stores it; texts longer than 255 characters are cut.
void report(char const* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    reports().emplace_back(text);
}

class DolbyAudioScalerTest : public quarlo_test::LogCaptureTest {
protected:
    // The report list outlives each test, so it is cleared here. The graph and output queue are
    // attached before any message is consumed.
    DolbyAudioScalerTest() : quarlo_test::LogCaptureTest(3), scaler(gains, &report) {
        // Output audio tracks 0 and 1 are media indices 1 and 2.
        graph.tracks_.note(0, MediaIndexProvider::E_VIDEO_TRACK);
        graph.tracks_.note(1, MediaIndexProvider::E_AUDIO_TRACK);
        graph.tracks_.note(2, MediaIndexProvider::E_AUDIO_TRACK);
        scaler.graph = &graph;
        scaler.outQ = &out;
        reports().clear();
    }
    ~DolbyAudioScalerTest() override {
        while (out.Count() > 0) static_cast<GraphMessage*>(out.Get(-1))->Decref();
    }

    // The samples after passing through, which must pass m on.
    std::vector<int16_t> pass(GraphMessage* m) {
        // Checks that the very same message comes out, then copies its samples before Decref gives
        // up the reference. A message without a frame yields an empty vector.
        scaler.Consume(m);
        auto* got = static_cast<GraphMessage*>(out.Get(-1));
        EXPECT_EQ(got, m);
        std::vector<int16_t> s;
        if (got != nullptr && got->frame) {
            auto const* p = reinterpret_cast<int16_t const*>(got->frame->data.bytes());
            s.assign(p, p + got->frame->data.size() / 2);
        }
        if (got != nullptr) got->Decref();
        return s;
    }

    // Builds a message around a copy of the samples; the reference it starts with is the one that
    // the reader of the output queue gives up.
    static GraphMessage* frame(int index, uint8_t flags, std::vector<int16_t> const& samples) {
        auto* m = new GraphMessage();
        m->frame = std::make_shared<APFrame>();
        m->frame->mediaIndex = static_cast<uint8_t>(index);
        m->frame->flags = flags;
        m->frame->data.assign(reinterpret_cast<unsigned char const*>(samples.data()), samples.size() * 2);
        return m;
    }

    // One inner list per output track, in dB. The Dolby copies use its second entry: +6 for track
    // 0 and -6 for track 1.
    quarlo::AudioGain gains{"[[0,6],[-6,-6]]"};
    quarlo::GenericGraph graph{"scaler"};
    Queue out{-1};
    // Declared last, so the gains it is built with exist before it and are destroyed after it.
    quarlo::DolbyAudioScaler scaler;
};

// +6 dB is a factor of about 1.9953 and -6 dB about 0.5012, and results are cut towards zero:
// 16000 gives 31924, 3 gives 5.99 and so 5, and -3 at -6 dB gives -1. The lower limit is -32767,
// not -32768.
TEST_F(DolbyAudioScalerTest, DolbyFramesTakeTheirTracksGain) {
    std::vector<int16_t> const in = {20000, -20000, 3, -3, 16000, -32768, 0};
    struct Case {
        int index;
        uint8_t flags;
        std::vector<int16_t> want;
    } const cases[] = {
        {1, AP_FRAME_DOLBY, {32767, -32767, 5, -5, 31924, -32767, 0}},  // +6 dB (sub-track 1)
        {2, AP_FRAME_DOLBY | AP_FRAME_KEY, {10023, -10023, 1, -1, 8018, -16422, 0}},  // -6 dB
        {1, AP_FRAME_KEY, in},  // not Dolby: untouched
    };
    for (auto const& c : cases) EXPECT_EQ(pass(frame(c.index, c.flags, in)), c.want) << c.index;
    EXPECT_TRUE(reports().empty());

    gains.setGain(0.0, 0, 1);
    // The new gain applies to the next message without rebuilding the scaler. At 0 dB even -32768
    // stays, though clipping would have made it -32767.
    EXPECT_EQ(pass(frame(1, AP_FRAME_DOLBY, in)), in);  // 0 dB: unchanged
}

// A gain whose factor is beyond what a double holds (7000 dB) clips every
// sample; silence stays silence rather than becoming 0 x infinity.
TEST_F(DolbyAudioScalerTest, AGainTooLargeForADoubleClipsAndKeepsSilence) {
    // The factor would be 10 to the power 7000 / 20 = 350, while a double ends near 1.8e308.
    gains.setGain(7000.0, 0, 1);
    EXPECT_EQ(pass(frame(1, AP_FRAME_DOLBY, {0, 20000, -20000, 1, 0})),
              (std::vector<int16_t>{0, 32767, -32767, 32767, 0}));
}

TEST_F(DolbyAudioScalerTest, UnscalableMessagesAreReportedAndPassedOn) {
    std::vector<int16_t> const in = {20000, -20000};
    EXPECT_EQ(pass(frame(5, AP_FRAME_DOLBY, in)), in);  // no output track
    EXPECT_EQ(pass(frame(1, AP_FRAME_DOLBY, {})), std::vector<int16_t>{});
    auto* bare = new GraphMessage();
    EXPECT_EQ(pass(bare), std::vector<int16_t>{});
    // A null message is reported but not passed on, so the queue must stay empty; the three before
    // it were each delivered.
    scaler.Consume(nullptr);
    EXPECT_EQ(out.Count(), 0);
    // The list is compared in order, one report for each of the four calls.
    EXPECT_EQ(reports(), (std::vector<std::string>{"Encountered out-of-range media index 5c!",
                                                    "Received graph message without data!",
                                                    "Received malformed graph message!",
                                                    "Received NULL graph message!"}));
}

TEST_F(DolbyAudioScalerTest, OddByteCountLeavesTheLastByte) {
    auto* m = frame(1, AP_FRAME_DOLBY, {20000, 100});
    unsigned char bytes[5] = {0x20, 0x4E, 0x64, 0x00, 0x7F};  // 20000, 100, one stray byte
    m->frame->data.assign(bytes, 5);
    scaler.Consume(m);
    // Read directly and not through pass, which would drop the odd last byte when it divides the
    // size by 2.
    auto* got = static_cast<GraphMessage*>(out.Get(-1));
    ASSERT_EQ(got, m);
    auto const& d = got->frame->data;
    EXPECT_EQ(d[0] | d[1] << 8, 32767);
    // Rebuilds the little-endian sample: 100 at +6 dB is 199.5, cut to 199. The stray fifth byte
    // must come through unscaled.
    EXPECT_EQ(d[2] | d[3] << 8, 199);
    EXPECT_EQ(d[4], 0x7F);
    EXPECT_TRUE(logged("QZ_ASSERT(z % sizeof(TData) == 0) failed"));
    got->Decref();
}

}  // namespace
