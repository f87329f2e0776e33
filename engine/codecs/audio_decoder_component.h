// Decodes the compressed audio tracks of a file or transcode, or, as a
// validator, checks and repairs their times against what the decoder
// reports; tracks with Dolby output enabled also get a decoded copy marked
// Dolby for the E-AC-3 encoders.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/quarlo_time.h"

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
    // Every frame keeps its time; as a validator, one within a container's
    // rounding of where its track's last frame ended is moved to follow on
    // (a run of such moves is logged once, with its count when it ends), and
    // a gap before one is filled with silence or cut on (see follow_on).
    void Consume(GraphMessage* m) override;
    // Logs the runs of moved frames still going on.
    void Cleanup() override;

private:
    // A frame it cannot decode: counted lost, and a gap in the output.
    void lose_undecodable(AudioDecoder& decoder, GraphMessage const& m);
    // A run of frames of one track moved to follow on: counted, logged
    // when it begins and when it ends.
    struct Moves {
        long long frames = 0;
        int64_t by = 0;  // the last frame's move, in ticks
        long long durations = 0;  // frames whose duration the decoder replaced
    };
    void end_moved_run(int a, Moves& run);
    void follow_on(GraphMessage* m);
    // Fills the gap from `from` to m's time with silent frames put before
    // m, or marks m a discontinuity where the sound cannot be filled.
    void fill_gap(GraphMessage* m, int64_t from, bool leading = false);
    // Silence from the first picture to m, the track's first frame.
    void fill_leading(GraphMessage* m);
    // Whether silence of the kind of m, a track's first compressed frame,
    // can be made to put before it.
    static bool leading_silence(GraphMessage const& m);
    // Silence from where each track's sound ends to where the pictures do,
    // once the source has given everything.
    void fill_trailing();
    // A compressed frame the source did not give: silence of the track's
    // own kind (bytes) at pts, lasting dur; the census counts none of it.
    void put_silent_frame(int a, std::shared_ptr<APAudioCodecInfo> const& ai,
                          std::shared_ptr<APVideoCodecInfo> const& vi, std::vector<uint8_t> const& bytes, int64_t pts,
                          int64_t dur);
    // Decoded silence of track a's output format from `from` to `to`
    // (ticks of info's rate), counted read, put before what comes next.
    void put_silence(int a, std::shared_ptr<APAudioCodecInfo> const& info, int64_t from, int64_t to);
    static bool can_trim(APFrame const& f, AudioDecoder const& decoder, int format);
    static void trim_front(APFrame& f, int64_t n, int format);
    void end_duration_run(int a, Moves& run);
    void validate(GraphMessage* m, APFrame* decoded, bool dolbyCopy);
    void replace(GraphMessage* m, APFrame* decoded, bool dolbyCopy);

    uint64_t dolbyTrackMask = 0;
    uint64_t dolbyIndexMask = 0;
    std::map<int, std::shared_ptr<AudioDecoder>> decoders;
    std::map<int, std::shared_ptr<APAudioCodecInfo>> outInfo;
    std::map<int, int64_t> nextPts;  // validator: where the track's last frame ended; decoder: its last input
    std::map<int, Moves> moves;
    std::map<int, quarlo::Time> decodedEnd;  // decoder: where the last block put out ended
    bool validator = false;
    bool audioSeen = false;
    std::optional<quarlo::Time> firstPicture;  // before any sound
    std::optional<quarlo::Time> picturesEnd;   // where the latest picture ends
    std::optional<quarlo::Time> lastPicture;   // where the latest picture begins
    // A track's last compressed frame as it came, to make silence after it.
    struct LastSound {
        std::vector<uint8_t> bytes;
        std::shared_ptr<APAudioCodecInfo> ai;
        std::shared_ptr<APVideoCodecInfo> vi;
    };
    std::map<int, LastSound> lastSound;
    bool ignoreErrors = false;
    bool resetOnFlush = false;
    int errorCount = 0;
};
