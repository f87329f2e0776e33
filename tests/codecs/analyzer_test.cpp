// The analyzer component: per-track loudness and the questions file jobs
// ask after an analysis run, caption channels, frame rate and track ends.
#include <gtest/gtest.h>

#include <json/value.h>

#include <cmath>
#include <map>
#include <vector>

#include "captions/captionparser.h"
#include "codecs/analyzer.h"
#include "codecs/replaygain.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "support/test_support.h"

namespace {

// Stands in for the graph around the analyzer: it keeps the JSON the analyzer reports and answers
// one query, the duration.
class AnalyzerTestGraph : public Graph {
public:
    AnalyzerTestGraph() : Graph("analyzer test") {}
    void BuildGraph() override {}
    // A later report under the same key replaces the earlier one, so a test sees just the latest
    // value.
    void SetJSON(char const* key, Json::Value const& value) override { json[key] = value; }
    // With duration left at 0, even the "duration" query throws QueryFailed, so a test that sets
    // nothing runs with an unknown length.
    double QueryDouble(char const* key) override {
        if (std::string(key) == "duration" && duration > 0) return duration;
        throw QueryFailed(key);
    }
    std::map<std::string, Json::Value> json;
    double duration = 0;
};

class AnalyzerTest : public quarlo_test::LogCaptureTest {
protected:
    AnalyzerTest() : quarlo_test::LogCaptureTest(2) {
        a.graph = &g;
        a.outQ = &out;
    }
    // A test stopped early by an ASSERT can leave messages in the queue, and each still holds a
    // reference that has to be dropped here.
    void TearDown() override {
        while (out.Count() > 0) static_cast<GraphMessage*>(out.Get(-1))->Decref();
        LogCaptureTest::TearDown();
    }

    static std::shared_ptr<APAudioCodecInfo> audio_info(int index, int rate, int channels = 2) {
        auto ai = std::make_shared<APAudioCodecInfo>();
        ai->mediaIndex = static_cast<uint8_t>(index);
        ai->channels = static_cast<uint8_t>(channels);
        ai->sampleFormat = 1;
        ai->sampleRate = static_cast<uint32_t>(rate);
        return ai;
    }

    // n frames of a tone of the given amplitude, as fed to meter too.
    void feed(std::shared_ptr<APAudioCodecInfo> const& ai, int64_t pts, int n, double amplitude,
              ReplayGain* meter = nullptr) {
        std::vector<int16_t> s(static_cast<size_t>(n) * ai->channels);
        // The phase comes from pts + i, not from i alone, so blocks fed with consecutive pts join
        // into one unbroken tone. At 48000 Hz a 500 Hz period is 96 samples. Every channel gets
        // the same value.
        for (int i = 0; i < n; ++i) {
            for (int c = 0; c < ai->channels; ++c) {
                s[static_cast<size_t>(i) * ai->channels + c] =
                    static_cast<int16_t>(amplitude * std::sin(2 * M_PI * 500 * double(pts + i) / ai->sampleRate));
            }
        }
        // The reference meter gets the very samples the analyzer will get, which is why the gains
        // can later be compared as equal and not just as near.
        if (meter != nullptr) meter->Analyze(s.data(), n);
        auto* m = new GraphMessage();
        m->ai = ai;
        m->frame = std::make_shared<APFrame>();
        m->frame->mediaIndex = ai->mediaIndex;
        m->frame->pts = m->frame->dts = pts;
        m->frame->dur = static_cast<uint64_t>(n);
        // The length is in bytes: 1000 stereo frames are 2000 values, so 4000 bytes.
        m->frame->data.assign(reinterpret_cast<unsigned char const*>(s.data()), s.size() * 2);
        a.Consume(m);
        // The analyzer passes each message on, one out for one in. The test then owns that
        // reference and drops it.
        EXPECT_EQ(out.Count(), 1);
        static_cast<GraphMessage*>(out.Get(-1))->Decref();
    }

    // An unanswered key is reported here by name, but the test goes on with whatever v holds.
    double query_double(char const* key) {
        double v = -1;
        EXPECT_TRUE(a.QueryDouble(key, v)) << key;
        return v;
    }
    long long query_int(char const* key) {
        long long v = -1;
        EXPECT_TRUE(a.QueryInt(key, v)) << key;
        return v;
    }

    // The graph and the queue are declared before the analyzer that points to them, so they are
    // destroyed after it.
    AnalyzerTestGraph g;
    Queue out{-1};
    Analyzer a;
};

TEST_F(AnalyzerTest, TrackGainsAndTheLargestAfterTheEnd) {
    auto const loud = audio_info(1, 48000);
    auto const quiet = audio_info(2, 48000);
    ReplayGain loudRef(2, 48000);
    ReplayGain quietRef(2, 48000);
    // Both tracks get 48 blocks of 1000 samples, one second each, in turns, so the analyzer has to
    // keep their measurements apart.
    for (int k = 0; k < 48; ++k) {
        feed(loud, 1000 * k, 1000, 12000, &loudRef);
        feed(quiet, 1000 * k, 1000, 2000, &quietRef);
    }
    a.Cleanup();
    double const g0 = loudRef.CalculateGain();
    double const g1 = quietRef.CalculateGain();
    // The quiet track needs the larger gain. Without this difference the check of "gain" below
    // could not tell which track it was taken from.
    ASSERT_LT(g0, g1);
    // The number in the key counts tracks from 0 and is not the media index: index 1 answers as
    // gain_0, index 2 as gain_1.
    EXPECT_DOUBLE_EQ(query_double("gain_0"), g0);
    EXPECT_DOUBLE_EQ(query_double("gain_1"), g1);
    EXPECT_DOUBLE_EQ(query_double("gain"), g1);
    // A track number that does not exist is answered with 0, not refused.
    EXPECT_DOUBLE_EQ(query_double("gain_7"), 0.0);
    EXPECT_EQ(query_int("resample"), 0);
    EXPECT_EQ(query_int("analyzePercent"), 100);  // no duration known, but finished

    Json::Value ends;
    ASSERT_TRUE(a.QueryJSON("trackEnds", ends));
    // The array holds the number 48000, then one pair of media index and pts per track. The pts is
    // where the last block starts, 1000 * 47 = 47000, not where it ends.
    ASSERT_EQ(ends.size(), 3u);
    EXPECT_EQ(ends[0u].asInt(), 48000);
    EXPECT_EQ(ends[1u][0u].asInt(), 1);
    EXPECT_EQ(ends[1u][1u].asInt64(), 47000);
    EXPECT_EQ(ends[2u][0u].asInt(), 2);
    EXPECT_EQ(ends[2u][1u].asInt64(), 47000);
}

// One channel measures as the same signal on both channels of a pair (the
// stereo form of a mono file), not 3 dB quieter or louder.
TEST_F(AnalyzerTest, MonoTrackMeasuresLikeItsSignalOnBothChannels) {
    auto const mono = audio_info(1, 48000, 1);
    auto const pair = audio_info(2, 48000, 2);
    for (int k = 0; k < 48; ++k) {
        feed(mono, 1000 * k, 1000, 3000);
        feed(pair, 1000 * k, 1000, 3000);
    }
    a.Cleanup();
    double const g0 = query_double("gain_0");
    EXPECT_GT(g0, 3.0);  // measured, not the empty answer
    // The tolerance is far below 3 dB, so counting the single channel once instead of twice would
    // fail here.
    EXPECT_NEAR(g0, query_double("gain_1"), 0.011);
}

TEST_F(AnalyzerTest, ProgressResampleAndTheTenSecondReport) {
    g.duration = 20;
    auto const ai = audio_info(1, 44100, 1);
    feed(ai, 0, 4410, 8000);
    EXPECT_EQ(query_int("resample"), 1);  // 44.1 kHz is measurable, but not the engine's rate
    feed(ai, 441000, 4410, 8000);         // 10 s in
    // The second frame starts at 441000 / 44100 = 10 s of the 20 set above, hence 50 percent.
    EXPECT_EQ(query_int("analyzePercent"), 50);
    EXPECT_TRUE(logged("gain is "));
    // The caption status is sent with the report even though this test fed no captions.
    EXPECT_EQ(g.json.count("status_cc_last_seen"), 1u);

    // An analyzer with no graph, no queue and no input still answers "resample", and
    // force_resample alone turns the answer to 1.
    Analyzer fresh;
    long long v = 0;
    EXPECT_TRUE(fresh.QueryInt("resample", v));
    EXPECT_EQ(v, 0);
    fresh.SetInt("force_resample", 1);
    EXPECT_TRUE(fresh.QueryInt("resample", v));
    EXPECT_EQ(v, 1);
    EXPECT_FALSE(fresh.QueryInt("unknown", v));
}

TEST_F(AnalyzerTest, CaptionChannelsFrameRateAndTimecodes) {
    auto ci = std::make_shared<APCaptionInfo>();
    ci->mediaIndex = 3;
    APFrame model;
    model.mediaIndex = 3;
    // CC1 (field 1, first data channel) and CC3 (field 2, first data channel).
    unsigned char const triplets[] = {0xFC, 0x94, 0x2C, 0xFD, 0x94, 0x2C};
    auto* c = new GraphMessage();
    c->ci = ci;
    c->frame.reset(quarlo::make_cc_frame(model, 100, triplets, 2));
    a.Consume(c);
    static_cast<GraphMessage*>(out.Get(-1))->Decref();

    auto vi = std::make_shared<APVideoCodecInfo>();
    vi->mediaIndex = 0;
    // Frames 1600 ticks apart against the 48000 rate of the attached audio info give 48000 / 1600
    // = 30 fps.
    for (int k = 0; k < 3; ++k) {
        auto* v = new GraphMessage();
        v->vi = vi;
        v->ai = audio_info(1, 48000);
        v->frame = std::make_shared<APFrame>();
        v->frame->mediaIndex = 0;
        v->frame->pts = v->frame->dts = 1600 * k;
        // Just the middle frame carries a timecode, so the query after the third one shows that it
        // is remembered.
        if (k == 1) {
            v->meta["seenTimecode"] = 1;
            // Hours, minutes, seconds and frames take one byte each, from the top down:
            // 1:02:03;04.
            v->meta["timecode"] = (1 << 24) | (2 << 16) | (3 << 8) | 4;
            v->meta["captured"] = Json::Int64(1700000000123);
        }
        a.Consume(v);
        static_cast<GraphMessage*>(out.Get(-1))->Decref();
    }
    EXPECT_DOUBLE_EQ(query_double("fps"), 30.0);
    EXPECT_EQ(query_int("sourceHasRealTimecodes"), 1);
    EXPECT_EQ(query_int("timecode"), (1 << 24) | (2 << 16) | (3 << 8) | 4);

    // 480000 / 48000 = 10 s, which sets off the report.
    feed(audio_info(1, 48000), 480000, 480, 1000);  // the ten-second report
    ASSERT_EQ(g.json.count("status_cc_last_seen"), 1u);
    Json::Value const& seen = g.json["status_cc_last_seen"];
    EXPECT_TRUE(seen.isMember("1"));
    EXPECT_TRUE(seen.isMember("3"));
    EXPECT_FALSE(seen.isMember("2"));
    EXPECT_FALSE(seen.isMember("4"));
    // The .123 is the millisecond part of "captured", and pts 1600 belongs to the frame that
    // carried the timecode, not to the latest one.
    EXPECT_TRUE(logged(".123 timecode: 1:02:03;04 pts: 1600"));
    EXPECT_EQ(query_int("timecode"), -1);  // reported, then forgotten
}

}  // namespace
