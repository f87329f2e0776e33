// The E-AC-3 encoder of the Dolby outputs: frames of 1536 samples read back
// by FFmpeg's libraries and decoded by ffmpeg, the output clock with its gap rule, the ring's limits and the
// checks on decoded Dolby input.
#include <gtest/gtest.h>

#include <cstring>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "codecs/dolby_encoder.h"
#include "codecs/dolby_mdat.h"
#include "dolby_test_support.h"
#include "support/test_support.h"

namespace {

using aenc_test::ScratchDir;

// Drives the encoder with generated tones and checks the packets it puts on its queue: their
// number, pts and description, and whether FFmpeg can read them. Input of any length is collected
// into frames of 1536 samples, so the expected counts and times follow from the samples sent so
// far. The other tests cover the clock when input jumps, input larger than the ring, and the
// refusal of input whose metadata or channel count does not fit.
TEST(DolbyEncoderTest, StreamsReadBackAsEac3WithTheirChannelCount) {
    quarlo_test::LogCapture quiet(3);
    // 96000 samples are 62.5 frames: the partial tail is padded and encoded.
    // 6144 are 4 whole frames: the codec's look-ahead (256 samples) still
    // holds the last of them, which a fifth frame of silence pushes out.
    struct Case {
        int samples;
        size_t frames;
        bool six;
    };
    Case const cases[] = {{96000, 63, true}, {96000, 63, false}, {6144, 5, true}, {6144, 5, false}};
    // Every case's stream is decoded by one start of ffmpeg, after the loop.
    ScratchDir dir;
    std::string decode;
    for (Case const& c : cases) {
        int const samples = c.samples;
        size_t const expectedFrames = c.frames;
        bool const six = c.six;
        SCOPED_TRACE(samples);
        auto const frames = dolby_test::encode(six, samples, 1024, 9000);
        ASSERT_EQ(frames.size(), expectedFrames) << six;
        for (size_t i = 0; i < frames.size(); ++i) {
            APFrame const& f = *frames[i];
            // The pts counts samples from the start value, whatever the size of the input pieces:
            // packet 2 is at 9000 + 3072 = 12072.
            EXPECT_EQ(f.pts, 9000 + static_cast<int64_t>(1536 * i));
            EXPECT_EQ(f.dts, f.pts);
            EXPECT_EQ(f.dur, 1536u);
            EXPECT_EQ(f.flags, 5);
            EXPECT_EQ(f.mediaIndex, 1);
            EXPECT_EQ(f.mediaSubIndex, six ? 1 : 2);
        }
        // The position of the case in the array names its files and, further down, its ffmpeg
        // input. This works only while c is a reference into cases; a copy would have an unrelated
        // address.
        std::string const path = dir.path("out" + std::to_string(&c - cases) + ".eac3");
        vusk_test::write_file(path, aenc_test::concat(aenc_test::views(frames)));
        std::string const probe = aenc_test::probe_audio(path);
        EXPECT_TRUE(dolby_test::probed(probe, "codec_name=eac3")) << probe;
        EXPECT_TRUE(dolby_test::probed(probe, "sample_rate=48000")) << probe;
        EXPECT_TRUE(dolby_test::probed(probe, six ? "channels=6" : "channels=2")) << probe;
        decode += " -i " + path;

        // A second encoder on another track that gets no samples: the output description is ready
        // from construction. The caller owns the returned object, hence the unique_ptr.
        Queue q(-1);
        DolbyEncoder enc(3, &q, dolby_test::six_channel_info(3), six, "x");
        std::unique_ptr<APAudioCodecInfo> const info(enc.GetOutputCodecInfo());
        EXPECT_EQ(info->mediaIndex, 3);
        EXPECT_EQ(info->mediaSubIndex, six ? 1 : 2);
        EXPECT_EQ(info->codecID, AV_CODEC_ID_EAC3);
        EXPECT_EQ(info->codec4CC, 0x65633320u);
        EXPECT_EQ(info->sampleFormat, 8);
        EXPECT_EQ(info->channels, six ? 6 : 2);
        EXPECT_EQ(info->sampleRate, 48000u);
    }
    std::string outputs;
    for (Case const& c : cases) {
        std::string const k = std::to_string(&c - cases);
        // The inputs were added in case order, so input number k is the stream of case k, and each
        // is decoded to its own file of 16-bit samples.
        outputs += " -map " + k + " -f s16le " + dir.path("out" + k + ".pcm");
    }
    ASSERT_TRUE(vusk_test::run_ffmpeg(decode + outputs));
    for (Case const& c : cases) {
        SCOPED_TRACE(c.samples);
        // Decoded back, no input sample is missing: all come after the
        // codec's 256 samples of priming.
        auto const pcm = vusk_test::read_file(dir.path("out" + std::to_string(&c - cases) + ".pcm"));
        // Bytes / 2 / channels gives samples per channel. For 6144 samples at least 6400 are
        // needed; four packets would hold only 6144, while five hold 7680.
        EXPECT_GE(pcm.size() / 2 / (c.six ? 6 : 2), static_cast<size_t>(c.samples) + 256) << c.six;
    }
}

TEST(DolbyEncoderTest, EncodesOnceForEvery1536SamplesBuffered) {
    quarlo_test::LogCapture quiet(3);
    Queue q(-1);
    DolbyEncoder enc(1, &q, dolby_test::six_channel_info(), true, "x");
    dolby_test::Pcm const pcm = aenc_test::tones(48000, 6, 1024 * 6);
    // The queue is not emptied between inputs, so these are running totals. After the second input
    // 2048 samples make one frame and leave 512; the third brings 3072 in all, two frames exactly;
    // the fourth leaves 1024 waiting and adds none.
    int const expected[] = {0, 1, 2, 2, 3, 4};  // after each 1024-sample input
    for (int k = 0; k < 6; ++k) {
        enc.Encode(aenc_test::pcm_frame(pcm, 6, 1024 * k, 1024, 1024 * k).get());
        EXPECT_EQ(q.Count(), expected[k]) << k;
    }
    aenc_test::drain(q);
}

TEST(DolbyEncoderTest, OnlyAGapOfMoreThanThreeFramesMovesTheClock) {
    quarlo_test::LogCapture capture(1);
    dolby_test::Pcm const pcm = aenc_test::tones(48000, 6, 1536);
    // Three frames are 3 * 1536 = 4608 samples, so the two values lie at the limit and one past
    // it.
    for (int64_t jump : {4608, 4609}) {
        Queue q(-1);
        DolbyEncoder enc(1, &q, dolby_test::six_channel_info(), true, "x");
        int64_t const p = 1000;
        enc.Encode(aenc_test::pcm_frame(pcm, 6, 0, 1536, p).get());
        // After the first frame the clock expects 1000 + 1536 = 2536. With the jump this pts is
        // 7144 or 7145: the first is ignored and the packet goes out at 2536, the second moves the
        // clock to 7145.
        enc.Encode(aenc_test::pcm_frame(pcm, 6, 0, 1536, p + 1536 + jump).get());
        // The clock does not go back: despite pts 0 this packet follows the second by 1536, at
        // 4072 or 8681.
        enc.Encode(aenc_test::pcm_frame(pcm, 6, 0, 1536, 0).get());  // earlier: changes nothing
        auto const frames = aenc_test::drain(q);
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[0]->pts, p);
        int64_t const second = jump > 4608 ? p + 1536 + jump : p + 1536;
        EXPECT_EQ(frames[1]->pts, second) << jump;
        EXPECT_EQ(frames[2]->pts, second + 1536) << jump;
    }
    EXPECT_TRUE(capture.logged("DolbyEncoder detected a gap in the timeline, curPTS 2536, frame->pts 7145"));
}

TEST(DolbyEncoderTest, AFrameLargerThanTheRingIsTakenInParts) {
    quarlo_test::LogCapture quiet(3);
    Queue q(-1);
    DolbyEncoder enc(1, &q, dolby_test::six_channel_info(), false, "x");
    // The ring holds 147456 / 6 = 24576 samples, or 16 frames, so this single call has to fill it
    // and encode from it several times without losing input.
    int const n = 100000;  // 600000 values against a ring of 147456
    dolby_test::Pcm const pcm = aenc_test::tones(48000, 6, n);
    enc.Encode(aenc_test::pcm_frame(pcm, 6, 0, n, 0).get());
    auto const frames = aenc_test::drain(q);
    // 100000 / 1536 gives 65 whole frames, the last at 64 * 1536 = 98304. The 160 samples left
    // over stay buffered and give no packet.
    ASSERT_EQ(frames.size(), static_cast<size_t>(n / 1536));
    EXPECT_EQ(frames.back()->pts, static_cast<int64_t>(1536 * (frames.size() - 1)));
}

TEST(DolbyEncoderTest, DecodedInputIsCheckedAgainstItsMetadata) {
    quarlo_test::LogCapture quiet(4);
    dolby_test::Pcm const pcm = aenc_test::tones(48000, 6, 1536);
    // Makes a six-channel frame with a metadata record attached. The record is copied as raw
    // bytes, so it is cleared first and only the kind differs between cases.
    auto with_record = [&](int32_t kind) {
        auto f = aenc_test::pcm_frame(pcm, 6, 0, 1536, 0);
        quarlo::dolby_dec_mdat md;
        std::memset(&md, 0, sizeof md);
        md.inputKind = kind;
        f->ddmd.assign(reinterpret_cast<unsigned char const*>(&md), sizeof md);
        return f;
    };
    // The first frame settles what kind of input the encoder expects. In the last case plain PCM
    // is accepted, and the record on the second frame is then refused. An empty error means both
    // calls went through.
    struct Case {
        int32_t firstKind;  // -1: the first frame has no record (plain PCM)
        int32_t secondKind;
        char const* error;
    } const cases[] = {
        {0, 0, ""},  // decoded input throughout
        {2, 2, "Pulling meta from non DDP source?"},
        {-1, 0, "Transcoder not configured for DD input 0"},
    };
    for (auto const& c : cases) {
        Queue q(-1);
        DolbyEncoder enc(1, &q, dolby_test::six_channel_info(), true, "x");
        std::string const text = quarlo_test::error_text([&] {
            // The temporary frame lives until the end of the statement, which is long enough for
            // Encode to use the bare pointer.
            enc.Encode(c.firstKind < 0 ? aenc_test::pcm_frame(pcm, 6, 0, 1536, 0).get() : with_record(c.firstKind).get());
            enc.Encode(with_record(c.secondKind).get());
        });
        EXPECT_EQ(text, c.error) << c.firstKind << "/" << c.secondKind;
        // Packets may be waiting even after an error: in the last case the first frame was already
        // encoded.
        aenc_test::drain(q);
    }
    // A record of the wrong size and input that is not six-channel.
    Queue q(-1);
    DolbyEncoder enc(1, &q, dolby_test::six_channel_info(), true, "x");
    auto f = aenc_test::pcm_frame(pcm, 6, 0, 1536, 0);
    f->ddmd.assign(reinterpret_cast<unsigned char const*>("abcd"), 4);
    EXPECT_NE(quarlo_test::error_text([&] { enc.Encode(f.get()); }), "");
    // The channel count comes from the description given to the constructor, but the refusal comes
    // only with the first Encode call.
    auto stereo = dolby_test::six_channel_info();
    stereo->channels = 2;
    DolbyEncoder two(1, &q, stereo, true, "x");
    EXPECT_EQ(quarlo_test::error_text([&] { two.Encode(aenc_test::pcm_frame(pcm, 2, 0, 100, 0).get()); }),
              "DolbyEncoder: input of 2 channels, the encoder takes six-channel PCM");
    // Both refused inputs must leave the shared queue empty: the checks come before any packet is
    // put out.
    EXPECT_EQ(q.Count(), 0);
}

}  // namespace
