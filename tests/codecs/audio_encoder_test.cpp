// The FFmpeg audio encoder: windows of PCM encoded whole, read back by
// ffprobe and decoded by ffmpeg (FLAC bit-exact, AAC close to the input).
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "audio_encoder_test_support.h"
#include "codecs/audio_encoder.h"
#include "support/test_support.h"

namespace {

using aenc_test::Pcm;
using aenc_test::ScratchDir;

using AudioEncoderTest = quarlo_test::LogCaptureTest;

// Feeds pcm in chunks of `chunk` samples from pts, then ends the window.
void encode_window(AudioEncoder& enc, Pcm const& pcm, int channels, int64_t pts, int chunk, uint64_t opaque = 0) {
    // pcm is interleaved, so n counts samples per channel, as do chunk and the pts.
    int const n = static_cast<int>(pcm.size()) / channels;
    for (int at = 0; at < n; at += chunk) {
        // The last chunk is cut to what is left: 10000 samples in chunks of 777 are 12 whole
        // chunks and one of 676.
        auto f = aenc_test::pcm_frame(pcm, channels, at, std::min(chunk, n - at), pts + at);
        f->opaque = opaque;
        // f goes away at the end of each pass, so the encoder has to be done with its samples when
        // Encode returns.
        enc.Encode(f.get());
    }
    // A null frame ends the window: what is still buffered is padded and put on the queue.
    enc.Encode(nullptr);
}

// Signal to noise ratio in dB over the part both signals cover. offset counts interleaved values,
// not samples: one stereo frame of 1024 is 2 * 1024. Identical signals would divide by zero, so
// the noise is at least 1. With no overlap the result is minus infinity, which fails a lower
// bound.
double snr_db(Pcm const& ref, Pcm const& got, size_t offset) {
    double signal = 0, noise = 0;
    for (size_t i = 0; i < ref.size() && i + offset < got.size(); ++i) {
        double const d = static_cast<double>(ref[i]) - got[i + offset];
        signal += static_cast<double>(ref[i]) * ref[i];
        noise += d * d;
    }
    return 10 * std::log10(signal / std::max(noise, 1.0));
}

TEST_F(AudioEncoderTest, AacLeavesAsAdtsThatFfmpegReads) {
    constexpr int kRate = 48000;
    Pcm const pcm = aenc_test::tones(kRate, 2, kRate / 2);
    Queue q(-1);
    AudioEncoder enc(kRate, 2, 2, 128, 3, &q, AV_CODEC_ID_AAC);
    ASSERT_EQ(enc.frame_size(), 1024);
    // Chunks of 960 never match the codec's 1024, so the encoder has to join input across chunk
    // borders.
    encode_window(enc, pcm, 2, 0, 960, 77);
    auto const frames = aenc_test::drain(q);
    // 24000 samples fill 23.4 frames of 1024, so at least 24 must come out.
    ASSERT_GE(frames.size(), 24u);
    for (size_t i = 0; i < frames.size(); ++i) {
        APFrame const& f = *frames[i];
        // Seven bytes is the shortest ADTS header. The checks below index into it, so a shorter
        // frame has to stop the test.
        ASSERT_GE(f.data.size(), 7u);
        // An ADTS frame begins with twelve set bits, spread over the first two bytes.
        EXPECT_EQ(f.data[0], 0xFF) << i;
        EXPECT_EQ(f.data[1] & 0xF0, 0xF0) << i;
        // The frame length is 13 bits, header included: two from byte 3, eight from byte 4, three
        // from byte 5. For a length of 300 these hold 0, 37 and 4, and 37 * 8 + 4 = 300.
        EXPECT_EQ(((f.data[3] & 3) << 11) | (f.data[4] << 3) | (f.data[5] >> 5), static_cast<int>(f.data.size())) << i;
        EXPECT_EQ(f.mediaIndex, 3);
        EXPECT_EQ(f.flags, AP_FRAME_KEY);
        // The opaque value given with the input comes back on each frame.
        EXPECT_EQ(f.opaque, 77u);
        EXPECT_EQ(f.dur, 1024u);
        if (i > 0) {
            EXPECT_EQ(f.pts, frames[i - 1]->pts + 1024) << i;
        }
    }

    // GetOutputCodecInfo hands over a new object that the caller has to delete.
    std::unique_ptr<APAudioCodecInfo> const info(enc.GetOutputCodecInfo());
    EXPECT_EQ(info->codecID, 86018);
    EXPECT_EQ(info->mediaIndex, 3);
    EXPECT_EQ(info->channels, 2);
    EXPECT_EQ(info->sampleRate, 48000u);
    EXPECT_EQ(info->sampleFormat, AV_SAMPLE_FMT_FLTP);
    ASSERT_GE(info->extradata.size(), 2u);
    // The two bytes are the AAC configuration, read as bit fields: 00010 for object type 2 (LC),
    // 0011 for 48000 Hz, 0010 for two channels. They agree with what ffprobe reports below.
    EXPECT_EQ(info->extradata[0], 0x11);
    EXPECT_EQ(info->extradata[1], 0x90);

    ScratchDir dir;
    std::string const path = dir.path("out.aac");
    // Each ADTS frame carries its own header, so the frames put end to end are already a readable
    // file.
    vusk_test::write_file(path, aenc_test::concat(aenc_test::views(frames)));
    std::string const probe = aenc_test::probe_audio(path);
    for (char const* line : {"codec_name=aac\n", "profile=LC\n", "sample_rate=48000\n", "channels=2\n"}) {
        EXPECT_NE(probe.find(line), std::string::npos) << line << probe;
    }
    Pcm const decoded = aenc_test::decode_s16(path, dir);
    ASSERT_EQ(decoded.size(), frames.size() * 1024 * 2);
    // The encoder's priming delay is one frame.
    EXPECT_GT(snr_db(pcm, decoded, 2 * 1024), 15.0);
}

// Each window starts its first codec frame on a multiple of the frame size,
// led by silence, and ends padded to a whole frame: FLAC shows every sample.
TEST_F(AudioEncoderTest, FlacWindowIsExactOnTheSampleClock) {
    constexpr int kRate = 48000;
    constexpr int kSamples = 10000;
    Pcm const pcm = aenc_test::tones(kRate, 2, kSamples);
    struct Case {
        int64_t pts;
        int64_t firstPts;
    } const cases[] = {{1000, 0}, {0, 0}, {2 * 4608 + 5, 2 * 4608}, {-100, -4608}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.pts);
        Queue q(-1);
        AudioEncoder enc(kRate, 2, 2, 0, 1, &q, AV_CODEC_ID_FLAC);
        int const fs = enc.frame_size();
        ASSERT_EQ(fs, 4608);
        encode_window(enc, pcm, 2, c.pts, 777);
        auto const frames = aenc_test::drain(q);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.front()->pts, c.firstPts);
        for (size_t i = 1; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i]->pts, frames[i - 1]->pts + fs);
        }

        // The gap from the rounded start to the real one is silence: 1000 samples in the first
        // case, 4508 in the one at -100.
        int64_t const silence = c.pts - c.firstPts;
        Pcm expected(static_cast<size_t>(silence) * 2, 0);
        expected.insert(expected.end(), pcm.begin(), pcm.end());
        // Rounds up to whole frames: 1000 + 10000 = 11000 samples become 3 frames, 13824 samples.
        size_t const total = (expected.size() / 2 + fs - 1) / fs * fs;
        expected.resize(total * 2, 0);
        EXPECT_EQ(frames.size(), total / fs);

        std::unique_ptr<APAudioCodecInfo> const info(enc.GetOutputCodecInfo());
        EXPECT_EQ(info->sampleFormat, AV_SAMPLE_FMT_S16);
        Pcm decoded;
        if (&c == &cases[0]) {
            // The tools read the first window as a file; the others are
            // decoded in this process, which is cheaper.
            ScratchDir dir;
            std::string const path = dir.path("out.flac");
            // FLAC frames alone are no file: the stream header has to be built from the encoder's
            // extradata.
            vusk_test::write_file(path, aenc_test::flac_file(info->extradata, aenc_test::views(frames)));
            std::string const probe = aenc_test::probe_audio(path);
            for (char const* line : {"codec_name=flac\n", "sample_rate=48000\n", "channels=2\n"}) {
                EXPECT_NE(probe.find(line), std::string::npos) << line << probe;
            }
            decoded = aenc_test::decode_s16(path, dir);
        } else {
            decoded = aenc_test::decode_in_process(AV_CODEC_ID_FLAC, info->extradata, aenc_test::views(frames));
        }
        // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not the samples.
        EXPECT_TRUE(decoded == expected) << "decoded " << decoded.size() << " values, expected " << expected.size();
    }
}

TEST_F(AudioEncoderTest, StereoToMonoKeepsTheLeftChannel) {
    constexpr int kRate = 48000;
    // One whole FLAC frame from pts 0, so neither silence nor padding gets into the comparison.
    Pcm const pcm = aenc_test::tones(kRate, 2, 4608);
    Queue q(-1);
    AudioEncoder enc(kRate, 2, 1, 0, 1, &q, AV_CODEC_ID_FLAC);
    encode_window(enc, pcm, 2, 0, 1000);
    auto const frames = aenc_test::drain(q);
    std::unique_ptr<APAudioCodecInfo> const info(enc.GetOutputCodecInfo());
    EXPECT_EQ(info->channels, 1);
    Pcm left;
    // Interleaved stereo has the left channel at the even positions.
    for (size_t i = 0; i < pcm.size(); i += 2) left.push_back(pcm[i]);
    EXPECT_TRUE(aenc_test::decode_in_process(AV_CODEC_ID_FLAC, info->extradata, aenc_test::views(frames)) == left);
}

// 20 seconds fit, with the silence before them and the padding after them
// (AddressSanitizer watches the buffer's end); one sample more does not.
TEST_F(AudioEncoderTest, WindowHoldsTwentySeconds) {
    constexpr int kRate = 8000;
    constexpr int kTwenty = 20 * kRate;
    // The longest silence and padding (pts -1), and the 2 to 1 path.
    for (auto [pts, src] : {std::pair<int64_t, int>{-1, 1}, std::pair<int64_t, int>{1000, 2}}) {
        {
            SCOPED_TRACE(std::to_string(pts) + " from " + std::to_string(src) + " channels");
            Pcm const pcm = aenc_test::tones(kRate, src, kTwenty);
            Queue q(-1);
            AudioEncoder enc(kRate, src, 1, 0, 1, &q, AV_CODEC_ID_FLAC);
            auto const whole = aenc_test::pcm_frame(pcm, src, 0, kTwenty, pts);
            enc.Encode(whole.get());
            auto const one = aenc_test::pcm_frame(pcm, src, 0, 1, pts + kTwenty);
            // The limit counts bytes of the output layout: 160000 mono samples of 2 bytes are
            // 320000. Stereo input gives the same numbers, as just one channel is stored.
            EXPECT_EQ(vusk_test::error_text([&] { enc.Encode(one.get()); }),
                      "Too much audio for slice: 320000 + 2 > 320000");
            // The refused sample leaves the window intact: it can still be ended, and the total
            // below does not include that sample.
            enc.Encode(nullptr);
            auto const frames = aenc_test::drain(q);
            int64_t samples = 0;
            for (auto const& f : frames) samples += static_cast<int64_t>(f->dur);
            int const fs = enc.frame_size();
            // In C++ the remainder of a negative number is negative or zero, so -1 % fs is -1.
            // Adding fs and taking the remainder again gives the silence before the audio, fs - 1
            // samples.
            int64_t const r = ((pts % fs) + fs) % fs;
            EXPECT_EQ(samples, (r + kTwenty + fs - 1) / fs * fs);
        }
    }
}

// Ending a window that got no audio gives neither a padded frame nor the codec's delay.
TEST_F(AudioEncoderTest, EmptyWindowOutputsNothing) {
    for (unsigned codec : {unsigned{AV_CODEC_ID_AAC}, unsigned{AV_CODEC_ID_FLAC}}) {
        Queue q(-1);
        AudioEncoder enc(48000, 2, 2, 96, 1, &q, codec);
        enc.Encode(nullptr);
        EXPECT_EQ(q.Count(), 0) << codec;
    }
}

// A spent encoder takes nothing more: a second end is ignored, audio refused.
TEST_F(AudioEncoderTest, SpentEncoderTakesNoMoreAudio) {
    Pcm const pcm = aenc_test::tones(48000, 2, 1000);
    Queue q(-1);
    AudioEncoder enc(48000, 2, 2, 0, 1, &q, AV_CODEC_ID_FLAC);
    encode_window(enc, pcm, 2, 0, 1000);
    size_t const frames = aenc_test::drain(q).size();
    // The 1000 samples are padded to a single frame of 4608.
    EXPECT_EQ(frames, 1u);
    enc.Encode(nullptr);
    EXPECT_EQ(q.Count(), 0);
    // This audio would follow on exactly at pts 1000, so it is the ended window that gets it
    // refused, not a gap.
    auto const more = aenc_test::pcm_frame(pcm, 2, 0, 10, 1000);
    EXPECT_EQ(vusk_test::error_text([&] { enc.Encode(more.get()); }), "AudioEncoder: audio after the end of its window");
}

TEST_F(AudioEncoderTest, EncoderTakingSixteenBitIsPreferred) {
    if (avcodec_find_encoder_by_name("libopus") == nullptr) VUSK_MISSING_PEER() << "no libopus";
    Queue q(-1);
    AudioEncoder enc(48000, 2, 2, 64, 1, &q, AV_CODEC_ID_OPUS);
    std::unique_ptr<APAudioCodecInfo> const info(enc.GetOutputCodecInfo());
    EXPECT_EQ(info->sampleFormat, AV_SAMPLE_FMT_S16);
    EXPECT_EQ(info->codecID, 86076);
    // 960 samples are 20 ms at 48000 Hz.
    EXPECT_EQ(enc.frame_size(), 960);
}

TEST_F(AudioEncoderTest, BadSettingsRaise) {
    Queue q(-1);
    // Each row goes wrong in one respect. The queue is part of the row so that a null one can be
    // tried as well.
    struct Case {
        char const* what;
        int rate, src, dest;
        Queue* queue;
        unsigned codec;
        char const* error;  // a part of the text
    } const cases[] = {
        {"no encoder", 48000, 2, 2, &q, AV_CODEC_ID_NONE, "No Audio Encoder Found For AVCodecID: 0"},
        {"decoder only", 48000, 2, 2, &q, AV_CODEC_ID_MP3ON4, "No Audio Encoder Found For AVCodecID: 86030"},
        {"any frame size", 48000, 2, 2, &q, AV_CODEC_ID_PCM_S16LE, "Audio encoder pcm_s16le has no fixed frame size"},
        {"more channels out", 48000, 1, 2, &q, AV_CODEC_ID_FLAC, "Audio encoder flac cannot make 2 channels from 1"},
        {"rate refused", 44100, 2, 2, &q, AV_CODEC_ID_OPUS,
         "Audio encoder libopus refused 44100 Hz (it takes 48000, 24000, 16000, 12000, 8000 Hz)"},
        {"opened and refused", 48000, 6, 6, &q, AV_CODEC_ID_MP2, "Audio encoder mp2 refused 48000 Hz, 6 channels, s16, 64 kbps: "},
        {"no rate", 0, 2, 2, &q, AV_CODEC_ID_FLAC, "Invalid audio encoder settings: rate 0, 2 channels"},
        {"no channels", 48000, 2, 0, &q, AV_CODEC_ID_FLAC, "Invalid audio encoder settings: rate 48000, 0 channels"},
        {"no queue", 48000, 2, 2, nullptr, AV_CODEC_ID_FLAC, "AudioEncoder needs an output queue"},
    };
    for (auto const& c : cases) {
        // Nothing is encoded here: the constructor itself has to refuse the settings.
        std::string const text =
            vusk_test::error_text([&] { AudioEncoder enc(c.rate, c.src, c.dest, 64, 1, c.queue, c.codec); });
        // Just a part is compared, since the mp2 text goes on after its colon with a reason that
        // is not fixed here.
        EXPECT_NE(text.find(c.error), std::string::npos) << c.what << ": " << text;
        // Bad settings have to be reported in the encoder's own words, not as a failed internal
        // assertion.
        EXPECT_EQ(text.find("assertion"), std::string::npos) << c.what << ": " << text;
    }
}

}  // namespace
