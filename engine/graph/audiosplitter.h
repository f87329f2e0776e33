// Gives each audio track of a graph its own output.
#pragma once

#include "graph/tee.h"

// The chosen audio track stays on outQ; the other audio tracks fill outputs
// 1, 2, ... in track order. Everything else reaches every output.
class AudioSplitter : public TeeComponent {
public:
    AudioSplitter(int count, int chosenTrack);

    void Init() override;
    void Consume(GraphMessage* m) override;
    // Number of the graph's audio indices below mediaIndex; 0 for 0 or less.
    int GetAudioTrackNum(int mediaIndex) const;

private:
    [[maybe_unused]] int outputCount_;
    int chosenTrack_;
    unsigned long long audioMask_ = 0;
};
