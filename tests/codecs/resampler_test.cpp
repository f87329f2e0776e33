// The file-analysis resampler: raw audio to 16-bit with few channels, and the
// move of every track to 48 kHz when a rate cannot be analysed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "codecs/decoders.h"
#include "codecs/resampler.h"
#include "format_switch_test_support.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "support/test_support.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace {

class RecordingGraph : public Graph {
public:
    RecordingGraph() : Graph("resampler test") {}
    void BuildGraph() override {}
    void SetInt(char const* key, long long value) override { ints[key] = value; }
    std::map<std::string, long long> ints;
};

class ResamplerTest : public quarlo_test::LogCaptureTest {
protected:
    ResamplerTest() { wire(r); }
    void wire(Resampler& c) {
        c.outQ = &out;
        c.graph = &g;
    }
    ~ResamplerTest() override {
        while (out.Count() > 0) static_cast<GraphMessage*>(out.Get(-1))->Decref();
    }

    static std::shared_ptr<APAudioCodecInfo> info(int rate, int channels, int fmt, int index = 1, int codec = 0) {
        auto ai = std::make_shared<APAudioCodecInfo>();
        ai->mediaIndex = static_cast<uint8_t>(index);
        ai->codecID = codec;
        ai->sampleRate = static_cast<uint32_t>(rate);
        ai->channels = static_cast<uint8_t>(channels);
        ai->sampleFormat = static_cast<uint16_t>(fmt);
        return ai;
    }

    // Passes one frame of samples zeroed samples through; returns the message
    // that left (owned by the fixture's queue clean-up through keep).
    GraphMessage* send(std::shared_ptr<APAudioCodecInfo> const& ai, int index, int64_t pts, int samples,
                       uint8_t flags = 0) {
        auto* m = new GraphMessage();
        m->ai = ai;
        m->frame = std::make_shared<APFrame>();
        m->frame->mediaIndex = static_cast<uint8_t>(index);
        m->frame->flags = flags;
        m->frame->pts = m->frame->dts = pts;
        m->frame->dur = static_cast<uint64_t>(samples);
        size_t const n = static_cast<size_t>(samples) * ai->channels *
                         static_cast<size_t>(av_get_bytes_per_sample(static_cast<AVSampleFormat>(ai->sampleFormat)));
        std::memset(m->frame->data.alloc(n), 0, n);
        r.Consume(m);
        EXPECT_EQ(out.Count(), 1);
        auto* got = static_cast<GraphMessage*>(out.Get(-1));
        kept.emplace_back(got);
        return got;
    }

    // Takes every message that left (released in TearDown), checks that each
    // starts where the one before ended and that its bytes hold its samples;
    // returns where the last one ends.
    int64_t take_contiguous(GraphMessage const** last = nullptr) {
        int64_t end = 0;
        while (out.Count() > 0) {
            auto* f = static_cast<GraphMessage*>(out.Get(-1));
            kept.push_back(f);
            EXPECT_EQ(f->frame->pts, end);
            EXPECT_EQ(f->frame->data.size(), f->frame->dur * 2u * f->ai->channels);
            end = f->frame->pts + static_cast<int64_t>(f->frame->dur);
            if (last != nullptr) *last = f;
        }
        return end;
    }

    void TearDown() override {
        for (auto* m : kept) m->Decref();
        kept.clear();
        LogCaptureTest::TearDown();
    }

    RecordingGraph g;
    Queue out{-1};
    Resampler r;
    std::vector<GraphMessage*> kept;
};

TEST_F(ResamplerTest, SupportedRateBecomesSixteenBitStereoWithItsTimes) {
    auto const ai = info(44100, 2, AV_SAMPLE_FMT_FLT);
    for (int64_t pts : {0, 1024, 2048}) {
        GraphMessage* m = send(ai, 1, pts, 1024);
        EXPECT_EQ(m->frame->pts, pts);
        EXPECT_EQ(m->frame->dur, 1024u);
        EXPECT_EQ(m->frame->data.size(), 1024u * 4);
        EXPECT_EQ(m->ai->sampleFormat, 1);
        EXPECT_EQ(m->ai->channels, 2);
        EXPECT_EQ(m->ai->sampleRate, 44100u);
    }
    long long rate = 0;
    EXPECT_FALSE(r.QueryInt("sampleRate", rate));
    EXPECT_EQ(g.ints.count("force_resample"), 0u);
}

TEST_F(ResamplerTest, UnsupportedRateMovesEverythingTo48k) {
    auto const audio = info(96000, 2, AV_SAMPLE_FMT_S16);
    GraphMessage* a = send(audio, 1, 96000, 1920);
    EXPECT_TRUE(logged("Analyzer resampling 96000 -> 48000 for ReplayGain"));
    EXPECT_EQ(g.ints["force_resample"], 1);
    long long rate = 0;
    ASSERT_TRUE(r.QueryInt("sampleRate", rate));
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(a->frame->pts, 48000);
    EXPECT_EQ(a->ai->sampleRate, 48000u);

    // A video frame carrying the audio description: times halved.
    auto* v = new GraphMessage();
    v->ai = audio;
    v->vi = std::make_shared<APVideoCodecInfo>();
    v->vi->mediaIndex = 0;
    v->frame = std::make_shared<APFrame>();
    v->frame->mediaIndex = 0;
    v->frame->pts = 96000;
    v->frame->dts = 92800;
    v->frame->dur = 3200;
    r.Consume(v);
    auto* got = static_cast<GraphMessage*>(out.Get(-1));
    kept.push_back(got);
    EXPECT_EQ(got->frame->pts, 48000);
    EXPECT_EQ(got->frame->dts, 46400);
    EXPECT_EQ(got->frame->dur, 1600u);
    EXPECT_EQ(got->ai->sampleRate, 48000u);

    // Encoded audio cannot be converted: passed on, and said so.
    GraphMessage* enc = send(info(96000, 2, AV_SAMPLE_FMT_FLTP, 2, 86018), 2, 5000, 1024);
    EXPECT_EQ(enc->frame->pts, 5000);
    EXPECT_TRUE(logged("Not resampling sample from track 2"));
}

// Made with the file job's rate, every track moves to it from the first
// frame, also at a rate the analysis could measure, and leaves in frames of
// 1024 samples on the grid of the 48 kHz clock (silence fills up to the
// first sample), without gaps; the end sends what is left as a shorter
// frame. Flags of the input go out with the first frame made from it.
TEST_F(ResamplerTest, TargetRateFramesEveryTrackOnTheGrid) {
    Resampler toRate(48000);
    wire(toRate);
    long long rate = 0;
    ASSERT_TRUE(toRate.QueryInt("sampleRate", rate));
    EXPECT_EQ(rate, 48000);
    struct Case {
        int rate, channels, fmt, frame;
        int64_t firstPts;  // at the source's rate
    } const cases[] = {{44100, 2, AV_SAMPLE_FMT_FLTP, 1024, -1024}, {32000, 1, AV_SAMPLE_FMT_S16, 1152, 0},
                       {8000, 1, AV_SAMPLE_FMT_S16, 160, 8000}, {96000, 8, AV_SAMPLE_FMT_S32, 1536, 96000}};
    int index = 1;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.rate);
        auto const ai = info(c.rate, c.channels, c.fmt, index);
        int const inputs = c.rate / c.frame;  // about a second
        for (int i = 0; i < inputs; ++i) {
            auto* m = new GraphMessage();
            m->ai = ai;
            m->discont = i == 0 ? 1 : 0;
            m->frame = std::make_shared<APFrame>();
            m->frame->mediaIndex = static_cast<uint8_t>(index);
            m->frame->pts = m->frame->dts = c.firstPts + static_cast<int64_t>(i) * c.frame;
            m->frame->dur = static_cast<uint64_t>(c.frame);
            size_t const n = static_cast<size_t>(c.frame) * c.channels *
                             static_cast<size_t>(av_get_bytes_per_sample(static_cast<AVSampleFormat>(c.fmt)));
            std::memset(m->frame->data.alloc(n), 0, n);
            toRate.Consume(m);
        }
        toRate.Cleanup();
        std::vector<GraphMessage*> frames;
        while (out.Count() > 0) {
            frames.push_back(static_cast<GraphMessage*>(out.Get(-1)));
            kept.push_back(frames.back());
        }
        ASSERT_GE(frames.size(), 40u);
        int64_t const first = c.firstPts * 48000 / c.rate;
        EXPECT_EQ(frames[0]->frame->pts, first >= 0 ? first / 1024 * 1024 : -((-first + 1023) / 1024) * 1024);
        int discont = 0;
        for (size_t i = 0; i < frames.size(); ++i) {
            GraphMessage const* f = frames[i];
            discont += f->discont;
            EXPECT_EQ(f->ai->sampleRate, 48000u);
            EXPECT_EQ(f->ai->sampleFormat, AV_SAMPLE_FMT_S16);
            EXPECT_EQ(f->ai->channels, std::min(c.channels, 2));
            EXPECT_EQ(f->frame->data.size(), f->frame->dur * 2u * f->ai->channels);
            if (i + 1 < frames.size()) {
                EXPECT_EQ(f->frame->dur, 1024u) << i;
                EXPECT_EQ(frames[i + 1]->frame->pts, f->frame->pts + 1024) << i;
            } else {
                EXPECT_LE(f->frame->dur, 1024u);
            }
        }
        EXPECT_EQ(frames[0]->discont, 1);
        EXPECT_EQ(discont, 1);
        ++index;
    }
    EXPECT_EQ(g.ints.count("force_resample"), 0u);
}

// The converter holds back the last samples of a rate change until it is
// drained; at the end of the stream they must still leave, so a second of
// audio stays a second long.
TEST_F(ResamplerTest, EndOfStreamKeepsTheConvertersLastSamples) {
    Resampler toRate(48000);
    wire(toRate);
    auto const ai = info(44100, 1, AV_SAMPLE_FMT_S16);
    int64_t sent = 0;
    while (sent < 44100) {
        int const n = static_cast<int>(std::min<int64_t>(1000, 44100 - sent));
        auto* m = new GraphMessage();
        m->ai = ai;
        m->frame = std::make_shared<APFrame>();
        m->frame->mediaIndex = 1;
        m->frame->pts = m->frame->dts = sent;
        m->frame->dur = static_cast<uint64_t>(n);
        auto* s = reinterpret_cast<int16_t*>(m->frame->data.alloc(static_cast<size_t>(n) * 2));
        for (int i = 0; i < n; ++i) s[i] = 8000;  // a steady level: the tail is not silence
        toRate.Consume(m);
        sent += n;
    }
    toRate.Cleanup();
    int64_t end = 0;
    int16_t last = 0;
    while (out.Count() > 0) {
        auto* f = static_cast<GraphMessage*>(out.Get(-1));
        kept.push_back(f);
        EXPECT_EQ(f->frame->pts, end);
        end = f->frame->pts + static_cast<int64_t>(f->frame->dur);
        if (f->frame->dur > 0) last = reinterpret_cast<int16_t const*>(f->frame->data.bytes())[f->frame->dur - 1];
    }
    EXPECT_NEAR(static_cast<double>(end), 48000.0, 1.0);
    EXPECT_NEAR(last, 8000, 800);
}

// Moved to 48 kHz for the analysis, a track's converter holds back its last
// samples; the end of the stream sends them as a frame of their own, right
// after the track's other output, so a second of audio stays a second long.
TEST_F(ResamplerTest, EndOfStreamSendsTheLastSamplesOfAnUnframedTrack) {
    struct Case {
        int channels;
        uint8_t flags;
    } const cases[] = {{1, 0}, {6, AP_FRAME_DOLBY}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.channels);
        Resampler fresh;
        wire(fresh);
        auto const ai = info(96000, c.channels, AV_SAMPLE_FMT_S16);
        for (int i = 0; i < 100; ++i) {
            auto* m = new GraphMessage();
            m->ai = ai;
            m->frame = std::make_shared<APFrame>();
            m->frame->mediaIndex = 1;
            m->frame->flags = c.flags;
            m->frame->pts = m->frame->dts = i * 960;
            m->frame->dur = 960;
            size_t const bytes = 960u * 2 * static_cast<size_t>(c.channels);
            std::fill_n(reinterpret_cast<int16_t*>(m->frame->data.alloc(bytes)), bytes / 2, int16_t{8000});
            fresh.Consume(m);
        }
        fresh.Cleanup();
        GraphMessage const* last = nullptr;
        int64_t const end = take_contiguous(&last);
        EXPECT_NEAR(static_cast<double>(end), 48000.0, 1.0);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->frame->mediaIndex, 1);
        EXPECT_EQ(last->frame->flags & AP_FRAME_DOLBY, c.flags);
        EXPECT_EQ(last->ai->sampleRate, 48000u);
        EXPECT_EQ(last->ai->channels, c.channels);
        EXPECT_NEAR(reinterpret_cast<int16_t const*>(last->frame->data.bytes())[last->frame->dur * c.channels - 1], 8000,
                    800);
    }
}

TEST_F(ResamplerTest, ChannelLimitsForOrdinaryAndDolbyTracks) {
    auto const surround = info(48000, 6, AV_SAMPLE_FMT_S16);
    GraphMessage* plain = send(surround, 1, 0, 480);
    EXPECT_EQ(plain->ai->channels, 2);
    EXPECT_EQ(plain->frame->data.size(), 480u * 2 * 2);
    GraphMessage* dolby = send(surround, 1, 0, 480, AP_FRAME_DOLBY);
    EXPECT_EQ(dolby->ai->channels, 6);
    EXPECT_EQ(dolby->frame->data.size(), 480u * 6 * 2);
    GraphMessage* mono = send(info(48000, 1, AV_SAMPLE_FMT_FLTP, 3), 3, 0, 480);
    EXPECT_EQ(mono->ai->channels, 1);
}

// Output follows on from the first input while the input does, within a
// container's rounding (2 ms); a gap or a step back beyond it starts again
// at the input's own time, so nothing after it is moved.
TEST_F(ResamplerTest, OutputTimesRunOnUntilAGapOrAStepBack) {
    auto const ai = info(88200, 1, AV_SAMPLE_FMT_S16);
    int64_t prev_end = -1;
    struct Step {
        int64_t pts;
        bool restart;
    } const steps[] = {{0, true},         {8820, false},        {17650, false},
                       {26460 + 882, true}, {36162 - 440, true}, {36162 - 440 + 8820, false}};
    for (auto const& s : steps) {
        SCOPED_TRACE(s.pts);
        auto* m = new GraphMessage();
        m->ai = ai;
        m->frame = std::make_shared<APFrame>();
        m->frame->mediaIndex = 1;
        m->frame->pts = m->frame->dts = s.pts;
        m->frame->dur = 8820;
        std::memset(m->frame->data.alloc(8820 * 2), 0, 8820 * 2);
        r.Consume(m);
        // Before a new run, the converter's last samples of the old one,
        // where it ended.
        std::vector<GraphMessage*> got;
        while (out.Count() > 0) {
            got.push_back(static_cast<GraphMessage*>(out.Get(-1)));
            kept.emplace_back(got.back());
        }
        ASSERT_FALSE(got.empty());
        if (got.size() > 1) {
            EXPECT_TRUE(s.restart);
            EXPECT_EQ(got[0]->frame->pts, prev_end);
        }
        GraphMessage const* last = got.back();
        if (s.restart) {
            EXPECT_EQ(last->frame->pts, s.pts * 48000 / 88200);
        } else {
            EXPECT_EQ(last->frame->pts, prev_end);
        }
        prev_end = last->frame->pts + static_cast<int64_t>(last->frame->dur);
    }
}

// Audio without a rate or channels cannot be converted: the error reaches the
// graph and the message is released, in either mode.
TEST_F(ResamplerTest, UnreadableAudioIsRefusedAndReleased) {
    Resampler toRate(48000);
    wire(toRate);
    struct Case {
        Resampler* resampler;
        int rate, channels;
    } const cases[] = {{&r, 44100, 0}, {&toRate, 0, 2}, {&toRate, 44100, 0}};
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
        auto* m = new GraphMessage();
        m->ai = info(c.rate, c.channels, AV_SAMPLE_FMT_S16);
        m->frame = std::make_shared<APFrame>();
        m->frame->mediaIndex = 1;
        m->frame->dur = 256;
        std::memset(m->frame->data.alloc(1024), 0, 1024);
        m->Incref();
        EXPECT_NE(quarlo_test::error_text([&] { c.resampler->Consume(m); }), "");
        EXPECT_EQ(m->Refcount(), 1);
        m->Decref();
        EXPECT_EQ(out.Count(), 0);
    }
}

// The gap check holds across a rate change: 0.5 s at 96 kHz, then 22.05
// kHz audio from 2 s on restarts at 2 s on the 48 kHz clock, and 22.05 kHz
// audio that follows on without a gap runs on.
TEST_F(ResamplerTest, JumpAcrossARateChangeIsMeasuredInSeconds) {
    struct Case {
        int64_t secondPartStart;  // 22.05 kHz ticks
        bool restart;
    } const cases[] = {{44100, true}, {11025, false}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.secondPartStart);
        Resampler fresh;
        wire(fresh);
        int64_t end = 0;
        for (int i = 0; i < 50; ++i) {
            auto* m = new GraphMessage();
            m->ai = info(96000, 1, AV_SAMPLE_FMT_S16);
            m->frame = std::make_shared<APFrame>();
            m->frame->mediaIndex = 1;
            m->frame->pts = m->frame->dts = i * 960;
            m->frame->dur = 960;
            std::memset(m->frame->data.alloc(1920), 0, 1920);
            fresh.Consume(m);
        }
        auto* m = new GraphMessage();
        m->ai = info(22050, 1, AV_SAMPLE_FMT_S16);
        m->frame = std::make_shared<APFrame>();
        m->frame->mediaIndex = 1;
        m->frame->pts = m->frame->dts = c.secondPartStart;
        m->frame->dur = 2205;
        std::memset(m->frame->data.alloc(4410), 0, 4410);
        fresh.Consume(m);
        GraphMessage* last = nullptr;
        while (out.Count() > 0) {
            last = static_cast<GraphMessage*>(out.Get(-1));
            kept.push_back(last);
            if (out.Count() > 0) end = last->frame->pts + static_cast<int64_t>(last->frame->dur);
        }
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->frame->pts, c.restart ? 96000 : end);
    }
}

TEST_F(ResamplerTest, MessageWithoutFrameIsPassedOn) {
    auto* m = new GraphMessage();
    r.Consume(m);
    ASSERT_EQ(out.Count(), 1);
    kept.push_back(static_cast<GraphMessage*>(out.Get(-1)));
    EXPECT_TRUE(logged("Resampler: missing frame"));
}

TEST_F(ResamplerTest, SampleFormatChangeRebuildsTheConverter) {
    for (auto const& sw : format_switch::kSwitches) {
        Resampler fresh;
        wire(fresh);
        int from = 0;
        for (int fmt : {sw.first, sw.second, sw.first}) {
            auto* m = new GraphMessage();
            m->ai = info(48000, 2, fmt);
            m->frame = std::make_shared<APFrame>();
            m->frame->mediaIndex = 1;
            m->frame->pts = m->frame->dts = from;
            m->frame->dur = 480;
            std::vector<uint8_t> const b = format_switch::ramp_bytes(fmt, 2, from, 480);
            m->frame->data.assign(b.data(), b.size());
            fresh.Consume(m);
            ASSERT_EQ(out.Count(), 1);
            auto* got = static_cast<GraphMessage*>(out.Get(-1));
            kept.emplace_back(got);
            EXPECT_EQ(got->ai->sampleFormat, AV_SAMPLE_FMT_S16);
            EXPECT_EQ(got->frame->pts, from);
            EXPECT_EQ(format_switch::samples_of(got->frame->data), format_switch::ramp(2, from, 480))
                << "format " << fmt << " after " << sw.first;
            from += 480;
        }
    }
}

// A track that changes its sample format or channel count mid-stream while
// being moved to the job's rate: the old converter's last samples still
// leave, frames stay contiguous, and each frame's bytes match its channels,
// so a second of audio stays a second long.
TEST_F(ResamplerTest, TargetRateKeepsEverySampleAcrossAnInputChange) {
    struct Case {
        int channels1, fmt1, channels2, fmt2;
    } const cases[] = {{1, AV_SAMPLE_FMT_S16, 1, AV_SAMPLE_FMT_FLTP},
                       {2, AV_SAMPLE_FMT_FLTP, 2, AV_SAMPLE_FMT_S16},
                       {1, AV_SAMPLE_FMT_S16, 2, AV_SAMPLE_FMT_S16}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.channels1 * 100 + c.channels2);
        Resampler toRate(48000);
        wire(toRate);
        int64_t sent = 0;
        while (sent < 44100) {
            bool const first = sent < 22050;
            int const channels = first ? c.channels1 : c.channels2;
            int const fmt = first ? c.fmt1 : c.fmt2;
            int const n = static_cast<int>(std::min<int64_t>(1050, 44100 - sent));
            auto* m = new GraphMessage();
            m->ai = info(44100, channels, fmt);
            m->frame = std::make_shared<APFrame>();
            m->frame->mediaIndex = 1;
            m->frame->pts = m->frame->dts = sent;
            m->frame->dur = static_cast<uint64_t>(n);
            std::vector<uint8_t> const b = format_switch::ramp_bytes(fmt, channels, 0, n);
            m->frame->data.assign(b.data(), b.size());
            toRate.Consume(m);
            sent += n;
        }
        toRate.Cleanup();
        int64_t const end = take_contiguous();
        EXPECT_NEAR(static_cast<double>(end), 48000.0, 1.0);
    }
}

// Moved to 48 kHz for the analysis, a track whose rate changes mid-stream
// gets a new converter: the old one's last samples still leave, right after
// its other output, so no audio goes missing and times stay contiguous.
TEST_F(ResamplerTest, RateChangeKeepsTheOldConvertersLastSamples) {
    struct Part {
        int rate, frame, frames;
    } const parts[] = {{96000, 960, 50}, {88200, 882, 50}};
    // What each part's converter makes on its own, its last samples included
    // only for the first part: the second one's stay in it as the stream
    // goes on.
    int64_t expected = 0;
    for (int k = 0; k < 2; ++k) {
        AudioConverter alone(parts[k].rate, 48000, AV_SAMPLE_FMT_S16, 1, 1, 0x4);
        size_t const bytes = static_cast<size_t>(parts[k].frame) * 2;
        for (int i = 0; i < parts[k].frames; ++i) {
            APFrame f;
            std::memset(f.data.alloc(bytes), 0, bytes);
            alone.Convert(&f);
            expected += static_cast<int64_t>(f.dur);
        }
        while (k == 0) {
            APFrame tail;
            alone.Convert(&tail);
            if (tail.dur == 0) break;
            expected += static_cast<int64_t>(tail.dur);
        }
    }
    int64_t end = -1;
    int64_t total = 0;
    for (Part const& part : parts) {
        auto const ai = info(part.rate, 1, AV_SAMPLE_FMT_S16);
        for (int i = 0; i < part.frames; ++i) {
            auto* m = new GraphMessage();
            m->ai = ai;
            m->frame = std::make_shared<APFrame>();
            m->frame->mediaIndex = 1;
            // Each part is half a second long.
            m->frame->pts = m->frame->dts = static_cast<int64_t>(part.rate / 2 * (&part - parts) + i * part.frame);
            m->frame->dur = static_cast<uint64_t>(part.frame);
            std::memset(m->frame->data.alloc(static_cast<size_t>(part.frame) * 2), 0, part.frame * 2u);
            r.Consume(m);
            while (out.Count() > 0) {
                auto* got = static_cast<GraphMessage*>(out.Get(-1));
                kept.push_back(got);
                EXPECT_EQ(got->ai->sampleRate, 48000u);
                EXPECT_EQ(got->frame->data.size(), got->frame->dur * 2u);
                if (end != -1) {
                    EXPECT_EQ(got->frame->pts, end);
                }
                end = got->frame->pts + static_cast<int64_t>(got->frame->dur);
                total += static_cast<int64_t>(got->frame->dur);
            }
        }
    }
    EXPECT_EQ(total, expected);
}

// A framed track whose input comes to the job's rate mid-stream stays framed:
// the samples held for the next frame are not overtaken by the new input, so
// frames leave in time order, without gaps, and nothing is lost.
TEST_F(ResamplerTest, TargetRateTrackArrivingAtTheJobsRateStaysFramed) {
    Resampler toRate(48000);
    wire(toRate);
    for (int rate : {44100, 48000}) {
        auto const ai = info(rate, 1, AV_SAMPLE_FMT_S16);
        for (int k = 0; k < 10; ++k) {
            auto* m = new GraphMessage();
            m->ai = ai;
            m->frame = std::make_shared<APFrame>();
            m->frame->mediaIndex = 1;
            // Each rate plays for half a second.
            m->frame->pts = m->frame->dts = (rate == 48000 ? 24000 : 0) + k * (rate / 20);
            m->frame->dur = static_cast<uint64_t>(rate / 20);
            std::fill_n(reinterpret_cast<int16_t*>(m->frame->data.alloc(rate / 20 * 2u)), rate / 20, int16_t{5000});
            toRate.Consume(m);
        }
    }
    toRate.Cleanup();
    int64_t end = 0;
    std::vector<GraphMessage*> frames;
    while (out.Count() > 0) {
        frames.push_back(static_cast<GraphMessage*>(out.Get(-1)));
        kept.push_back(frames.back());
    }
    ASSERT_FALSE(frames.empty());
    for (size_t i = 0; i < frames.size(); ++i) {
        GraphMessage const* f = frames[i];
        EXPECT_EQ(f->frame->pts, end) << i;
        if (i + 1 < frames.size()) {
            EXPECT_EQ(f->frame->dur, 1024u) << i;
        }
        EXPECT_EQ(f->ai->sampleFormat, AV_SAMPLE_FMT_S16);
        end = f->frame->pts + static_cast<int64_t>(f->frame->dur);
    }
    EXPECT_NEAR(static_cast<double>(end), 48000.0, 1.0);
}

// Without framing, a track that comes to the target rate passes as it is; the
// samples its old converter still holds leave first, so none go missing.
TEST_F(ResamplerTest, TrackArrivingAtTheTargetRateKeepsTheOldConvertersLastSamples) {
    // Half a second at 96 kHz converted on its own, its last samples
    // included, then half a second at 48 kHz as it is.
    AudioConverter alone(96000, 48000, AV_SAMPLE_FMT_S16, 1, 1, 0x4);
    int64_t expected = 0;
    for (int i = 0; i <= 50; ++i) {
        APFrame f;
        if (i < 50) std::memset(f.data.alloc(1920), 0, 1920);
        alone.Convert(&f);
        expected += static_cast<int64_t>(f.dur);
    }
    expected += 50 * 480;
    int64_t total = 0;
    int64_t end = -1;
    for (int rate : {96000, 48000}) {
        auto const ai = info(rate, 1, AV_SAMPLE_FMT_S16);
        int const n = rate / 100;
        for (int i = 0; i < 50; ++i) {
            auto* m = new GraphMessage();
            m->ai = ai;
            m->frame = std::make_shared<APFrame>();
            m->frame->mediaIndex = 1;
            // Each rate plays for half a second.
            m->frame->pts = m->frame->dts = (rate == 48000 ? 24000 : 0) + static_cast<int64_t>(i) * n;
            m->frame->dur = static_cast<uint64_t>(n);
            std::memset(m->frame->data.alloc(static_cast<size_t>(n) * 2), 0, static_cast<size_t>(n) * 2);
            r.Consume(m);
            while (out.Count() > 0) kept.push_back(static_cast<GraphMessage*>(out.Get(-1)));
        }
    }
    for (GraphMessage const* f : kept) {
        EXPECT_EQ(f->ai->sampleRate, 48000u);
        if (end != -1) {
            EXPECT_EQ(f->frame->pts, end);
        }
        end = f->frame->pts + static_cast<int64_t>(f->frame->dur);
        total += static_cast<int64_t>(f->frame->dur);
    }
    EXPECT_EQ(total, expected);
}

}  // namespace
