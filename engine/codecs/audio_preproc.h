// Prepares one raw audio track of an in-memory transcode for the AAC
// encoder: interleaved 16-bit with at most two channels, a gain in dB,
// silence before audio that starts late in the first window, and silence for
// a placeholder track.
#pragma once

#include <memory>

#include "graph/graph.h"

class AudioConverter;

class AudioPreProc : public QuarloComponent {
public:
    // layout: how five or more channels fold to stereo: 0 the side-surround
    // layouts, any other value the back-surround ones, -1 only the default
    // of nine or more channels.
    AudioPreProc(double gainDb, int layout, char const* name);
    ~AudioPreProc() override;

    void Init() override;
    void Consume(GraphMessage* m) override;

    // The FFmpeg channel mask the converter reads for that channel count and
    // layout choice, -1 for the library's default.
    static long long SourceLayout(int channels, int layout);

private:
    void raw_audio(GraphMessage* m);
    void placeholder(GraphMessage* m);

    double gain = 0;
    double factor = 0;
    int layout = -1;
    std::shared_ptr<APAudioCodecInfo> outInfo;
    std::shared_ptr<APAudioCodecInfo> lastIn;  // the input outInfo was made for
    std::shared_ptr<AudioConverter> converter;
    bool firstFrame = true;
};
