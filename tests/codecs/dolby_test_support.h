// Helpers for the Dolby tests: six-channel PCM descriptions and E-AC-3
// streams made by the engine's encoder.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "audio_encoder_test_support.h"
#include "codecs/dolby_encoder.h"

namespace dolby_test {

using aenc_test::Pcm;

inline std::shared_ptr<APAudioCodecInfo> six_channel_info(int index = 1) {
    auto ai = std::make_shared<APAudioCodecInfo>();
    ai->mediaIndex = static_cast<uint8_t>(index);
    ai->channels = 6;
    ai->sampleFormat = 1;
    ai->sampleRate = 48000;
    return ai;
}

// E-AC-3 frames of `samples` samples of six-channel tones, fed in chunks.
inline std::vector<std::unique_ptr<APFrame>> encode(bool six, int samples, int chunk = 1024, int64_t pts = 0) {
    Queue q(-1);
    {
        DolbyEncoder enc(1, &q, six_channel_info(), six, "unknown");
        Pcm const pcm = aenc_test::tones(48000, 6, samples);
        for (int at = 0; at < samples; at += chunk) {
            enc.Encode(aenc_test::pcm_frame(pcm, 6, at, std::min(chunk, samples - at), pts + at).get());
        }
        enc.Encode(nullptr);
    }
    return aenc_test::drain(q);
}

// Whether ffprobe's description of the first audio stream has the line.
inline bool probed(std::string const& probe, std::string const& line) {
    return probe.find(line + "\n") != std::string::npos;
}

}  // namespace dolby_test
