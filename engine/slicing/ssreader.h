// The slice reader: a source component that reads one slice written by the
// slice writer, from a file or from memory, and emits its frames rebased to
// the start of the slice window, then the halting message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "graph/graph.h"

class APAudioCodecInfo;
class APBase;
class APFrame;
class APReader;
class APTimeMarker;

// Slices are outside input: a stream that cannot be read raises Error (also
// from the constructors), as do an audio track at 0 Hz and a frame whose end
// lies past the 64-bit time range; a frame of a track without header is
// dropped (the first few logged, the rest counted), and nothing is read past
// the end of the block.
class SSReader : public QuarloComponent {
public:
    // Read the slice's headers at once and register its tracks with provider.
    SSReader(MediaIndexProvider& provider, char const* path, char const* name);
    // The block is not copied: the caller keeps it alive as long as the reader.
    SSReader(MediaIndexProvider& provider, unsigned char const* data, size_t size, char const* name);
    ~SSReader() override;

    // Emits the whole slice, then the held CEA-608 captions (one message per
    // triplet, a frame apart), then a halting message. A halting message
    // arriving from upstream stops emitting early.
    void Main() override;
    // "duration" (ticks, the nearest end of the 64-bit range for a marker
    // that spans more), "sampleRate", "channels", "width", "height".
    bool QueryInt(char const* key, long long& out) override;
    // "duration": the window length in ticks, when the slice has a marker.
    bool QueryDouble(char const* key, double& out) override;

    // The frame rate estimated from the video emitted so far; 0 unknown.
    double frame_rate() const { return frameRate; }

    SSReader(SSReader const&) = delete;
    SSReader& operator=(SSReader const&) = delete;

private:
    void ReadHeaders(MediaIndexProvider& provider);
    // The next record, or null at the end; the reader's failures as Error.
    std::unique_ptr<APBase> Next();
    // Turns the pending frame into a message and passes it on (or holds it).
    void Emit(std::unique_ptr<APFrame> frame);
    void NoteVideo(APFrame const& f);
    void RetimeCaptions();

    std::string path;
    std::unique_ptr<APReader> reader;
    std::unique_ptr<APFrame> pendingFrame;
    bool haveHeader = false;
    std::shared_ptr<APAudioCodecInfo> primaryAudio;
    std::map<int, std::shared_ptr<APBase>> trackInfos;
    std::map<int, std::shared_ptr<APAudioCodecInfo>> multiSubTracks;
    std::map<int, std::shared_ptr<APAudioCodecInfo>> twoChannelSubTracks;
    std::shared_ptr<APTimeMarker> marker;
    double frameRate = 0;
    uint64_t videoFrames = 0;
    int64_t minDts = INT64_MAX;
    int64_t maxDts = INT64_MIN;
    int64_t minPts = INT64_MAX;
    int64_t maxPts = INT64_MIN;
    std::map<std::string, std::list<GraphMessage*>> heldCaptions;
    // Frames of a track without header: the first few are logged each.
    static constexpr uint64_t kNamedHeaderlessFrames = 5;
    uint64_t headerlessFrames = 0;
    uint64_t picturesBeforeWindow = 0;
};
