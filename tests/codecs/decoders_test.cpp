// The FFmpeg decoders and the PCM converter, proved against the ffmpeg tool
// decoding the same files, and their handling of damaged input.
#include <gtest/gtest.h>

#include <cstring>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "codecs/decoder_api.h"
#include "codecs/decoders.h"
#include "core/mem.h"
#include "decoders_test_support.h"
#include "support/test_support.h"

namespace {

using decoders_test::Bytes;
using quarlo_test::error_text;

// The codec number is stored as given, so it need not name an FFmpeg decoder: tests below pass 0
// for PCM that is handed through and -1 for no input audio. Format, channels and rate are narrowed
// by the casts, so they must be small and not negative.
std::shared_ptr<APAudioCodecInfo> audio_info(int codec, int fmt, int channels, int rate) {
    auto ai = std::make_shared<APAudioCodecInfo>();
    ai->codecID = codec;
    ai->sampleFormat = static_cast<uint16_t>(fmt);
    ai->channels = static_cast<uint8_t>(channels);
    ai->sampleRate = static_cast<uint32_t>(rate);
    return ai;
}

// Sets dts equal to pts, and leaves the duration at 0 unless told otherwise, so a duration seen on
// a decoded block cannot have come from the packet.
APFrame frame_of(Bytes const& b, int64_t pts, uint64_t dur = 0) {
    APFrame f;
    f.data.assign(b.data(), b.size());
    f.pts = f.dts = pts;
    f.dur = dur;
    return f;
}

// Copies the samples out, so the result stays valid after the frame is converted again or freed.
Bytes bytes_of(APFrame const& f) { return Bytes(f.data.bytes(), f.data.bytes() + f.data.size()); }

using AudioDecoderTest = quarlo_test::LogCaptureTest;

// Each ADTS frame goes through Decode, then Convert, and the converted blocks are joined and
// compared with ffmpeg's output as one stream. A lost, repeated or shifted block therefore shows
// up as a difference, not only a wrong sample.
TEST_F(AudioDecoderTest, PcmThroughTheConverterEqualsFfmpeg) {
    std::string const path = decoders_test::stereo_aac();
    auto const frames = decoders_test::adts_frames(vusk_test::read_file(path));
    // One second at 48 kHz is about 47 frames of 1024 samples. The loop needs well over 20 of
    // them, so that blocks follow the gap placed at frame 20.
    ASSERT_GT(frames.size(), 40u);

    AudioDecoder dec(audio_info(AV_CODEC_ID_AAC, AV_SAMPLE_FMT_FLTP, 2, 48000), false, 0);
    AudioConverter conv(48000, 48000, AV_SAMPLE_FMT_FLTP, 2, 2, -1);
    Bytes pcm;
    int64_t expected_pts = 5000;
    for (size_t i = 0; i < frames.size(); ++i) {
        // Packets within a container's rounding (2 ms) of where the block
        // before ended follow on from it; one after a gap (from frame 20 on,
        // 10 ms later) keeps its own time.
        int64_t const jitter = static_cast<int64_t>(i % 3) * 40 - 40;
        // Frame 0 gets 4960 and frame 1 gets 6024, while the first block ends at 4960 + 1024 =
        // 5984. The 40 units between them are under 1 ms, so the block is expected at 5984. Frame
        // 20 gets 26000 against an expected 25440, which is over 11 ms and counts as a real gap.
        int64_t const pts = 5000 + static_cast<int64_t>(i) * 1024 + jitter + (i >= 20 ? 480 : 0);
        APFrame in = frame_of(frames[i], pts);
        std::unique_ptr<APFrame> out(dec.Decode(&in));
        // A packet may yield no block; the expected time then stays where the last block ended.
        if (!out) continue;
        // Only the first frame and the one after the gap set the clock from their own packet; the
        // others must continue from the sum of the durations.
        if (i == 0 || i == 20) expected_pts = pts;
        EXPECT_EQ(out->pts, expected_pts) << "frame " << i;
        expected_pts += static_cast<int64_t>(out->dur);
        // The duration counts samples per channel: 1024 of them in two float channels make 8192
        // bytes. This must be checked before Convert, which rewrites the same frame.
        EXPECT_EQ(out->data.size(), out->dur * 2 * sizeof(float)) << "frame " << i;
        conv.Convert(out.get());
        Bytes const b = bytes_of(*out);
        // Two channels of 16-bit samples take 4 bytes per unit of duration, so 1024 gives 4096
        // bytes.
        EXPECT_EQ(b.size(), out->dur * 4);
        pcm.insert(pcm.end(), b.begin(), b.end());
    }
    Bytes const& ref = decoders_test::stereo_aac_pcm_s16();
    ASSERT_FALSE(ref.empty());
    // The result -1 means that no difference was found; the sizes in the message help to tell a
    // missing block from a wrong sample.
    EXPECT_EQ(vusk_test::first_difference(pcm, ref), -1) << pcm.size() << " vs " << ref.size();
}

TEST_F(AudioDecoderTest, CInterfaceHandsOutWholePlanesOneAfterAnother) {
    std::string const path = decoders_test::stereo_aac();
    auto const frames = decoders_test::adts_frames(vusk_test::read_file(path));
    Bytes const& ref = decoders_test::stereo_aac_pcm_f32();
    ASSERT_FALSE(ref.empty());

    void* dec = NewAudioDecoder(48000, 2);
    ASSERT_NE(dec, nullptr);
    // Both outputs start with values that cannot be mistaken for a result, so the checks after the
    // empty call prove that it wrote to them.
    uint8_t* out = reinterpret_cast<uint8_t*>(&dec);  // must be cleared
    size_t size = 99;
    // An empty packet is not an error: the call returns 0 with a null buffer and size 0.
    EXPECT_EQ(DecodeAudio(dec, nullptr, 0, &out, &size), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 0u);

    Bytes interleaved;
    for (auto const& f : frames) {
        ASSERT_EQ(DecodeAudio(dec, f.data(), static_cast<int>(f.size()), &out, &size), 0);
        if (out == nullptr) continue;
        // Two channels of 4-byte floats share the buffer, so 8192 bytes are 1024 samples per
        // channel, and the right plane starts 1024 floats after the left one.
        size_t const n = size / 8;  // samples per channel
        auto const* left = reinterpret_cast<float const*>(out);
        auto const* right = left + n;
        for (size_t s = 0; s < n; ++s) {
            // Takes one sample from each plane in turn and appends its raw bytes, to match the
            // left-right order of ffmpeg's f32le file.
            for (float v : {left[s], right[s]}) {
                auto const* p = reinterpret_cast<uint8_t const*>(&v);
                interleaved.insert(interleaved.end(), p, p + sizeof v);
            }
        }
        // The caller owns each buffer handed out and must release it with QuarloFree before the
        // next call overwrites the pointer.
        QuarloFree(out);
    }
    EXPECT_EQ(vusk_test::first_difference(interleaved, ref), -1);
    DeleteAudioDecoder(dec);
}

TEST_F(AudioDecoderTest, ChannelChangeIsLoggedOnceAndDurationsFollowIt) {
    std::string const mono = decoders_test::aac_file("mono.aac");
    auto frames = decoders_test::adts_frames(vusk_test::read_file(mono));
    auto const stereo = decoders_test::adts_frames(vusk_test::read_file(decoders_test::stereo_aac()));
    // Ten stereo frames follow the mono ones in the same decoder, so the channel count changes in
    // the middle of the stream.
    frames.insert(frames.end(), stereo.begin(), stereo.begin() + 10);

    AudioDecoder dec(audio_info(AV_CODEC_ID_AAC, AV_SAMPLE_FMT_FLTP, 1, 48000), false, 0);
    for (auto const& f : frames) {
        APFrame in = frame_of(f, 0);
        std::unique_ptr<APFrame> out(dec.Decode(&in));
        if (out) {
            // The duration is per channel, so it must stay 1024 when the block doubles in bytes on
            // the switch to stereo.
            EXPECT_EQ(out->dur, 1024u);
        }
    }
    int count = 0;
    // The comparison adds 1 for each log line holding the text, so a warning repeated for every
    // stereo frame would give more than 1.
    for (auto const& line : lines()) count += line.find("Decoder can change channels") != std::string::npos;
    EXPECT_EQ(count, 1);
}

TEST_F(AudioDecoderTest, NoInputAudioGivesSilenceAtTheInputTimes) {
    AudioDecoder dec(audio_info(-1, AV_SAMPLE_FMT_S16, 2, 48000), false, 0);
    // The second time follows directly on the first (1000 + 1024 = 2024), while 4000 leaves a gap
    // after 3048. In both cases the silence takes the input's time.
    for (int64_t pts : {1000, 2024, 4000}) {
        APFrame in;
        in.pts = pts;
        in.dur = 1024;
        std::unique_ptr<APFrame> out(dec.Decode(&in));
        ASSERT_TRUE(out);
        EXPECT_EQ(out->pts, pts);
        EXPECT_EQ(out->dur, 1024u);
        Bytes const b = bytes_of(*out);
        EXPECT_EQ(b, Bytes(2048, 0));
        EXPECT_NE(out->flags & AP_FRAME_KEY, 0);
    }
}

TEST_F(AudioDecoderTest, PcmPassesThroughAsACopy) {
    AudioDecoder dec(audio_info(0, AV_SAMPLE_FMT_S16, 2, 48000), false, 0);
    APFrame in = frame_of(Bytes{1, 2, 3, 4}, 77, 1);
    std::unique_ptr<APFrame> out(dec.Decode(&in));
    ASSERT_TRUE(out);
    EXPECT_EQ(bytes_of(*out), (Bytes{1, 2, 3, 4}));
    // The output must have its own buffer, since the input and output frames are freed separately.
    EXPECT_NE(out->data.bytes(), in.data.bytes());
}

TEST_F(AudioDecoderTest, OversizedBlockFailsEvenWithErrorsIgnored) {
    for (bool ignore : {false, true}) {
        // Drops the log lines of the round before, so the check for the warning sees this round
        // only.
        clear();
        // 16-bit mono: the buffer holds 192064 bytes; one PCM packet decodes
        // to a single block of its own size.
        AudioDecoder dec(audio_info(AV_CODEC_ID_PCM_S16LE, AV_SAMPLE_FMT_S16, 1, 48000), ignore, 0);
        APFrame small = frame_of(Bytes(4000, 1), 0);
        std::unique_ptr<APFrame> ok(dec.Decode(&small));
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->dur, 2000u);
        // 200000 bytes exceed the 192064 that fit, whereas the 4000 bytes above decode to 2000
        // samples of 2 bytes.
        APFrame big = frame_of(Bytes(200000, 1), 0);
        // Should Decode return instead of throwing, the delete frees its frame and the missing
        // error text fails the check.
        EXPECT_NE(error_text([&] { delete dec.Decode(&big); }).find("ERR_DECODING_AUDIO"), std::string::npos)
            << ignore;
        // The error is raised in both rounds, but the warning is logged only when errors are
        // ignored.
        EXPECT_EQ(logged("Warning: decoded audio frame is larger than expected"), ignore);
    }
}

TEST_F(AudioDecoderTest, UnknownCodecAndGarbageGiveClearErrors) {
    EXPECT_NE(error_text([] { AudioDecoder d(audio_info(AV_CODEC_ID_FIRST_UNKNOWN, 1, 2, 48000), false, 0); })
                  .find("ERR_UNKNOWN_AUDIO_CODEC"),
              std::string::npos);
    void* dec = NewAudioDecoder(48000, 2);
    ASSERT_NE(dec, nullptr);
    Bytes junk(300);
    vusk_test::fill_noise(junk.data(), junk.size(), 7);
    uint8_t* out = nullptr;
    size_t size = 0;
    for (int i = 0; i < 20; ++i) {
        // The first byte runs from 0 to 19 and so is never 0xFF, the byte that opens an ADTS
        // header.
        junk[0] = static_cast<uint8_t>(i);
        int const rc = DecodeAudio(dec, junk.data(), static_cast<int>(junk.size()), &out, &size);
        // Either result is accepted for noise; what matters is that the one decoder survives
        // twenty such packets in a row.
        EXPECT_TRUE(rc == 0 || rc == -1);
        if (out != nullptr) QuarloFree(out);
        out = nullptr;
    }
    DeleteAudioDecoder(dec);
}

// The expected values follow a factor of (256 + volume) / 256: 0 leaves a sample alone, -128
// halves it and -256 mutes it. At 256 the factor is 2, so 20000 would become 40000 and is held at
// 32767.
TEST_F(AudioDecoderTest, VolumeScalesAndClips) {
    struct Case {
        int volume;
        int16_t in;
        int16_t out;
    } const cases[] = {{0, 1000, 1000}, {256, 1000, 2000}, {256, 20000, 32767}, {-128, 1000, 500},
                       {256, -20000, -32768}, {-256, 1234, 0}};
    AudioDecoder dec(audio_info(0, AV_SAMPLE_FMT_S16, 1, 48000), false, 0);
    for (auto const& c : cases) {
        dec.volume = c.volume;
        APFrame f;
        std::memcpy(f.data.alloc(2), &c.in, 2);
        // Scales the samples in place, with the volume set on the decoder just before the call.
        dec.AdjustVolume(&f);
        EXPECT_EQ(f.data.at<int16_t>(0), c.out) << c.volume << " " << c.in;
    }
}

using AudioConverterTest = quarlo_test::LogCaptureTest;

// With eight source channels, a request for 1 gives mono, 2 or 5 gives stereo, and each other
// value tried gives six channels. The layouts are FFmpeg channel masks with one bit per speaker:
// 0x4 is front centre, 0x3 front left and right, 0x60F 5.1 with side speakers.
TEST_F(AudioConverterTest, OutputChannelsAndLayouts) {
    struct Case {
        int asked;
        int channels;
        long long layout;
    } const cases[] = {{1, 1, 0x4}, {2, 2, 0x3}, {5, 2, 0x3}, {6, 6, 0x60F}, {8, 6, 0x60F}, {0, 6, 0x60F}, {-3, 6, 0x60F}};
    for (auto const& c : cases) {
        AudioConverter conv(48000, 48000, AV_SAMPLE_FMT_S16, 8, c.asked, -1);
        EXPECT_EQ(conv.output_channels(), c.channels) << c.asked;
        EXPECT_EQ(conv.output_layout(), c.layout) << c.asked;
        APFrame f;
        std::memset(f.data.alloc(480 * 8 * 2), 0, 480 * 8 * 2);
        f.dur = 480;
        conv.Convert(&f);
        EXPECT_EQ(f.dur, 480u) << c.asked;
        // For six channels that is 480 * 6 * 2 = 5760 bytes; the duration stays 480 because the
        // rate does not change.
        EXPECT_EQ(f.data.size(), 480u * c.channels * 2) << c.asked;
    }
}

TEST_F(AudioConverterTest, LayoutOfAnotherChannelCountFallsBackToTheDefault) {
    // 0x60F is the 1551 of the log message. It has six bits set, which does not fit two channels,
    // so the stereo mask 0x3 takes its place.
    AudioConverter conv(48000, 48000, AV_SAMPLE_FMT_S16, 2, 2, 0x60F);
    EXPECT_EQ(conv.source_layout(), 0x3);
    EXPECT_TRUE(logged("2 Channels specified for layout 1551. Expected 6 channels, using layout 3 instead."));
}

TEST_F(AudioConverterTest, PlanarPlanesAreInterleavedAndRateChanges) {
    // Left plane all 0.5, right plane all -0.5.
    AudioConverter conv(48000, 48000, AV_SAMPLE_FMT_FLTP, 2, 2, -1);
    APFrame f;
    auto* p = reinterpret_cast<float*>(f.data.alloc(100 * 2 * sizeof(float)));
    for (int i = 0; i < 100; ++i) {
        p[i] = 0.5f;
        // The right plane begins after all 100 left samples, which is the planar order that the
        // converter has to interleave.
        p[100 + i] = -0.5f;
    }
    f.dur = 100;
    conv.Convert(&f);
    ASSERT_EQ(f.dur, 100u);
    for (size_t i = 0; i < 100; ++i) {
        // Full scale is 32768, so 0.5 becomes 16384; the sign shows which plane a sample came
        // from.
        EXPECT_EQ(f.data.at<int16_t>(2 * i), 16384) << i;
        EXPECT_EQ(f.data.at<int16_t>(2 * i + 1), -16384) << i;
    }
    AudioConverter down(96000, 48000, AV_SAMPLE_FMT_S16, 1, 1, -1);
    int64_t total = 0;
    for (int k = 0; k < 10; ++k) {
        APFrame g;
        std::memset(g.data.alloc(9600 * 2), 0, 9600 * 2);
        g.dur = 9600;
        down.Convert(&g);
        total += static_cast<int64_t>(g.dur);
        EXPECT_EQ(g.data.size(), g.dur * 2);
    }
    // Ten blocks of 9600 samples at 96 kHz are one second, or 48000 samples at the output rate.
    // The tolerance leaves room for samples that the resampler still holds back after the last
    // block.
    EXPECT_NEAR(total, 48000, 64);
}

}  // namespace
