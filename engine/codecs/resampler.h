// Brings every raw audio track of a file analysis to interleaved 16-bit
// samples with at most two channels (six for Dolby sub-tracks); when a track's
// rate is one the loudness analysis cannot measure, all audio moves to 48 kHz
// and every other message's times follow. Made with a target rate (the file
// job's, for its encoders), it moves all audio to that rate from the start
// and cuts it into frames of 1024 samples on a grid of that clock, as the
// slicer's windows (multiples of 1024 samples) need to meet frame bounds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "graph/graph.h"

class AudioConverter;

class Resampler : public QuarloComponent {
public:
    // targetRate 0: keep each track's rate unless the analysis needs 48 kHz.
    explicit Resampler(int targetRate = 0);
    ~Resampler() override;

    // Converts raw audio in place and passes every message on (with a
    // target rate, raw audio leaves in whole frames instead).
    void Consume(GraphMessage* m) override;
    // A flush or the end sends the audio still held, as a shorter frame; the
    // end also sends the samples the converters still hold.
    void Flush() override;
    void Cleanup() override;
    // "sampleRate": the target rate, once one is set.
    bool QueryInt(char const* key, long long& out) override;

private:
    struct State {
        std::shared_ptr<APAudioCodecInfo> info;
        std::shared_ptr<AudioConverter> converter;
        int64_t nextPts = -1;
        int64_t lastPts = -1;
        int64_t lastEnd = -1;  // where the last input ended, at lastRate
        int64_t lastRate = 1;  // lastPts's sample rate
        // Framing: converted samples not yet sent, starting at heldPts, and
        // the message whose description and flags the next frame takes.
        std::vector<unsigned char> held;
        int64_t heldPts = 0;
        GraphMessage* model = nullptr;  // holds a reference
    };

    // Whether m's track is being framed: it stays framed at any rate, so
    // that its held samples are not overtaken.
    bool framing(GraphMessage const* m) const;
    // Without framing: m's track now passes as it is; the samples its
    // converter still holds leave first and the converter goes.
    void end_conversion(GraphMessage const* m);
    void convert(GraphMessage* m);
    // Converts m's samples and times; returns its track's state.
    State& convert_in_place(GraphMessage* m);
    // Adds a converted frame to its track's held samples and sends every
    // whole frame; the message is used up.
    void frame_out(State& st, GraphMessage* m);
    // Sends the held samples of a track as one frame (nothing when none).
    void send_held(State& st, size_t samples);
    void send_all_held();
    // At the end: the samples each converter still holds join the held ones.
    void drain_converters();
    // The samples st's converter still holds join st's held ones; returns
    // their count.
    int64_t drain_tail(State& st);
    // Without framing: sends the samples st's converter still holds as a
    // message of their own, made from m, at st's next pts.
    void send_tail(State& st, GraphMessage const* m);
    // Without framing, at the end: the samples each converter still holds
    // leave as messages of their own.
    void send_tails();
    void retime(GraphMessage* m);

    bool const framed;
    int targetRate = 0;
    std::map<int, State> states;
    std::map<int, State> dolbyStates;
    std::shared_ptr<APAudioCodecInfo> sharedInfo;
};
