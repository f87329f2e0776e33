// The audio decoder component: decoded PCM in place of compressed frames,
// or, as a validator, the compressed frames with repaired times; Dolby
// copies of surround tracks, and the error budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/samplefmt.h>
}

#include "codecs/audio_decoder_component.h"
#include "decoders_test_support.h"
#include "dolby_test_support.h"
#include "graph/graphmessage.h"
#include "media/audio_trim.h"
#include "support/test_support.h"

namespace {

using vusk_test::Bytes;

// An ADTS header the AAC decoder accepts over a body it cannot decode.
Bytes undecodable_adts() { return {0xFF, 0xF1, 0x4C, 0x80, 0x02, 0x1F, 0xFC, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x11, 0x22}; }

class AudioDecoderComponentTest : public quarlo_test::LogCaptureTest {
protected:
    AudioDecoderComponentTest() : quarlo_test::LogCaptureTest(2) {
        g.tracks_.note(1, MediaIndexProvider::E_AUDIO_TRACK);
    }
    void TearDown() override {
        for (auto* m : kept) m->Decref();
        while (out.Count() > 0) static_cast<GraphMessage*>(out.Get(-1))->Decref();
        LogCaptureTest::TearDown();
    }

    std::unique_ptr<AudioDecoderComponent> make(bool validator, bool dolby, bool ignoreErrors = false) {
        auto c = std::make_unique<AudioDecoderComponent>(validator, validator ? "AudioValidator" : "AudioDecoder");
        c->graph = &g;
        c->outQ = &out;
        if (dolby) c->SetInt("enableDolby", 0);
        if (ignoreErrors) c->SetInt("ignoreErrors", 1);
        c->Init();
        return c;
    }

    static std::shared_ptr<APAudioCodecInfo> info(int codec, int channels) {
        auto ai = std::make_shared<APAudioCodecInfo>();
        ai->mediaIndex = 1;
        ai->codecID = codec;
        ai->channels = static_cast<uint8_t>(channels);
        ai->sampleRate = 48000;
        ai->sampleFormat = AV_SAMPLE_FMT_FLTP;
        return ai;
    }

    // trim: samples marked to drop, as the demuxer marks them.
    std::vector<GraphMessage*> send(AudioDecoderComponent& c, std::shared_ptr<APAudioCodecInfo> const& ai,
                                    Bytes const& bytes, int64_t pts, uint64_t dur = 1024,
                                    quarlo::AudioTrim const& trim = {}) {
        auto* m = new GraphMessage();
        m->ai = ai;
        m->frame = std::make_shared<APFrame>();
        m->frame->mediaIndex = 1;
        m->frame->pts = m->frame->dts = pts;
        m->frame->dur = dur;
        m->frame->data.assign(bytes.data(), bytes.size());
        quarlo::set_audio_trim(*m->frame, trim);
        m->discont = discontNext ? 1 : 0;
        discontNext = false;
        c.Consume(m);
        return take();
    }

    std::vector<GraphMessage*> take() {
        std::vector<GraphMessage*> got;
        while (out.Count() > 0) got.push_back(static_cast<GraphMessage*>(out.Get(-1)));
        kept.insert(kept.end(), got.begin(), got.end());
        return got;
    }

    quarlo::GenericGraph g{"audio decoder test"};
    Queue out{-1};
    bool discontNext = false;  // the next frame sent carries a discontinuity
    std::vector<GraphMessage*> kept;
};

// The validator moves a frame within a container's rounding (2 ms) of where
// the last one ended to follow on; any other keeps its time. A gap in the
// source is filled with silent AAC frames (no media of the source's: the
// census counts none of them), ending where the sound goes on.
TEST_F(AudioDecoderComponentTest, ValidatorMovesRoundingAndKeepsGapsAndStepsBack) {
    auto const frames = decoders_test::adts_frames(vusk_test::read_file(decoders_test::stereo_aac()));
    ASSERT_GE(frames.size(), 8u);
    struct Case {
        int64_t shift;   // added to the fourth frame's pts
        int64_t wantPts;
        size_t fills;    // silent frames put before it
        char const* line;
    } const cases[] = {
        {40, 3072, 0, "TRAK[1] Calculated pts different than demuxer pts: framePTS 3112 vs nextPTS 3072 duration 1024 "
                      "new nextPTS 4096"},
        {-5, 3072, 0, "framePTS 3067 vs nextPTS 3072"},
        {24000, 27072, 23, "TRAK[1] the source has no sound from 3072 to 27072: filled with silence"},
        {-200, 2872, 0, "TRAK[1] a frame at 2872 begins 200 ticks before the one before it ended: its time is kept"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.shift);
        clear();
        auto v = make(true, false);
        auto const ai = info(AV_CODEC_ID_AAC, 2);
        for (int i = 0; i < 3; ++i) {
            auto got = send(*v, ai, frames[static_cast<size_t>(i)], 1024 * i, 0);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0]->frame->dur, 1024u);  // taken from the decoder
            EXPECT_EQ(got[0]->ai, ai);             // still compressed
        }
        auto got = send(*v, ai, frames[3], 3072 + c.shift);
        ASSERT_EQ(got.size(), c.fills + 1);
        for (size_t k = 0; k < c.fills; ++k) {
            APFrame const& f = *got[k]->frame;
            EXPECT_EQ(f.pts, c.wantPts - static_cast<int64_t>((c.fills - k) * 1024)) << k;
            EXPECT_EQ(quarlo::census_given_within(f, f.pts, f.pts + 1024), 0) << k;
            EXPECT_EQ(f.data.bytes()[0], 0xFF) << k;  // an ADTS frame, as the source's
        }
        EXPECT_EQ(got[c.fills]->frame->pts, c.wantPts);
        EXPECT_TRUE(logged(c.line));
        got = send(*v, ai, frames[4], c.wantPts + 1024);  // on time again: no line
        EXPECT_EQ(got[0]->frame->pts, c.wantPts + 1024);
    }
}

// In both modes a frame keeps its time beyond a container's rounding (2 ms)
// of where its track's last frame ended: forward it is a gap in the source,
// back a source that restarted its clock or overlaps itself. Within the
// rounding it follows on, discontinuity or not. Decoded, a gap is silence
// to the sample, counted read (the stages behind put samples one after the
// other), except where the source's damage left it (a discontinuity); a
// step back of up to half a second is sound over the sound before (below).
TEST_F(AudioDecoderComponentTest, FramesKeepTheirTimeBeyondRoundingInBothModes) {
    auto const frames = decoders_test::adts_frames(vusk_test::read_file(decoders_test::stereo_aac()));
    ASSERT_GE(frames.size(), 6u);
    struct Case {
        int64_t fourth;  // the fourth frame's pts (3072 on time)
        int64_t wantPts;
        bool discont = false;
    } const cases[] = {
        {3072 + 24001, 3072 + 24001},
        {3072 - 288000, 3072 - 288000},
        {3072 - 24000, 3072 - 24000},
        {3072 + 9600, 3072 + 9600, true},
        {3072 + 40, 3072, true},
    };
    for (bool validator : {true, false}) {
        for (auto const& c : cases) {
            if (!validator && c.fourth < 3072 && 3072 - c.fourth <= 24000) continue;
            SCOPED_TRACE(::testing::Message() << (validator ? "validator " : "decoder ") << c.fourth);
            clear();
            auto v = make(validator, false);
            auto const ai = info(AV_CODEC_ID_AAC, 2);
            std::vector<int64_t> pts;
            int64_t filled = 0;  // ticks of silence put before the frames
            // The frame comes last, after the silence that fills a gap.
            auto const keep = [&](std::vector<GraphMessage*> const& got) {
                if (got.empty()) return;
                pts.push_back(got.back()->frame->pts);
                for (size_t i = 0; i + 1 < got.size(); ++i) filled += static_cast<int64_t>(got[i]->frame->dur);
            };
            for (int i = 0; i < 3; ++i) keep(send(*v, ai, frames[static_cast<size_t>(i)], 1024 * i));
            discontNext = c.discont;
            keep(send(*v, ai, frames[3], c.fourth));
            keep(send(*v, ai, frames[4], c.fourth + 1024));
            ASSERT_EQ(pts.size(), 5u);
            EXPECT_EQ(pts[3], c.wantPts);
            EXPECT_EQ(pts[4], c.wantPts + 1024);
            if (!validator) EXPECT_EQ(filled, c.discont || c.fourth < 3072 ? 0 : c.fourth - 3072);
        }
    }
}

// A run of frames each moved to follow on (a source whose clock is off by a
// tick) is logged once where it begins and once, with its count, where it
// ends: not once per frame.
TEST_F(AudioDecoderComponentTest, ARunOfMovedFramesIsLoggedOnceWithItsCount) {
    auto const frames = decoders_test::adts_frames(vusk_test::read_file(decoders_test::stereo_aac()));
    ASSERT_GE(frames.size(), 8u);
    auto v = make(true, false);
    auto const ai = info(AV_CODEC_ID_AAC, 2);
    send(*v, ai, frames[0], 0);
    for (int i = 1; i <= 5; ++i) {
        auto got = send(*v, ai, frames[static_cast<size_t>(i)], 1024 * i - 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]->frame->pts, 1024 * i);
    }
    send(*v, ai, frames[6], 6144);  // on time: the run ends
    auto const lines = quarlo_test::LogCapture::lines();
    auto const moved = [](std::string const& l) { return l.find("Calculated pts different") != std::string::npos; };
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), moved), 1);
    EXPECT_TRUE(logged("TRAK[1] 5 frames in a row were moved to follow on (the last by 1)"));
    // A run still going when the stream ends is summed up then.
    clear();
    auto w = make(true, false);
    send(*w, ai, frames[0], 0);
    send(*w, ai, frames[1], 1023);
    send(*w, ai, frames[2], 2047);
    w->Cleanup();
    EXPECT_TRUE(logged("TRAK[1] 2 frames in a row were moved to follow on (the last by 1)"));
}

// Samples the container marks to drop (the encoder's delay at the start,
// padding at the end) are no output: decoded, the track starts with the
// first sample not dropped and its last frame keeps what is left of it. A
// validated (still compressed) frame keeps its whole time: a delay that ends
// inside the first frame (MP3's) moves nothing after it.
TEST_F(AudioDecoderComponentTest, SamplesMarkedToDropAreNoOutput) {
    auto const frames = decoders_test::adts_frames(vusk_test::read_file(decoders_test::stereo_aac()));
    ASSERT_GE(frames.size(), 4u);
    for (int64_t const skip : {1024, 1000}) {
        for (bool validator : {false, true}) {
            SCOPED_TRACE(::testing::Message() << (validator ? "validator" : "decoder") << ", delay " << skip);
            auto c = make(validator, false);
            auto const ai = info(AV_CODEC_ID_AAC, 2);
            int64_t const start = 1024 - skip;  // the first sample not dropped
            auto got = send(*c, ai, frames[0], -skip, 1024, {skip, 0, skip, 0});
            if (validator) {
                ASSERT_EQ(got.size(), 1u);  // compressed, whole
                EXPECT_EQ(got[0]->frame->pts, -skip);
                EXPECT_EQ(got[0]->frame->dur, 1024u);
            } else if (skip == 1024) {
                EXPECT_EQ(got.size(), 0u);
            } else {
                ASSERT_EQ(got.size(), 1u);
                EXPECT_EQ(got[0]->frame->pts, 0);
                EXPECT_EQ(got[0]->frame->dur, static_cast<uint64_t>(start));
            }
            got = send(*c, ai, frames[1], start);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0]->frame->pts, start);
            EXPECT_EQ(got[0]->frame->dur, 1024u);
            got = send(*c, ai, frames[2], start + 1024, 256, {0, 768, 0, 768});
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0]->frame->pts, start + 1024);
            EXPECT_EQ(got[0]->frame->dur, 256u);
            if (!validator) {
                EXPECT_EQ(got[0]->frame->data.size(), 256u * 2 * 4);  // two planes of floats
            }
        }
    }
}

TEST_F(AudioDecoderComponentTest, SurroundAacWithDolbyGetsTheDolbyCopyFirst) {
    std::string const path = decoders_test::aac_file("surround.aac");
    auto const frames = decoders_test::adts_frames(vusk_test::read_file(path));
    ASSERT_GE(frames.size(), 3u);
    for (bool validator : {false, true}) {
        auto c = make(validator, true);
        auto const ai = info(AV_CODEC_ID_AAC, 6);
        for (int i = 0; i < 3; ++i) {
            auto got = send(*c, ai, frames[static_cast<size_t>(i)], 1024 * i);
            ASSERT_EQ(got.size(), 2u) << validator;
            GraphMessage const& dolby = *got[0];
            EXPECT_NE(dolby.frame->flags & AP_FRAME_DOLBY, 0);
            EXPECT_EQ(dolby.ai->codecID, 0);
            EXPECT_EQ(dolby.ai->channels, 6);
            EXPECT_EQ(dolby.ai->sampleFormat, AV_SAMPLE_FMT_FLTP);
            EXPECT_EQ(dolby.frame->data.size(), 1024u * 6 * 4);
            EXPECT_EQ(got[1]->frame->flags & AP_FRAME_DOLBY, 0);
            EXPECT_EQ(got[1]->ai->codecID, validator ? AV_CODEC_ID_AAC : 0);
        }
    }
    // E-AC-3 is Dolby already: decoded without a copy.
    auto const eac3 = dolby_test::encode(true, 1536 * 2, 1536);
    auto c = make(false, true);
    auto const ai = info(AV_CODEC_ID_EAC3, 6);
    auto got = send(*c, ai, Bytes(eac3[0]->data.bytes(), eac3[0]->data.bytes() + eac3[0]->data.size()), 0, 1536);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->ai->codecID, 0);
    EXPECT_EQ(got[0]->frame->flags & AP_FRAME_DOLBY, 0);
}

// Media indices run to 255, the Dolby-enabled ones are bits of a 64-bit
// mask: a surround track at index 65 is not track 1 and gets no Dolby copy.
TEST_F(AudioDecoderComponentTest, MediaIndicesPastTheMaskGetNoDolbyCopy) {
    auto const frames = decoders_test::adts_frames(vusk_test::read_file(decoders_test::aac_file("surround.aac")));
    ASSERT_FALSE(frames.empty());
    auto c = make(false, true);
    auto const ai = info(AV_CODEC_ID_AAC, 6);
    ai->mediaIndex = 65;
    auto* m = new GraphMessage();
    m->ai = ai;
    m->frame = std::make_shared<APFrame>();
    m->frame->mediaIndex = 65;
    m->frame->dur = 1024;
    m->frame->data.assign(frames[0].data(), frames[0].size());
    c->Consume(m);
    auto got = take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->frame->flags & AP_FRAME_DOLBY, 0);
}

// A frame the validator cannot decode passes on in its place, and the
// frames after it keep their times: moved back to follow the frame before
// it, they would lie over it and the track would end early by its length.
TEST_F(AudioDecoderComponentTest, FramesAfterAnUndecodableOneKeepTheirTime) {
    quarlo_test::LogCapture quiet(4);
    auto const frames = decoders_test::adts_frames(vusk_test::read_file(decoders_test::stereo_aac()));
    ASSERT_GE(frames.size(), 4u);
    Bytes const junk = undecodable_adts();
    auto v = make(true, false);
    auto const ai = info(AV_CODEC_ID_AAC, 2);
    std::vector<int64_t> times;
    for (int64_t pts : {0, 1024}) {
        for (auto* m : send(*v, ai, frames[static_cast<size_t>(pts / 1024)], pts)) times.push_back(m->frame->pts);
    }
    for (int64_t pts : {2048, 3072}) {
        for (auto* m : send(*v, ai, junk, pts)) times.push_back(m->frame->pts);
    }
    for (int64_t pts : {4096, 5120}) {
        for (auto* m : send(*v, ai, frames[static_cast<size_t>(pts / 1024 - 2)], pts)) times.push_back(m->frame->pts);
    }
    EXPECT_EQ((std::vector<int64_t>{0, 1024, 2048, 3072, 4096, 5120}), times);
}

// Decoded sound that begins before the sound before it ended (clips joined
// where the next begins a little early) is heard once: the samples lying
// over it are left out, named so in the census, and the rest keep their
// time; a frame wholly over it is left out whole.
TEST_F(AudioDecoderComponentTest, DecodedSoundOverTheSoundBeforeIsLeftOut) {
    quarlo_test::LogCapture quiet(4);
    auto const frames = decoders_test::adts_frames(vusk_test::read_file(decoders_test::stereo_aac()));
    ASSERT_GE(frames.size(), 6u);
    g.census_.reset();
    g.census_.declare(1, quarlo::MediaCensus::Kind::Audio, "audio");
    auto d = make(false, false);
    auto const ai = info(AV_CODEC_ID_AAC, 2);
    std::vector<std::pair<int64_t, uint64_t>> got;  // pts, dur
    auto const keep = [&](std::vector<GraphMessage*> const& out) {
        for (auto* m : out) got.emplace_back(m->frame->pts, m->frame->dur);
    };
    for (int i = 0; i < 3; ++i) keep(send(*d, ai, frames[static_cast<size_t>(i)], 1024 * i));
    keep(send(*d, ai, frames[3], 3072 - 512));
    keep(send(*d, ai, frames[4], 3584));
    keep(send(*d, ai, frames[5], 3584));
    using P = std::pair<int64_t, uint64_t>;
    EXPECT_EQ((std::vector<P>{{0, 1024}, {1024, 1024}, {2048, 1024}, {3072, 512}, {3584, 1024}}), got);
    auto const left = g.census_.tracks().at(1).leftOutBy;
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(left.begin()->first.find("over the sound before"), std::string::npos) << left.begin()->first;
    EXPECT_EQ(left.begin()->second, quarlo::MediaCensus::audio_units(512 + 1024, 48000));
}

// Decoding, the frame it cannot decode is left out as a gap: the sound after
// it keeps its source time instead of following the last good frame, and the
// census names its span as lost, also where errors are ignored.
TEST_F(AudioDecoderComponentTest, DecodedSoundAfterAnUndecodableFrameKeepsItsTime) {
    quarlo_test::LogCapture quiet(4);
    auto const frames = decoders_test::adts_frames(vusk_test::read_file(decoders_test::stereo_aac()));
    ASSERT_GE(frames.size(), 4u);
    Bytes const junk = undecodable_adts();
    for (bool ignoreErrors : {false, true}) {
        SCOPED_TRACE(ignoreErrors ? "errors ignored" : "errors counted");
        g.census_.reset();
        g.census_.declare(1, quarlo::MediaCensus::Kind::Audio, "audio");
        auto d = make(false, false, ignoreErrors);
        auto const ai = info(AV_CODEC_ID_AAC, 2);
        std::vector<int64_t> times;
        auto const keep = [&](std::vector<GraphMessage*> const& got) {
            for (auto* m : got) {
                EXPECT_EQ(m->ai->codecID, 0);
                times.push_back(m->frame->pts);
            }
        };
        keep(send(*d, ai, frames[0], 0));
        keep(send(*d, ai, frames[1], 1024));
        EXPECT_TRUE(send(*d, ai, junk, 2048).empty());
        keep(send(*d, ai, frames[2], 3072));
        keep(send(*d, ai, frames[3], 4096));
        EXPECT_EQ((std::vector<int64_t>{0, 1024, 3072, 4096}), times);
        auto const lost = g.census_.tracks().at(1).lostBy;
        ASSERT_EQ(lost.count("could not be decoded"), 1u);
        EXPECT_EQ(lost.at("could not be decoded").count, quarlo::MediaCensus::audio_units(1024, 48000));
        EXPECT_EQ(lost.at("could not be decoded").start, quarlo::Time(2048, 48000));
    }
}

TEST_F(AudioDecoderComponentTest, ThirtyOneErrorsAreToleratedTheThirtySecondIsNot) {
    quarlo_test::LogCapture quiet(4);
    auto const frames = decoders_test::adts_frames(vusk_test::read_file(decoders_test::stereo_aac()));
    Bytes const junk = undecodable_adts();
    for (bool validator : {false, true}) {
        auto c = make(validator, false);
        auto const ai = info(AV_CODEC_ID_AAC, 2);
        send(*c, ai, frames[0], 0);
        for (int i = 0; i < 31; ++i) {
            // Lost in both modes: the census names it, nothing passes on.
            auto got = send(*c, ai, junk, 1024);
            EXPECT_EQ(got.size(), 0u) << i;
        }
        EXPECT_EQ(send(*c, ai, frames[1], 1024).size(), 1u);  // the job goes on
        EXPECT_EQ(quarlo_test::error_text([&] { send(*c, ai, junk, 2048); }),
                  "Too many audio errors, the file is likely corrupt.");
        EXPECT_EQ(take().size(), validator ? 1u : 0u);  // passed on or released, never leaked
    }
}

}  // namespace
