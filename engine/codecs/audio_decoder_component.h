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
    //
    // A frame more than half a second away from where its track's last frame
    // ended keeps its time, forward (a gap in the source) and back (a source
    // that restarted its clock, which the slicing component cuts on), in both
    // modes; closer ones are moved to follow on, and a run of such moves is
    // logged once, with its count when it ends.
    void Consume(GraphMessage* m) override;
    // Logs the runs of moved frames still going on.
    void Cleanup() override;

private:
    // A frame it cannot decode: counted lost, and a gap in the output.
    void lose_undecodable(AudioDecoder& decoder, GraphMessage const& m) const;
    // A run of frames of one track moved to follow on: counted, logged
    // when it begins and when it ends.
    struct Moves {
        long long frames = 0;
        int64_t by = 0;  // the last frame's move, in ticks
        long long durations = 0;  // frames whose duration the decoder replaced
    };
    // Whether frame pts of track a keeps its time (a jump of more than half
    // a second from next, said in the log); next of -1 keeps any time.
    bool keeps_time(int a, int64_t pts, int64_t next, int64_t rate);
    // Whether media was lost right before m: it carries a discontinuity and
    // lies more than 10 ms after next, where its track's last frame ended.
    // Then its time stays whatever the gap.
    static bool lost_before(GraphMessage const* m, int64_t next);
    void end_moved_run(int a, Moves& run);
    void follow_on(GraphMessage* m);
    void end_duration_run(int a, Moves& run);
    void validate(GraphMessage* m, APFrame* decoded, bool dolbyCopy);
    void replace(GraphMessage* m, APFrame* decoded, bool dolbyCopy);

    uint64_t dolbyTrackMask = 0;
    uint64_t dolbyIndexMask = 0;
    std::map<int, std::shared_ptr<AudioDecoder>> decoders;
    std::map<int, std::shared_ptr<APAudioCodecInfo>> outInfo;
    std::map<int, int64_t> nextPts;  // validator: where the track's last frame ended; decoder: its last input
    std::map<int, Moves> moves;
    bool validator = false;
    bool ignoreErrors = false;
    bool resetOnFlush = false;
    int errorCount = 0;
};
