// Mixes several mono input tracks into one stereo output track, each input at
// a channel position of an AMix. Inputs are aligned by sample count, not by
// time stamp: the output starts at 0 and advances in frames of 1024 samples.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "codecs/amix.h"
#include "graph/graph.h"

class AudioConverter;

class AudioMixer : public QuarloComponent {
public:
    static constexpr int kMaxInputs = 16;
    static constexpr int kFrameSamples = 1024;

    // The int is not used.
    AudioMixer(int outputTrack, quarlo::AMix const& mix, char const* name);
    ~AudioMixer() override;

    // Fixes slots, weights and the output track. Raises Error for a map with
    // no input or more than 16, and for an input track that does not exist.
    void Init() override;
    // Mixes raw mono audio of the inputs; passes everything else on. Raises
    // Error "mixed tracks must be mono" (after passing the message on).
    void Consume(GraphMessage* m) override;
    // Sends the partly filled tail, cut at the furthest input's length.
    void Cleanup() override;

private:
    struct Pending {
        GraphMessage* message = nullptr;
        uint64_t complete = 0;  // slots that have filled it
    };

    Pending& output_for(int64_t position);
    // Writes an input's 16-bit samples into the outputs from its position on.
    void place(int index, int16_t const* samples, int64_t count, Json::Value const& meta);
    // Places the samples input index's converter still holds.
    void drain_converter(int index);
    void finish(GraphMessage* out, int samples);
    void release_complete();

    int inputCount = 0;
    uint64_t inputMask = 0;
    std::shared_ptr<AudioConverter> converters[64];
    int channelPosition[64];
    std::set<int> mixedTracks;
    int slot[64];
    int64_t position[64];
    std::map<int64_t, Pending> pending;
    std::shared_ptr<APAudioCodecInfo> outInfo;
    int64_t weights[kMaxInputs][2];
};
