// Brings every raw audio track of a file analysis to interleaved 16-bit
// samples with at most two channels (six for Dolby sub-tracks); when a track's
// rate is one the loudness analysis cannot measure, all audio moves to 48 kHz
// and every other message's times follow.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "graph/graph.h"

class AudioConverter;

class Resampler : public QuarloComponent {
public:
    Resampler();
    ~Resampler() override;

    // Converts raw audio in place and passes every message on.
    void Consume(GraphMessage* m) override;
    // "sampleRate": the target rate, once one is set.
    bool QueryInt(char const* key, long long& out) override;

private:
    struct State {
        std::shared_ptr<APAudioCodecInfo> info;
        std::shared_ptr<AudioConverter> converter;
        int64_t nextPts = -1;
        int64_t lastPts = -1;
    };

    void convert(GraphMessage* m);
    void retime(GraphMessage* m);

    int targetRate = 0;
    std::map<int, State> states;
    std::map<int, State> dolbyStates;
    std::shared_ptr<APAudioCodecInfo> sharedInfo;
};
