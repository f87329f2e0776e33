// AAC of another rate or channel layout than the presentation's, made anew
// at its rate and channels with its times kept.
#include <algorithm>
#include <climits>
#include <memory>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/samplefmt.h>
}

#include "codecs/audio_encoder.h"
#include "codecs/decoders.h"
#include "core/buffer.h"
#include "core/exception.h"
#include "core/threadbase.h"
#include "media/aplofile.h"
#include "pipelines/m3u8demux.h"

namespace {

constexpr int kRecodeAacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                     16000, 12000, 11025, 8000,  7350};
// The encoder takes at most 20 s per window; longer stretches are cut.
constexpr int64_t kRecodeWindowSeconds = 15;

}  // namespace

namespace m3u8 {

bool ReadAdts(unsigned char const* p, size_t n, AdtsConfig& out) {
    if (n < 7 || p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return false;
    int const index = (p[2] >> 2) & 0x0F;
    if (index > 12) return false;
    out.profile = p[2] >> 6;
    out.rate = kRecodeAacRates[index];
    out.channels = ((p[2] & 0x01) << 2) | (p[3] >> 6);
    out.samples = 1024 * ((p[6] & 0x03) + 1);
    return true;
}

std::vector<RecodedFrame> RecodeAac(std::vector<std::shared_ptr<Buffer>> const& frames, int64_t start, int rate,
                                    int channels, int64_t skip, int64_t until) {
    std::vector<RecodedFrame> out;
    AdtsConfig config;
    if (frames.empty() || !frames.front() || !ReadAdts(frames.front()->data, frames.front()->size, config)) return out;
    auto info = std::make_shared<APAudioCodecInfo>();
    info->codecID = AV_CODEC_ID_AAC;
    info->sampleRate = static_cast<uint32_t>(config.rate);
    info->channels = static_cast<uint8_t>(std::max(1, config.channels));
    info->sampleFormat = AV_SAMPLE_FMT_S16;
    AudioDecoder decoder(info, true, 0);
    std::shared_ptr<AudioConverter> converter;
    std::vector<unsigned char> pcm;  // 16-bit, interleaved, at rate
    auto take = [&pcm](APFrame const& f) {
        pcm.insert(pcm.end(), f.data.bytes(), f.data.bytes() + f.data.size());
    };
    int64_t pts = 0;
    for (auto const& b : frames) {
        APFrame in;
        in.data.assign(b->data, b->size);
        in.pts = in.dts = pts;
        pts += 1024;
        std::unique_ptr<APFrame> decoded(decoder.Decode(&in));
        if (!decoded || decoded->data.empty()) continue;
        if (!converter) {
            converter = std::make_shared<AudioConverter>(decoder.sample_rate(), rate,
                                                         static_cast<AVSampleFormat>(decoder.sample_format()),
                                                         decoder.channels(), channels, -1);
        }
        converter->Convert(decoded.get());
        take(*decoded);
    }
    if (!converter) return out;
    APFrame tail;  // no samples: what the converter holds
    converter->Convert(&tail);
    take(tail);
    int const outChannels = converter->output_channels();
    size_t const bytesPerSample = 2 * static_cast<size_t>(outChannels);
    // Samples over audio that was heard already are dropped.
    size_t const dropped = std::min(pcm.size() / bytesPerSample, static_cast<size_t>(std::max<int64_t>(skip, 0)));
    pcm.erase(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(dropped * bytesPerSample));
    start += static_cast<int64_t>(dropped);
    // Nor do the resampler's last samples reach past the frames' own end.
    int64_t total = static_cast<int64_t>(pcm.size() / bytesPerSample);
    if (until != INT64_MAX && until > start) total = std::min(total, until - start);
    int const kbps = outChannels == 1 ? 64 : outChannels == 2 ? 128 : 256;
    for (int64_t from = 0; from < total; from += kRecodeWindowSeconds * rate) {
        int64_t const n = std::min<int64_t>(total - from, kRecodeWindowSeconds * rate);
        Queue q(-1);
        AudioEncoder encoder(rate, outChannels, outChannels, kbps, 0, &q, AV_CODEC_ID_AAC);
        APFrame window;
        window.pts = window.dts = 0;
        window.data.assign(pcm.data() + static_cast<size_t>(from) * bytesPerSample,
                           static_cast<size_t>(n) * bytesPerSample);
        window.dur = static_cast<uint64_t>(n);
        encoder.Encode(&window);
        encoder.Encode(nullptr);
        int64_t const frameSize = std::max(1, encoder.frame_size());
        while (auto* f = static_cast<APFrame*>(q.Get(-1))) {
            std::unique_ptr<APFrame> owned(f);
            // The encoder's priming lies before the window, over the audio
            // before it: left out (the first frame then decodes from
            // silence). The padding after the last sample is marked.
            if (f->pts < 0 || f->pts >= n) continue;
            RecodedFrame r;
            r.bytes.assign(f->data.bytes(), f->data.bytes() + f->data.size());
            r.at = start + from + f->pts;
            r.dur = std::min<int64_t>(frameSize, n - f->pts);
            r.discard = frameSize - r.dur;
            out.push_back(std::move(r));
        }
    }
    return out;
}

}  // namespace m3u8
