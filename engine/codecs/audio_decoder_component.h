// Decodes the compressed audio tracks of a file or transcode, or, as a
// validator, checks and repairs their times against what the decoder
// reports; tracks with Dolby output enabled also get a decoded copy marked
// Dolby for the E-AC-3 encoders.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "graph/graph.h"

class AudioDecoder;

class AudioDecoderComponent : public QuarloComponent {
public:
    static constexpr int kToleratedErrors = 31;

    // validator: compressed frames pass on, their pts and dur repaired.
    AudioDecoderComponent(bool validator, char const* name);
    ~AudioDecoderComponent() override;

    void Init() override;
    // "enableDolby" n: output track n (modulo 64); "ignoreErrors" (value != 0)
    // for the decoders made afterwards; "resetAudioDecoderOnFlush".
    void SetInt(char const* key, long long value) override;
    // With "resetAudioDecoderOnFlush" the decoders take their time from the
    // next frame again.
    void Flush() override;
    // Raises Error "Too many audio errors, the file is likely corrupt." at the
    // 32nd frame the decoders refuse over the component's life.
    void Consume(GraphMessage* m) override;

private:
    void validate(GraphMessage* m, APFrame* decoded, bool dolbyCopy);
    void replace(GraphMessage* m, APFrame* decoded, bool dolbyCopy);

    uint64_t dolbyTrackMask = 0;
    uint64_t dolbyIndexMask = 0;
    std::map<int, std::shared_ptr<AudioDecoder>> decoders;
    std::map<int, std::shared_ptr<APAudioCodecInfo>> outInfo;
    std::map<int, int64_t> nextPts;
    bool validator = false;
    bool ignoreErrors = false;
    bool resetOnFlush = false;
    int errorCount = 0;
};
