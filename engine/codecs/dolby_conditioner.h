// First stage of the live graph: every raw audio track leaves as interleaved
// 16-bit stereo, and a Dolby-enabled track also leaves as a six-channel
// 16-bit copy marked Dolby, always just before its stereo message.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "graph/graph.h"

class AudioConverter;

class DolbyConditioner : public QuarloComponent {
public:
    explicit DolbyConditioner(char const* name);
    ~DolbyConditioner() override;

    // Fixes the Dolby tracks from the "enableDolby" settings made so far.
    void Init() override;
    // "enableDolby" n: output track n (modulo 64) gets a Dolby copy.
    void SetInt(char const* key, long long value) override;
    void Consume(GraphMessage* m) override;

private:
    void split_alternate(GraphMessage* m);
    void plain_track(GraphMessage* m);
    void dolby_track(GraphMessage* m);
    // Makes b's codec infos on its first frame (and anew when the rate
    // changes) and its converters anew when the rate, sample format or
    // channel count changes.
    void track_state(GraphMessage const* m, bool dolby);

    uint64_t dolbyIndexMask = 0;
    uint64_t dolbyTrackMask = 0;
    std::map<int, std::shared_ptr<APAudioCodecInfo>> stereoInfo;
    std::map<int, std::shared_ptr<APAudioCodecInfo>> sixInfo;
    std::map<int, std::shared_ptr<AudioConverter>> stereoConverter;
    std::map<int, std::shared_ptr<AudioConverter>> sixConverter;
};
