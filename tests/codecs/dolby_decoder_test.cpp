// The Dolby decoder and its component: E-AC-3 and AC-3 to a six-channel
// frame with its metadata record and a stereo downmix, both at the input's
// pts; streams from the engine's encoder and from the ffmpeg tool.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "codecs/dolby_decoder.h"
#include "codecs/dolby_mdat.h"
#include "dolby_test_support.h"
#include "graph/graphmessage.h"
#include "support/test_support.h"

namespace {

using aenc_test::Bytes;

std::shared_ptr<APAudioCodecInfo> dolby_decoder_info(int codec, int rate, int channels = 6, int index = 1) {
    auto ai = std::make_shared<APAudioCodecInfo>();
    ai->mediaIndex = static_cast<uint8_t>(index);
    ai->codecID = codec;
    ai->channels = static_cast<uint8_t>(channels);
    ai->sampleRate = static_cast<uint32_t>(rate);
    ai->sampleFormat = 8;
    return ai;
}

// The six-channel tones the tests read as (E-)AC-3 streams of the ffmpeg
// tool: one run of the tool makes all of them, on first use.
struct DolbyDecoderTone {
    char const* codec;
    int rate;
    double seconds;
};
constexpr DolbyDecoderTone kDolbyDecoderTones[] = {
    {"eac3", 48000, 0.2}, {"ac3", 48000, 0.1}, {"eac3", 44100, 0.1}, {"eac3", 48000, 0.05}};

std::string dolby_decoder_tone_path(size_t i) {
    static aenc_test::ScratchDir const dir;
    auto path = [](size_t k) { return dir.path("tone" + std::to_string(k) + "." + kDolbyDecoderTones[k].codec); };
    static bool const made = [&path] {
        std::string args;
        for (auto const& t : kDolbyDecoderTones) {
            args += "-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(t.rate) +
                    ":duration=" + std::to_string(t.seconds) + " ";
        }
        for (size_t k = 0; k < std::size(kDolbyDecoderTones); ++k) {
            std::string const codec = kDolbyDecoderTones[k].codec;
            args += "-map " + std::to_string(k) + " -ac 6 -c:a " + codec + " -f " + codec + " '" + path(k) + "' ";
        }
        return vusk_test::run_ffmpeg(args);
    }();
    EXPECT_TRUE(made);
    return path(i);
}

// The syncframes of an (E-)AC-3 elementary stream written by the ffmpeg tool.
std::vector<Bytes> dolby_decoder_ffmpeg_frames(char const* codec, int rate, double seconds) {
    size_t i = 0;
    while (i < std::size(kDolbyDecoderTones) &&
           (std::string(kDolbyDecoderTones[i].codec) != codec || kDolbyDecoderTones[i].rate != rate ||
            kDolbyDecoderTones[i].seconds != seconds)) {
        ++i;
    }
    if (i == std::size(kDolbyDecoderTones)) {
        ADD_FAILURE() << "no such tone: " << codec << " " << rate << " " << seconds;
        return {};
    }
    Bytes const all = vusk_test::read_file(dolby_decoder_tone_path(i));
    std::vector<Bytes> frames;
    size_t at = 0;
    while (at + 6 <= all.size() && all[at] == 0x0B && all[at + 1] == 0x77) {
        size_t size = 0;
        if (std::string(codec) == "eac3") {
            size = (((all[at + 2] & 0x07u) << 8 | all[at + 3]) + 1) * 2;
        } else {  // AC-3: fscod and frmsizecod; 48 kHz frames have no padding word
            static int const kWords48[] = {64, 64, 80, 80, 96, 96, 112, 112, 128, 128, 160, 160, 192, 192,
                                           224, 224, 256, 256, 320, 320, 384, 384, 448, 448, 512, 512,
                                           640, 640, 768, 768, 896, 896, 1024, 1024, 1152, 1152, 1280, 1280};
            size = static_cast<size_t>(kWords48[all[at + 4] & 0x3F]) * 2;
        }
        if (size == 0 || at + size > all.size()) break;
        frames.emplace_back(all.begin() + static_cast<ptrdiff_t>(at), all.begin() + static_cast<ptrdiff_t>(at + size));
        at += size;
    }
    EXPECT_EQ(at, all.size()) << codec;
    return frames;
}

double dolby_decoder_rms(APFrame const& f, int channels, int c) {
    auto const* s = reinterpret_cast<int16_t const*>(f.data.bytes());
    size_t const n = f.data.size() / 2 / static_cast<size_t>(channels);
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += double(s[i * channels + c]) * s[i * channels + c];
    return std::sqrt(sum / double(n));
}

TEST(DolbyDecoderTest, DecodesTheEncodersStreamsBack) {
    quarlo_test::LogCapture quiet(3);
    for (bool six : {true, false}) {
        auto const encoded = dolby_test::encode(six, 1536 * 8, 1536, 3000);
        ASSERT_EQ(encoded.size(), 9u);  // the last pushes out the codec's look-ahead
        DolbyDecoder dec(nullptr, dolby_decoder_info(AV_CODEC_ID_EAC3, 48000, six ? 6 : 2), false, 0);
        std::vector<std::unique_ptr<APFrame>> blocks;
        for (auto const& e : encoded) {
            APFrame* b = dec.Decode(e.get());
            ASSERT_NE(b, nullptr) << six;
            blocks.emplace_back(b);
        }
        EXPECT_EQ(dec.sample_rate(), 48000);
        for (size_t i = 0; i < blocks.size(); ++i) {
            APFrame const& b = *blocks[i];
            EXPECT_EQ(b.pts, encoded[i]->pts);
            EXPECT_EQ(b.dur, 1536u);
            EXPECT_EQ(b.data.size(), 1536u * 6 * 2);
            ASSERT_EQ(b.ddmd.size(), sizeof(quarlo::dolby_dec_mdat));
            auto const* md = reinterpret_cast<quarlo::dolby_dec_mdat const*>(b.ddmd.bytes());
            EXPECT_EQ(md->inputKind, 0);
            EXPECT_EQ(md->pts, b.pts);
            EXPECT_EQ(md->samples, 1536u);
            ASSERT_TRUE(b.dolby_alt);
            EXPECT_EQ(b.dolby_alt->pts, b.pts);
            EXPECT_EQ(b.dolby_alt->data.size(), 1536u * 2 * 2);
        }
        // The tones come back: every encoded channel carries about its level
        // (tones of 8000 peak, RMS about 5657), once the codec has settled.
        // (The last frame pushes out the codec's look-ahead: mostly silence.)
        APFrame const& late = *blocks[blocks.size() - 2];
        // A two-channel stream holds the encoder's downmix, at about 0.41
        // of each front tone plus the centre and surround ones.
        for (int c = 0; c < (six ? 6 : 2); ++c) {
            if (six && c == 3) continue;  // the LFE channel keeps only the lowest band
            EXPECT_GT(dolby_decoder_rms(late, 6, c), six ? 4500 : 2000) << six << " channel " << c;
            EXPECT_LT(dolby_decoder_rms(late, 6, c), 6800) << six << " channel " << c;
        }
        EXPECT_GT(dolby_decoder_rms(*late.dolby_alt, 2, 0), 1000) << six;
    }
}

TEST(DolbyDecoderTest, RefusesOtherCodecsAndDamagedFrames) {
    quarlo_test::LogCapture quiet(4);
    EXPECT_EQ(quarlo_test::error_text([] { DolbyDecoder d(nullptr, dolby_decoder_info(86018, 48000), false, 0); }),
              "ERR_UNKNOWN_AUDIO_CODEC");
    DolbyDecoder dec(nullptr, dolby_decoder_info(AV_CODEC_ID_EAC3, 48000), false, 0);
    // A damaged frame is concealed: a block still comes out, at its pts;
    // bytes without a sync word are refused.
    auto const good = dolby_test::encode(true, 1536 * 2, 1536, 700);
    APFrame damaged;
    damaged.pts = 100;
    damaged.data.assign(reinterpret_cast<unsigned char const*>("\x0b\x77\x00\x10garbage-garbage-garbage"), 27);
    std::unique_ptr<APFrame> const concealed(dec.Decode(&damaged));
    if (concealed) {
        EXPECT_EQ(concealed->pts, 100);
    }
    std::unique_ptr<APFrame> const block(dec.Decode(good[1].get()));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->pts, good[1]->pts);
    APFrame junk;
    junk.data.assign(reinterpret_cast<unsigned char const*>("garbage-garbage-garbage"), 23);
    std::string const text = quarlo_test::error_text([&] { delete dec.Decode(&junk); });
    EXPECT_EQ(text.rfind("dolby decode error", 0), 0u) << "[" << text << "]";
}

class DolbyDecoderComponentTest : public quarlo_test::LogCaptureTest {
protected:
    DolbyDecoderComponentTest() : quarlo_test::LogCaptureTest(1) {
        g.tracks_.note(1, MediaIndexProvider::E_AUDIO_TRACK);
        g.tracks_.note(2, MediaIndexProvider::E_AUDIO_TRACK);
        c.graph = &g;
        c.outQ = &out;
        c.SetInt("enableDolby", 0);
        c.SetInt("ignoreErrors", 1);
        c.Init();
    }
    void TearDown() override {
        for (auto* m : kept) m->Decref();
        while (out.Count() > 0) static_cast<GraphMessage*>(out.Get(-1))->Decref();
        LogCaptureTest::TearDown();
    }
    std::vector<GraphMessage*> send(std::shared_ptr<APAudioCodecInfo> const& ai, Bytes const& bytes, int64_t pts) {
        auto* m = new GraphMessage();
        m->ai = ai;
        m->frame = std::make_shared<APFrame>();
        m->frame->mediaIndex = ai->mediaIndex;
        m->frame->pts = m->frame->dts = pts;
        m->frame->flags = AP_FRAME_KEY;
        m->frame->data.assign(bytes.data(), bytes.size());
        m->meta["source"] = "file";
        c.Consume(m);
        std::vector<GraphMessage*> got;
        while (out.Count() > 0) got.push_back(static_cast<GraphMessage*>(out.Get(-1)));
        kept.insert(kept.end(), got.begin(), got.end());
        return got;
    }

    quarlo::GenericGraph g{"dolby decoder test"};
    Queue out{-1};
    DolbyDecoderComponent c{false, "DolbyDecoder"};
    std::vector<GraphMessage*> kept;
};

TEST_F(DolbyDecoderComponentTest, EachFrameGivesTheDolbyCopyThenStereo) {
    auto const frames = dolby_decoder_ffmpeg_frames("eac3", 48000, 0.2);
    ASSERT_GE(frames.size(), 3u);
    auto const ai = dolby_decoder_info(AV_CODEC_ID_EAC3, 48000);
    for (size_t i = 0; i < 3; ++i) {
        int64_t const pts = 5000 + 1536 * static_cast<int64_t>(i);
        auto got = send(ai, frames[i], pts);
        ASSERT_EQ(got.size(), 2u) << i;
        GraphMessage const& six = *got[0];
        GraphMessage const& stereo = *got[1];
        EXPECT_EQ(six.frame->flags, AP_FRAME_KEY | AP_FRAME_DOLBY);
        EXPECT_EQ(six.frame->pts, pts);
        EXPECT_EQ(six.frame->dur, 1536u);
        EXPECT_EQ(six.ai->channels, 6);
        EXPECT_EQ(six.ai->codecID, 0);
        EXPECT_EQ(six.ai->sampleFormat, 1);
        EXPECT_EQ(six.ai->sampleRate, 48000u);
        ASSERT_EQ(six.frame->ddmd.size(), sizeof(quarlo::dolby_dec_mdat));
        EXPECT_EQ(reinterpret_cast<quarlo::dolby_dec_mdat const*>(six.frame->ddmd.bytes())->inputKind, 0);
        EXPECT_FALSE(six.frame->dolby_alt);
        EXPECT_EQ(stereo.frame->flags, AP_FRAME_KEY);
        EXPECT_EQ(stereo.frame->pts, pts);
        EXPECT_EQ(stereo.frame->data.size(), 1536u * 2 * 2);
        EXPECT_EQ(stereo.ai->channels, 2);
        EXPECT_EQ(stereo.GetMeta()["source"].asString(), "file");
    }
    EXPECT_FALSE(logged("Dolby sample rate changed"));
}

TEST_F(DolbyDecoderComponentTest, ARateChangeIsFollowedAndLoggedOnce) {
    auto const at48 = dolby_decoder_ffmpeg_frames("ac3", 48000, 0.1);
    auto const at44 = dolby_decoder_ffmpeg_frames("eac3", 44100, 0.1);
    ASSERT_FALSE(at48.empty());
    ASSERT_GE(at44.size(), 2u);
    auto const ai = dolby_decoder_info(AV_CODEC_ID_AC3, 48000);
    auto got = send(ai, at48[0], 0);
    ASSERT_EQ(got.size(), 2u);
    auto const first = got[0]->ai;
    EXPECT_EQ(first->sampleRate, 48000u);
    // The same track switches to E-AC-3 at 44.1 kHz (the AC-3 decoder reads both).
    got = send(ai, at44[0], 1536);
    got = send(ai, at44[1], 3072);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->ai->sampleRate, 44100u);
    EXPECT_EQ(got[1]->ai->sampleRate, 44100u);
    EXPECT_EQ(first->sampleRate, 48000u);  // what was sent keeps its rate
    int changes = 0;
    for (auto const& line : lines()) changes += line.find("Dolby sample rate changed 48000->44100") != std::string::npos;
    EXPECT_EQ(changes, 2);  // once for the six-channel info, once for the stereo one
}

TEST_F(DolbyDecoderComponentTest, OtherTracksPassAndDecodingErrorsFailClearly) {
    auto const frames = dolby_decoder_ffmpeg_frames("eac3", 48000, 0.05);
    ASSERT_FALSE(frames.empty());
    auto const other = dolby_decoder_info(AV_CODEC_ID_EAC3, 48000, 6, 2);  // output track 1: not enabled
    auto got = send(other, frames[0], 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->ai, other);
    EXPECT_EQ(got[0]->frame->data.size(), frames[0].size());

    Bytes const junk = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(quarlo_test::error_text([&] { send(dolby_decoder_info(AV_CODEC_ID_EAC3, 48000), junk, 0); }),
              "Dolby decoding error");
}

// Stored streams carry media indices up to 255; the enabled ones are bits of
// a 64-bit mask. 65 and 129 are not track 1 (bit 1) and are not decoded.
TEST_F(DolbyDecoderComponentTest, MediaIndicesPastTheMaskAreNotDecoded) {
    auto const frames = dolby_decoder_ffmpeg_frames("eac3", 48000, 0.05);
    ASSERT_FALSE(frames.empty());
    for (int index : {64, 65, 129}) {
        auto const ai = dolby_decoder_info(AV_CODEC_ID_EAC3, 48000, 6, index);
        auto got = send(ai, frames[0], 0);
        ASSERT_EQ(got.size(), 1u) << index;
        EXPECT_EQ(got[0]->ai, ai);
        EXPECT_EQ(got[0]->frame->data.size(), frames[0].size());
    }
}

}  // namespace
