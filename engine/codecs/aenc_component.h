// The graph component that encodes the raw audio tracks passing through it
// with one codec, one encoder per track. Placed after the slicing component
// it encodes every slice window on its own (a new time marker starts a new
// encoder); it keeps each track's output in time order with the track's other
// encoded frames, moves meta and flags from the raw messages onto the encoded
// ones and meters the volume for the status display.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/quarlo_time.h"
#include "graph/graph.h"

class APAudioCodecInfo;
class APTimeMarker;
class AudioConverter;
class BaseAudioEncoder;
class Profile;
struct ProfileRay;
class Queue;

class AudioEncoderComponent : public QuarloComponent {
public:
    // codecId: AVCodecID of the output (E-AC-3 goes to the Dolby encoder);
    // rayIndex: the profile ray whose audio settings apply (-1: ray 0);
    // sixChannel: for E-AC-3, the six-channel encoder ("dd6"), which consumes
    // the Dolby PCM instead of passing a copy on.
    AudioEncoderComponent(int codecId, int rayIndex, bool sixChannel, char const* name);
    ~AudioEncoderComponent() override;

    // With output audio tracks, meters only the primary output track.
    void Init() override;
    void Consume(GraphMessage* m) override;
    // A discontinuity control message ends every encoder first.
    void Control(GraphMessage* m) override;
    // Ends every encoder and passes on every held encoded message.
    void Flush() override;
    // Flush, then releases the raw messages not absorbed by any output.
    void Cleanup() override;

    // "profileStr": the profile text (the first non-empty one stays).
    void SetStr(char const* key, char const* value) override;
    // "cms_primary_track": the output track whose volume is metered.
    void SetInt(char const* key, long long value) override;

    // 0..100 from the volume measured since the last call, which resets it.
    int TakeVolumePercent();

protected:
    // The E-AC-3 encoder of one track (a DolbyEncoder; tests put their own
    // in its place).
    virtual BaseAudioEncoder* NewDolbyEncoder(int mediaIndex, Queue* q, std::shared_ptr<APAudioCodecInfo> const& ai,
                                              bool sixChannel, std::string const& filename);

private:
    using Delayed = std::set<GraphMessage*, quarlo::less<GraphMessage*>>;

    bool is_dolby_codec() const;
    void choose_ray(GraphMessage const* m);
    void encode_raw(GraphMessage* m);
    // The track's encoder for m's window: kept, replaced or created.
    void prepare_encoder(GraphMessage const* m);
    std::shared_ptr<BaseAudioEncoder> new_encoder(GraphMessage const* m, Queue* q);
    // Feeds frame (null: ends the input) and outputs what the encoder made.
    void Encode(int track, BaseAudioEncoder& encoder, GraphMessage const* m);
    // Notes the samples of f given to the track's encoder, after the silence
    // that fills a gap before them when fills is set.
    void note_given(int track, BaseAudioEncoder& encoder, APFrame const& f, bool fills);
    void output_encoded(int track, APFrame* encoded, bool flushing, bool& meterReported);
    void output(GraphMessage* out);
    void end_encoder(int track);
    // The samples a rate-changing converter still holds go to the track's
    // encoder, after the frame they follow; the converter is spent.
    void encode_converter_tail(int track, BaseAudioEncoder& encoder);
    void release_delayed(int track);
    void end_all();

    std::map<int, Delayed> delayed_;
    int primaryTrack_ = 0;
    int meteredIndex_ = -1;
    std::map<int, std::shared_ptr<APAudioCodecInfo>> outInfo_;
    std::map<int, std::shared_ptr<BaseAudioEncoder>> encoders_;
    std::map<int, std::shared_ptr<Queue>> queues_;
    std::map<int, std::shared_ptr<AudioConverter>> converters_;
    // The record (no samples, time at its end) of the last frame a converter
    // moved to another rate: the converter's last samples follow it.
    std::map<int, std::shared_ptr<APFrame>> tailModel_;
    // What the track's encoders take: 16-bit samples of these channels at
    // this rate (set with the track's first encoder).
    std::map<int, std::shared_ptr<APAudioCodecInfo>> encoderInput_;
    std::map<int, std::shared_ptr<APTimeMarker>> markers_;
    // What the current encoder of a track holds: the spans [from, to) of
    // the samples it was given, in its ticks (its frames hold silence before,
    // between and after them), and the time its next sample takes.
    struct Given {
        std::vector<std::pair<int64_t, int64_t>> spans;
        int64_t next = 0;
    };
    std::map<int, Given> given_;
    std::map<int, std::deque<GraphMessage*>> pending_;
    std::string profileStr_;
    int rayIndex_;
    std::shared_ptr<Profile> profile_;
    ProfileRay* ray_ = nullptr;
    int codecId_;
    bool silence_ = false;
    int64_t volumeSum_ = 0;
    int64_t volumeCount_ = 0;
    bool sixChannel_;
    std::list<quarlo::Time> discontTimes_;
    Json::Value lastTiming_;
    int64_t lastCapture_ = 0;
};
