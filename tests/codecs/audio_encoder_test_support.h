// Helpers for the audio encoder tests: interleaved 16-bit PCM, frame records
// over it, the encoded frames of a queue, and reading encoded audio back with
// FFmpeg's libraries and ffmpeg.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "core/threadbase.h"
#include "media/aplofile.h"
#include "media/ffmpeg_cli_support.h"
#include "support/ffmpeg_view.h"

namespace aenc_test {

using vusk_test::Bytes;
using vusk_test::ScratchDir;
using Pcm = std::vector<int16_t>;

// n samples of `channels` interleaved channels: channel c a tone of
// 300 * (c + 1) Hz plus a little noise, so that channels and samples differ.
inline Pcm tones(int rate, int channels, int n, int amplitude = 8000) {
    Pcm p(static_cast<size_t>(n) * channels);
    uint32_t x = 12345;
    for (int i = 0; i < n; ++i) {
        for (int c = 0; c < channels; ++c) {
            x = x * 1103515245u + 12345u;
            double const t = static_cast<double>(i) / rate;
            double const v = amplitude * std::sin(2 * M_PI * 300 * (c + 1) * t) + static_cast<int>((x >> 16) % 64) - 32;
            p[static_cast<size_t>(i) * channels + c] = static_cast<int16_t>(v);
        }
    }
    return p;
}

// A frame record holding samples [from, from + n) of pcm.
inline std::shared_ptr<APFrame> pcm_frame(Pcm const& pcm, int channels, int from, int n, int64_t pts, int index = 1) {
    auto f = std::make_shared<APFrame>();
    f->mediaIndex = static_cast<uint8_t>(index);
    f->pts = f->dts = pts;
    f->dur = static_cast<uint64_t>(n);
    f->data.assign(reinterpret_cast<unsigned char const*>(pcm.data() + static_cast<size_t>(from) * channels),
                   static_cast<size_t>(n) * channels * sizeof(int16_t));
    return f;
}

// Takes every frame out of an encoder's queue, in order.
inline std::vector<std::unique_ptr<APFrame>> drain(Queue& q) {
    std::vector<std::unique_ptr<APFrame>> out;
    while (q.Count() > 0) out.emplace_back(static_cast<APFrame*>(q.Get(-1)));
    return out;
}

inline Bytes concat(std::vector<APFrame const*> const& frames) {
    Bytes all;
    for (APFrame const* f : frames) all.insert(all.end(), f->data.bytes(), f->data.bytes() + f->data.size());
    return all;
}

inline std::vector<APFrame const*> views(std::vector<std::unique_ptr<APFrame>> const& frames) {
    std::vector<APFrame const*> v;
    for (auto const& f : frames) v.push_back(f.get());
    return v;
}

// A FLAC file: the marker, the stream info block of the encoder's extra data
// (34 bytes), then the frames.
inline Bytes flac_file(APData const& streaminfo, std::vector<APFrame const*> const& frames) {
    Bytes file = {'f', 'L', 'a', 'C', 0x80, 0, 0, static_cast<uint8_t>(streaminfo.size())};
    file.insert(file.end(), streaminfo.bytes(), streaminfo.bytes() + streaminfo.size());
    Bytes const body = concat(frames);
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// The "key=value" lines ffprobe's "-select_streams a:0 -show_streams" prints
// of the first audio stream of a file, for the fields these tests read
// (codec_name, profile, sample_rate, channels), worked out by FFmpeg's own
// libraries in this process the way ffprobe opens the file and prints them:
// a start of ffprobe costs far more CPU than reading these small files.
// Empty when FFmpeg cannot read the file or it has no audio stream.
inline std::string probe_audio(std::string const& path) {
    std::string text;
    auto const input = ffview::open_as_ffprobe(path);
    if (!input) return text;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        AVCodecParameters const* par = input->streams[i]->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        text += "codec_name=" + ffview::codec_name(par) + "\n";
        text += "profile=" + ffview::profile_text(par) + "\n";
        text += "sample_rate=" + std::to_string(par->sample_rate) + "\n";
        text += "channels=" + std::to_string(par->ch_layout.nb_channels) + "\n";
        break;
    }
    return text;
}

// The file decoded by ffmpeg to interleaved 16-bit samples (empty on failure).
inline Pcm decode_s16(std::string const& path, ScratchDir const& dir) {
    std::string const raw = dir.path("decoded.raw");
    if (!vusk_test::run_ffmpeg("-i '" + path + "' -f s16le -acodec pcm_s16le '" + raw + "'")) return {};
    Bytes const b = vusk_test::read_file(raw);
    Pcm p(b.size() / 2);
    if (!p.empty()) std::memcpy(p.data(), b.data(), p.size() * 2);
    return p;
}

// The frames decoded in this process by libavcodec's decoder for the codec
// (cheaper than starting ffmpeg), as interleaved 16-bit samples.
inline Pcm decode_in_process(AVCodecID id, APData const& extradata, std::vector<APFrame const*> const& frames) {
    Pcm out;
    AVCodec const* codec = avcodec_find_decoder(id);
    AVCodecContext* ctx = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    if (ctx == nullptr) return out;
    ctx->request_sample_fmt = AV_SAMPLE_FMT_S16;
    if (!extradata.empty()) {
        ctx->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(ctx->extradata, extradata.bytes(), extradata.size());
        ctx->extradata_size = static_cast<int>(extradata.size());
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto receive = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            EXPECT_EQ(frame->format, AV_SAMPLE_FMT_S16);
            auto const* p = reinterpret_cast<int16_t const*>(frame->data[0]);
            out.insert(out.end(), p, p + static_cast<size_t>(frame->nb_samples) * frame->ch_layout.nb_channels);
        }
    };
    if (avcodec_open2(ctx, codec, nullptr) == 0) {
        for (APFrame const* f : frames) {
            av_new_packet(pkt, static_cast<int>(f->data.size()));
            std::memcpy(pkt->data, f->data.bytes(), f->data.size());
            EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
            av_packet_unref(pkt);
            receive();
        }
        avcodec_send_packet(ctx, nullptr);
        receive();
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}

}  // namespace aenc_test
