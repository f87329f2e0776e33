// The audio mixer component: mono inputs placed on channel positions of one
// stereo output, aligned by sample count, with the slower input gating.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "codecs/audio_mixer.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "support/test_support.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace {

class AudioMixerTestGraph : public Graph {
public:
    AudioMixerTestGraph() : Graph("mixer test") {}
    void BuildGraph() override {}
    long long QueryInt(char const* key) override {
        if (std::string(key) == "sampleRate") return rate;
        throw QueryFailed(key);
    }
    long long rate = 48000;
};

class AudioMixerTest : public quarlo_test::LogCaptureTest {
protected:
    AudioMixerTest() {
        g.tracks_.note(0, MediaIndexProvider::E_VIDEO_TRACK);
        for (int i = 1; i <= 4; ++i) g.tracks_.note(i, MediaIndexProvider::E_AUDIO_TRACK);
    }
    void TearDown() override {
        for (auto* m : outputs) m->Decref();
        while (out.Count() > 0) static_cast<GraphMessage*>(out.Get(-1))->Decref();
        LogCaptureTest::TearDown();
    }

    // A mixer of input track t on position p for each pair.
    std::unique_ptr<AudioMixer> make(std::vector<std::pair<int, int>> const& inputs) {
        quarlo::AMix mix;
        for (auto [track, pos] : inputs) {
            mix.trackToChannel[track] = pos;
            mix.channelToTrack[pos] = track;
        }
        auto mixer = std::make_unique<AudioMixer>(0, mix, "amix_0");
        mixer->graph = &g;
        mixer->outQ = &out;
        return mixer;
    }

    std::shared_ptr<APAudioCodecInfo> info(int index, int channels = 1, int fmt = 1, int rate = 48000) {
        auto ai = std::make_shared<APAudioCodecInfo>();
        ai->mediaIndex = static_cast<uint8_t>(index);
        ai->channels = static_cast<uint8_t>(channels);
        ai->sampleFormat = static_cast<uint16_t>(fmt);
        ai->sampleRate = static_cast<uint32_t>(rate);
        return ai;
    }

    // A 16-bit message whose sample i is first + i.
    static GraphMessage* pcm(std::shared_ptr<APAudioCodecInfo> const& ai, int samples, int first, int64_t pts = 0) {
        auto* m = new GraphMessage();
        m->ai = ai;
        m->frame = std::make_shared<APFrame>();
        m->frame->mediaIndex = ai->mediaIndex;
        m->frame->pts = m->frame->dts = pts;
        m->frame->dur = static_cast<uint64_t>(samples);
        size_t const n = static_cast<size_t>(samples) * ai->channels;
        auto* s = reinterpret_cast<int16_t*>(m->frame->data.alloc(n * 2));
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>(first + static_cast<int>(i));
        return m;
    }

    // Everything that left so far, in order (released in TearDown).
    std::vector<GraphMessage*> take() {
        std::vector<GraphMessage*> got;
        while (out.Count() > 0) {
            got.push_back(static_cast<GraphMessage*>(out.Get(-1)));
            outputs.push_back(got.back());
        }
        return got;
    }

    static int16_t sample(GraphMessage const* m, size_t i) {
        return reinterpret_cast<int16_t const*>(m->frame->data.bytes())[i];
    }

    AudioMixerTestGraph g;
    Queue out{-1};
    std::vector<GraphMessage*> outputs;
};

TEST_F(AudioMixerTest, LeftAndRightInputsKeepTheirSides) {
    auto mixer = make({{0, 0}, {1, 1}});
    mixer->Init();
    EXPECT_TRUE(g.trackChanges_.verify(1, MediaIndexProvider::E_AUDIO_TRACK));
    EXPECT_FALSE(g.trackChanges_.verify(2, MediaIndexProvider::E_AUDIO_TRACK));
    auto const left = info(1);
    auto const right = info(2);
    GraphMessage* l = pcm(left, 2048, 100, 5000);
    l->meta["from_left"] = 1;
    mixer->Consume(l);
    EXPECT_TRUE(take().empty());
    mixer->Consume(pcm(right, 2048, -3000, 7));
    auto got = take();
    ASSERT_EQ(got.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
        GraphMessage const* m = got[k];
        EXPECT_EQ(m->frame->pts, static_cast<int64_t>(1024 * k));
        EXPECT_EQ(m->frame->dts, m->frame->pts);
        EXPECT_EQ(m->frame->dur, 1024u);
        EXPECT_EQ(m->frame->mediaIndex, 2);
        EXPECT_EQ(m->ai->mediaIndex, 2);
        EXPECT_EQ(m->ai->channels, 2);
        EXPECT_EQ(m->ai->sampleFormat, 1);
        EXPECT_EQ(m->ai->codecID, 0);
        ASSERT_EQ(m->frame->data.size(), 4096u);
        for (size_t i = 0; i < 1024; i += 97) {
            EXPECT_EQ(sample(m, 2 * i), 100 + static_cast<int>(1024 * k + i));
            EXPECT_EQ(sample(m, 2 * i + 1), -3000 + static_cast<int>(1024 * k + i));
        }
        EXPECT_EQ(m->GetMeta()["from_left"].asInt(), 1);
    }
}

TEST_F(AudioMixerTest, CentrePositionFeedsBothSidesAtPoint707) {
    auto mixer = make({{2, 2}});
    mixer->Init();
    mixer->Consume(pcm(info(3), 1024, 10000));
    auto got = take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->frame->mediaIndex, 3);
    for (size_t i : {0u, 500u, 1023u}) {
        int const want = (10000 + static_cast<int>(i)) * 707 / 1000;
        EXPECT_EQ(sample(got[0], 2 * i), want);
        EXPECT_EQ(sample(got[0], 2 * i + 1), want);
    }
}

TEST_F(AudioMixerTest, SlowerInputGatesAndTheTailEndsAtTheFurthestInput) {
    auto mixer = make({{0, 0}, {1, 1}});
    mixer->Init();
    auto const a = info(1);
    auto const b = info(2);
    for (int k = 0; k < 3; ++k) mixer->Consume(pcm(a, 1000, 1000 * k + 1));
    EXPECT_TRUE(take().empty());
    mixer->Consume(pcm(b, 1500, -1));
    auto got = take();
    ASSERT_EQ(got.size(), 1u);  // only the first 1024 samples have both inputs
    EXPECT_EQ(got[0]->frame->pts, 0);

    mixer->Cleanup();
    got = take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->frame->pts, 1024);
    EXPECT_EQ(got[0]->frame->dur, 1024u);
    EXPECT_EQ(got[1]->frame->pts, 2048);
    EXPECT_EQ(got[1]->frame->dur, 3000u - 2048u);
    EXPECT_EQ(got[1]->frame->data.size(), (3000u - 2048u) * 4);
    // b ended at 1500: its side of the tail is silent.
    EXPECT_EQ(sample(got[0], 2 * 475 + 1), -1 + 1499);
    EXPECT_EQ(sample(got[0], 2 * 476 + 1), 0);
    EXPECT_EQ(sample(got[1], 0), 2049);
    EXPECT_EQ(sample(got[1], 1), 0);
}

TEST_F(AudioMixerTest, FloatInputAtAnotherRateIsResampledToSixteenBitFirst) {
    g.rate = 44100;
    auto mixer = make({{0, 0}});
    mixer->Init();
    auto ai = info(1, 1, AV_SAMPLE_FMT_FLT, 48000);
    auto* m = new GraphMessage();
    m->ai = ai;
    m->frame = std::make_shared<APFrame>();
    m->frame->mediaIndex = 1;
    m->frame->dur = 1;  // the byte count decides
    auto* f = reinterpret_cast<float*>(m->frame->data.alloc(9600 * sizeof(float)));
    for (int i = 0; i < 9600; ++i) f[i] = 0.25f;
    mixer->Consume(m);
    mixer->Cleanup();
    auto got = take();
    ASSERT_FALSE(got.empty());
    uint64_t total = 0;
    for (auto* o : got) {
        EXPECT_EQ(o->ai->sampleRate, 44100u);
        total += o->frame->dur;
    }
    EXPECT_NEAR(static_cast<double>(total), 8820.0, 64.0);
    EXPECT_NEAR(sample(got[1], 2 * 100), 8192, 2);  // 0.25 of full scale, on the left
    EXPECT_EQ(sample(got[1], 2 * 100 + 1), 0);
}

// A rate change holds back its last samples until the stream ends: the
// output of one second of input is one second long, up to its last sample.
TEST_F(AudioMixerTest, ResampledInputKeepsItsLastSamplesAtTheEnd) {
    g.rate = 44100;
    auto mixer = make({{0, 0}});
    mixer->Init();
    auto const ai = info(1, 1, 1, 48000);
    for (int k = 0; k < 48; ++k) {
        GraphMessage* m = pcm(ai, 1000, 0, 1000 * k);
        auto* s = reinterpret_cast<int16_t*>(m->frame->data.bytes());
        for (int i = 0; i < 1000; ++i) s[i] = 6000;
        mixer->Consume(m);
    }
    mixer->Cleanup();
    auto got = take();
    ASSERT_FALSE(got.empty());
    uint64_t total = 0;
    for (auto* o : got) total += o->frame->dur;
    EXPECT_NEAR(static_cast<double>(total), 44100.0, 1.0);
    GraphMessage const* last = got.back();
    ASSERT_GT(last->frame->dur, 0u);
    EXPECT_NEAR(sample(last, 2 * (last->frame->dur - 1)), 6000, 600);
}

// An input whose rate changes mid-stream gets a new converter; the old one's
// last samples still go out, ahead of the new rate's: half a second at 48 kHz
// and half a second at 32 kHz make one second at 44.1 kHz.
TEST_F(AudioMixerTest, RateChangeKeepsTheOldConvertersLastSamples) {
    g.rate = 44100;
    auto mixer = make({{0, 0}});
    mixer->Init();
    for (int rate : {48000, 32000}) {
        auto const ai = info(1, 1, 1, rate);
        for (int k = 0; k < rate / 2000; ++k) {
            GraphMessage* m = pcm(ai, 1000, 0, 1000 * k);
            std::fill_n(reinterpret_cast<int16_t*>(m->frame->data.bytes()), 1000, int16_t{6000});
            mixer->Consume(m);
        }
    }
    mixer->Cleanup();
    uint64_t total = 0;
    for (auto* o : take()) total += o->frame->dur;
    EXPECT_NEAR(static_cast<double>(total), 44100.0, 1.0);
}

// An input that comes back to the output's rate needs no converter any more:
// the samples the old one still holds go out before the new ones, not after
// the end of the stream.
TEST_F(AudioMixerTest, ReturnToTheOutputRateKeepsTheOrderOfSamples) {
    g.rate = 48000;
    auto mixer = make({{0, 0}});
    mixer->Init();
    struct Part {
        int rate;
        int16_t level;
    } const parts[] = {{44100, 6000}, {48000, -6000}};
    for (Part const& part : parts) {
        auto const ai = info(1, 1, 1, part.rate);
        for (int k = 0; k < part.rate / 2000; ++k) {
            GraphMessage* m = pcm(ai, 1000, 0, 1000 * k);
            std::fill_n(reinterpret_cast<int16_t*>(m->frame->data.bytes()), 1000, part.level);
            mixer->Consume(m);
        }
    }
    mixer->Cleanup();
    auto const got = take();
    ASSERT_FALSE(got.empty());
    uint64_t total = 0;
    for (auto* o : got) total += o->frame->dur;
    EXPECT_NEAR(static_cast<double>(total), 22000.0 * 48000 / 44100 + 24000, 1.0);
    GraphMessage const* last = got.back();
    ASSERT_GE(last->frame->dur, 32u);
    for (uint64_t i = last->frame->dur - 32; i < last->frame->dur; ++i) {
        EXPECT_EQ(sample(last, 2 * i), -6000) << i;
    }
}

TEST_F(AudioMixerTest, OtherMessagesPassAndStereoInputsFail) {
    auto mixer = make({{0, 0}, {1, 1}});
    mixer->Init();
    auto const mono = info(1);
    GraphMessage* dolby = pcm(mono, 1024, 0);
    dolby->frame->flags = AP_FRAME_DOLBY;
    GraphMessage* other = pcm(info(3), 1024, 0);
    GraphMessage* encoded = pcm(mono, 10, 0);
    encoded->ai = info(1);
    encoded->ai->codecID = 86018;
    for (GraphMessage* m : {dolby, other, encoded}) {
        mixer->Consume(m);
        auto got = take();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], m);
    }
    GraphMessage* stereo = pcm(info(2, 2), 1024, 0);
    EXPECT_EQ(quarlo_test::error_text([&] { mixer->Consume(stereo); }), "mixed tracks must be mono");
    auto got = take();
    ASSERT_EQ(got.size(), 1u);  // passed on, not lost
    EXPECT_EQ(got[0], stereo);
}

// Media indices of stored streams run to 255; the mixer's tables hold 64.
// An index past them (65 would alias input 1) is not mixed.
// A sample format no converter reads fails the mixer; the message is
// released and nothing is mixed from it.
TEST_F(AudioMixerTest, UnknownSampleFormatFailsAndReleasesTheMessage) {
    auto mixer = make({{0, 0}});
    mixer->Init();
    auto* m = pcm(info(1, 1, 1, 44100), 1024, 0);
    m->ai = info(1, 1, 77, 44100);
    m->Incref();
    EXPECT_NE(quarlo_test::error_text([&] { mixer->Consume(m); }), "");
    EXPECT_EQ(m->Refcount(), 1);
    m->Decref();
    EXPECT_TRUE(take().empty());
}

TEST_F(AudioMixerTest, AudioOfAMediaIndexPastTheTablesIsPassedOn) {
    auto mixer = make({{0, 0}});
    mixer->Init();
    for (int index : {64, 65, 255}) {
        GraphMessage* m = pcm(info(index), 1024, 0);
        mixer->Consume(m);
        auto got = take();
        ASSERT_EQ(got.size(), 1u) << index;
        EXPECT_EQ(got[0], m);
    }
}

TEST_F(AudioMixerTest, InitRefusesEmptyAndOversizedMaps) {
    EXPECT_NE(quarlo_test::error_text([&] { make({})->Init(); }), "");
    std::vector<std::pair<int, int>> many;
    for (int t = 0; t < 17; ++t) many.emplace_back(t, t);
    EXPECT_NE(quarlo_test::error_text([&] { make(many)->Init(); }), "");
    // A track the graph does not have.
    EXPECT_NE(quarlo_test::error_text([&] { make({{9, 0}})->Init(); }), "");
}

TEST_F(AudioMixerTest, SampleFormatChangeRebuildsTheConverter) {
    // 32-bit, then float, then 32-bit again, all a quarter of full scale.
    g.rate = 48000;
    auto mixer = make({{0, 0}});
    mixer->Init();
    for (int fmt : {AV_SAMPLE_FMT_S32, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_S32}) {
        auto* m = new GraphMessage();
        m->ai = info(1, 1, fmt, 48000);
        m->frame = std::make_shared<APFrame>();
        m->frame->mediaIndex = 1;
        m->frame->dur = 1024;
        if (fmt == AV_SAMPLE_FMT_FLT) {
            std::fill_n(reinterpret_cast<float*>(m->frame->data.alloc(1024 * 4)), 1024, 0.25f);
        } else {
            std::fill_n(reinterpret_cast<int32_t*>(m->frame->data.alloc(1024 * 4)), 1024, 0x20000000);
        }
        mixer->Consume(m);
    }
    mixer->Cleanup();
    auto const got = take();
    ASSERT_EQ(got.size(), 3u);
    for (size_t k = 0; k < got.size(); ++k) {
        ASSERT_EQ(got[k]->frame->dur, 1024u);
        for (size_t i = 0; i < 1024; i += 101) EXPECT_EQ(sample(got[k], 2 * i), 8192) << k << " " << i;
    }
}

}  // namespace
