// Silence of a track's own kind put before its first frame, for sound that
// begins after the pictures: FFmpeg's decoders (and libvorbis, for Vorbis)
// decode the made frames to silence, and the source's frames after them
// exactly as a decoder that starts at the source's first frame does, at the
// times the made frames leave them.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "codecs/silent_aac.h"
#include "media/ffmpeg_cli_support.h"
#include "support/scratch_dir.h"
#include "support/test_support.h"
#include "vorbis_setup_fuzz.h"

namespace {

// The first audio stream of a file: its description and packets.
struct SilenceSource {
    std::vector<uint8_t> extradata;
    int rate = 0;
    int channels = 0;
    AVRational timeBase{1, 1};
    struct Packet {
        std::vector<uint8_t> bytes;
        int64_t pts = 0;  // in samples
    };
    std::vector<Packet> packets;
};

SilenceSource silence_source(std::string const& path) {
    SilenceSource out;
    AVFormatContext* input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) return out;
    if (avformat_find_stream_info(input, nullptr) >= 0) {
        int const stream = av_find_best_stream(input, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (stream >= 0) {
            AVCodecParameters const* par = input->streams[stream]->codecpar;
            out.extradata.assign(par->extradata, par->extradata + par->extradata_size);
            out.rate = par->sample_rate;
            out.channels = par->ch_layout.nb_channels;
            AVRational const tb = input->streams[stream]->time_base;
            AVPacket* pkt = av_packet_alloc();
            while (pkt != nullptr && av_read_frame(input, pkt) >= 0) {
                if (pkt->stream_index == stream) {
                    out.packets.push_back({std::vector<uint8_t>(pkt->data, pkt->data + pkt->size),
                                           av_rescale_q(pkt->pts, tb, AVRational{1, out.rate})});
                }
                av_packet_unref(pkt);
            }
            av_packet_free(&pkt);
        }
    }
    avformat_close_input(&input);
    return out;
}

// What a decoder gives for each packet, in order: the samples of every
// channel one after the other (planar float or 16-bit, as float).
using Decoded = std::vector<std::vector<float>>;

Decoded silence_decode(char const* decoderName, SilenceSource const& src,
                       std::vector<std::vector<uint8_t>> const& packets) {
    Decoded out;
    AVCodec const* codec = avcodec_find_decoder_by_name(decoderName);
    EXPECT_NE(codec, nullptr) << decoderName;
    if (codec == nullptr) return out;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    ctx->sample_rate = src.rate;
    av_channel_layout_default(&ctx->ch_layout, src.channels);
    ctx->extradata = static_cast<uint8_t*>(av_mallocz(src.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    std::copy(src.extradata.begin(), src.extradata.end(), ctx->extradata);
    ctx->extradata_size = static_cast<int>(src.extradata.size());
    EXPECT_GE(avcodec_open2(ctx, codec, nullptr), 0) << decoderName;
    for (auto const& bytes : packets) {
        out.emplace_back();
        if (av_new_packet(pkt, static_cast<int>(bytes.size())) < 0) break;
        std::copy(bytes.begin(), bytes.end(), pkt->data);
        EXPECT_GE(avcodec_send_packet(ctx, pkt), 0) << decoderName;
        av_packet_unref(pkt);
        while (avcodec_receive_frame(ctx, frame) >= 0) {
            auto const fmt = static_cast<AVSampleFormat>(frame->format);
            int const channels = frame->ch_layout.nb_channels;
            for (int c = 0; c < channels; ++c) {
                for (int i = 0; i < frame->nb_samples; ++i) {
                    float v = 0;
                    if (fmt == AV_SAMPLE_FMT_FLTP) v = reinterpret_cast<float const*>(frame->extended_data[c])[i];
                    else if (fmt == AV_SAMPLE_FMT_FLT) v = reinterpret_cast<float const*>(frame->extended_data[0])[i * channels + c];
                    else if (fmt == AV_SAMPLE_FMT_S16) v = reinterpret_cast<int16_t const*>(frame->extended_data[0])[i * channels + c] / 32768.f;
                    else ADD_FAILURE() << "sample format " << fmt;
                    out.back().push_back(v);
                }
            }
            av_frame_unref(frame);
        }
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return out;
}

struct SilenceCase {
    char const* what;
    char const* file;
    std::string args;  // ffmpeg's, before the output's name
};

quarlo_test::ScratchDir const& silence_dir() {
    static quarlo_test::ScratchDir const dir("vusk_silence_before");
    return dir;
}

// Checks the made frames of one source with one decoder: silence, then
// the source's frames from its first as a fresh decoder gives them, and
// (Vorbis) the samples the first one gives where the made ones leave it.
void silence_expect(SilenceCase const& c, int codecID, char const* decoderName) {
    SCOPED_TRACE(std::string(c.what) + ", decoded by " + decoderName);
    std::string const path = silence_dir().path(c.file);
    SilenceSource const src = silence_source(path);
    ASSERT_GT(src.packets.size(), 8u);
    SilenceSource::Packet const& first = src.packets[0];
    quarlo::SilentFrame const made = quarlo::silence_before(codecID, src.rate, src.channels, src.extradata.data(),
                                                            src.extradata.size(), first.bytes.data(), first.bytes.size());
    ASSERT_FALSE(made.bytes.empty());
    constexpr size_t kMade = 4;
    std::vector<std::vector<uint8_t>> alone;
    std::vector<std::vector<uint8_t>> after(kMade, made.bytes);
    for (auto const& p : src.packets) {
        alone.push_back(p.bytes);
        after.push_back(p.bytes);
    }
    Decoded const fresh = silence_decode(decoderName, src, alone);
    Decoded const filled = silence_decode(decoderName, src, after);
    ASSERT_EQ(filled.size(), kMade + fresh.size());
    size_t const ch = static_cast<size_t>(src.channels);
    for (size_t i = 1; i < kMade; ++i) {
        // After the first (which may start the decoder), each gives its
        // length of silence (below -80 dBFS: Opus's SILK leaves a whisper).
        EXPECT_EQ(filled[i].size(), static_cast<size_t>(made.samples) * ch) << "made frame " << i;
        for (float v : filled[i]) ASSERT_LT(std::abs(v), 1e-4f) << "made frame " << i;
    }
    // The source's first frame gives what a decoder starting there gives
    // (Opus: after its pre-skip, so the end of it), or, where a decoder
    // starting there gives nothing (Vorbis), the samples its block shares
    // with the made one: they end where its next frame's time begins.
    std::vector<float> const& firstOut = filled[kMade];
    if (made.firstGives > 0) {
        EXPECT_TRUE(fresh[0].empty());
        EXPECT_EQ(firstOut.size(), static_cast<size_t>(made.firstGives) * ch);
        // (Matroska times packets in whole milliseconds, Ogg in samples.)
        EXPECT_NEAR(first.pts + made.endShift + made.firstGives, src.packets[1].pts, src.rate / 1000 + 1)
            << "the made frames end where the first one's samples begin";
    } else {
        EXPECT_EQ(made.endShift, 0);
        size_t const n = fresh[0].size() / ch;
        size_t const all = firstOut.size() / ch;
        ASSERT_LE(n, all);
        for (size_t k = 0; k < ch; ++k) {
            for (size_t i = 0; i < n; ++i) {
                ASSERT_EQ(firstOut[k * all + all - n + i], fresh[0][k * n + i]) << "sample " << i << " of channel " << k;
            }
        }
    }
    // Every frame after it, exactly.
    for (size_t i = 1; i < fresh.size(); ++i) {
        ASSERT_EQ(filled[kMade + i], fresh[i]) << "the source's frame " << i;
    }
}

// Encodes each case's source once, the runs of ffmpeg side by side.
void silence_make(std::vector<SilenceCase> const& cases) {
    std::vector<char> made(cases.size(), 0);
    std::vector<std::thread> runs;
    for (size_t i = 0; i < cases.size(); ++i) {
        runs.emplace_back([&, i] { made[i] = vusk_test::run_ffmpeg(cases[i].args + " " + silence_dir().path(cases[i].file)); });
    }
    for (auto& t : runs) t.join();
    for (size_t i = 0; i < cases.size(); ++i) ASSERT_TRUE(made[i]) << cases[i].what;
}

std::string silence_tone(int rate, int channels) {
    return "-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=0.5 -ac " +
           std::to_string(channels) + " ";
}

}  // namespace

// Vorbis from libvorbis at two qualities and from FFmpeg's own encoder
// (other block sizes and modes), mono and stereo, in Ogg and Matroska; decoded
// by FFmpeg's decoder and by libvorbis.
TEST(SilenceBefore, AMadeVorbisPacketIsSilenceAndTheSourceKeepsItsSamples) {
    std::vector<SilenceCase> const cases{
        {"mono 48 kHz, libvorbis quality 3, Ogg", "mono.ogg", silence_tone(48000, 1) + "-c:a libvorbis -q:a 3"},
        {"stereo 44.1 kHz, libvorbis quality 0, Matroska", "stereo.mka",
         silence_tone(44100, 2) + "-c:a libvorbis -q:a 0"},
        {"stereo 48 kHz, FFmpeg's own encoder, Matroska", "native.mka",
         silence_tone(48000, 2) + "-strict experimental -c:a vorbis"},
    };
    ASSERT_NO_FATAL_FAILURE(silence_make(cases));
    for (auto const& c : cases) {
        silence_expect(c, AV_CODEC_ID_VORBIS, "vorbis");
        silence_expect(c, AV_CODEC_ID_VORBIS, "libvorbis");
    }
}

// Opus from libopus for music (CELT) and speech at a low rate (SILK, and
// hybrid): after silence of the other mode the source's frames decode as
// from a fresh decoder; silence of the first frame's own mode would leave
// its energies far below what the encoder predicted from.
TEST(SilenceBefore, OpusSilenceLeavesTheDecoderAsAFreshOne) {
    std::vector<SilenceCase> const cases{
        {"mono CELT", "celt.mka", silence_tone(48000, 1) + "-c:a libopus"},
        {"stereo CELT", "celt2.mka", silence_tone(48000, 2) + "-c:a libopus -b:a 128k"},
        {"mono SILK", "silk.mka", silence_tone(48000, 1) + "-c:a libopus -application voip -b:a 10k"},
    };
    ASSERT_NO_FATAL_FAILURE(silence_make(cases));
    for (auto const& c : cases) silence_expect(c, AV_CODEC_ID_OPUS, "opus");
}

// A setup that is not one ends fast with no packet made.
TEST(SilenceBefore, RandomOrCutVorbisHeadersMakeNothing) {
    std::mt19937 random(125);
    auto const start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; ++i) {
        std::vector<uint8_t> bytes(static_cast<size_t>(random() % 600));
        for (auto& b : bytes) b = static_cast<uint8_t>(random());
        if (!bytes.empty() && i % 2 == 0) bytes[0] = 2;  // Xiph lacing of three headers
        uint8_t const first[] = {0x0E};
        EXPECT_TRUE(quarlo::silence_before(AV_CODEC_ID_VORBIS, 48000, 2, bytes.data(), bytes.size(), first, 1).bytes.empty());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // A real setup cut short anywhere.
    std::string const path = silence_dir().path("cut.ogg");
    ASSERT_TRUE(vusk_test::run_ffmpeg(silence_tone(48000, 1) + "-c:a libvorbis " + path));
    SilenceSource const src = silence_source(path);
    ASSERT_FALSE(src.extradata.empty());
    EXPECT_FALSE(quarlo::vorbis_setup(src.extradata.data(), src.extradata.size()).modeLong.empty());
    // Cut inside the first two headers nothing is read; inside the setup
    // header whatever is found there (as FFmpeg's parser, it looks from
    // the end) is read within the bytes given.
    size_t const setupAt = src.extradata.size() - 1;
    for (size_t n = 0; n < setupAt; n += 3) {
        quarlo::VorbisSetup const setup = quarlo::vorbis_setup(src.extradata.data(), n);
        if (n < 64) EXPECT_TRUE(setup.modeLong.empty()) << n << " bytes";
    }
}

// The fuzz target's seed corpus: the extradata of libvorbis and FFmpeg's
// own encoder at several qualities, rates and channel counts, and cut ones.
TEST(SilenceBefore, VorbisSetupFuzzCorpusRunsCleanly) {
    quarlo_test::LogCapture quiet(4);
    std::filesystem::path const corpus = std::string(VUSK_TEST_DATA_DIR) + "/codecs/vorbis_setup_fuzz";
    int files = 0;
    for (auto const& entry : std::filesystem::directory_iterator(corpus)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        std::string const name = entry.path().filename().string();
        SCOPED_TRACE(name);
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(vorbis_setup_fuzz::run_one(bytes.data(), bytes.size()), 0);
        // A whole setup names its modes: two, a short and a long block.
        if (name.find("cut") == std::string::npos) {
            quarlo::VorbisSetup const setup = quarlo::vorbis_setup(bytes.data(), bytes.size());
            EXPECT_EQ(setup.modeLong.size(), 2u);
        }
    }
    EXPECT_GE(files, 5);
}
