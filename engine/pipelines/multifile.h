// The multi-file source: a ".umf" manifest (a JSON array) of media files and
// HLS playlists played one after another as one programme. Each source is
// decoded on a runner thread of its own, brought to one audio format and one
// picture size, and placed end to end on one timeline, with silence where a
// source's audio ends before its video.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "graph/graph.h"

class APAudioCodecInfo;
class APCaptionInfo;
class APVideoCodecInfo;
class AudioConverter;
class Error;
class Queue;
class Thread;
class VideoScaler;

// One manifest entry. Timestamps are ticks of the common audio clock.
struct MFDFileInfo {
    std::unique_ptr<QuarloComponent> component;
    std::string name;
    // A "url" entry: an HLS playlist.
    bool hls = false;
    // Milliseconds in the manifest; ticks once Init has run.
    int64_t trimStart = 0;
    // Milliseconds: start + duration.
    int64_t trimEnd = 0;
    // The manifest's "trim" as given ("[30000, 4000]"), "" without one.
    std::string trim;
    int64_t firstAudioPTS = -1;
    int64_t firstVideoPTS = -1;
    int64_t lastAudioPTS = 0;
    int64_t lastVideoPTS = 0;
    Json::Value fade;
    // The source's own media index -> the joined track its audio or video
    // plays as (its decoders and the job's census see the joined one).
    std::map<int, int> tracks;
};

class MultiFileDemux : public QuarloComponent {
public:
    // The largest manifest file read.
    static constexpr size_t kManifestLimit = 1 << 20;

    // Reads the manifest and makes one source component per entry. Raises
    // Error "Unable to open manifest file", "Manifest file is not a regular
    // file", "Manifest file is larger than 1048576 bytes", "Unable to parse
    // manifest file",
    // "Manifest should contain an array of objects", "Manifest array should
    // contain objects", "UMF sources must have 'url' or 'filename'
    // attributes", "UMF 'url' sources must be http or https addresses",
    // "UMF 'filename' sources must be local files", "Trim should be an array
    // of two members", and whatever the media-file source raises for a file
    // it cannot open.
    explicit MultiFileDemux(char const* manifestPath);
    // The entries of a manifest's text, without their source components;
    // the parse and shape errors above.
    static std::vector<MFDFileInfo> ParseManifest(std::string const& text);
    ~MultiFileDemux() override;

    // Initialises every source in order and fixes the common records: Error
    // "Sample rates must match", "No audio tracks found", or the source's.
    void Init() override;
    // Plays the sources in order; a failing source fails this component with
    // its error.
    void Main() override;
    // Brings one decoded message to the common records and passes it on.
    void Consume(GraphMessage* m) override;
    bool QueryInt(char const* key, long long& out) override;
    bool QueryDouble(char const* key, double& out) override;
    bool QueryJSON(char const* key, Json::Value& out) override;
    void SetInt(char const* key, long long value) override;
    void SetStr(char const* key, char const* value) override;
    void SetJSON(char const* key, Json::Value const& value) override;

    std::vector<MFDFileInfo> entries;
    std::map<std::string, int64_t> intSettings;
    std::map<std::string, std::string> textSettings;
    int64_t trimStart = 0;
    int64_t trimDur = 0;
    int64_t reportedTrimStart = 0;
    // An HLS source reported where its first kept slice lies against its
    // trim start (0 too: a trim start on a slice boundary).
    bool trimStartReported = false;
    bool initialised = false;
    int forceARNum = 0;
    int forceARDen = 0;
    Json::Value multifileInfo;

    std::shared_ptr<APAudioCodecInfo> commonAudio;
    std::shared_ptr<APVideoCodecInfo> commonVideo;
    std::shared_ptr<APCaptionInfo> commonCaption;

    long long audioFrames = 0;
    long long videoFrames = 0;
    int64_t smallestPts = 0;
    int64_t smallestAudioPts = 0;
    int64_t nextAudioPts = 0;
    int64_t videoEnd = 0;
    int64_t videoFrameInterval = 1454;
    int64_t fileOffset = 0;
    double totalDuration = 0;
    MFDFileInfo* current = nullptr;

    // Silence of n samples at start, passed on (in pieces of at most one
    // second); the next audio pts becomes start + n.
    void PutSilence(int64_t start, int64_t n);
    // Silence from the next audio pts up to the end of the last video frame,
    // in pieces of at most 1/30 s.
    void PadAudioToVideoEnd();

private:
    static void* RunnerThread(void* self);
    void RunSource(QuarloComponent* source);
    // Stops the running source; what it still passes on is left out for why
    // (nullptr: not counted).
    // shift: from the running entry's times to the programme's.
    void StopSource(char const* why, int64_t shift = 0);
    void DeclareCensus();

    std::unique_ptr<Queue> fileQueue_;
    std::unique_ptr<Queue> sourceInput_;
    std::unique_ptr<Queue> output_;
    std::unique_ptr<Thread> runner_;
    std::shared_ptr<AudioConverter> converter_;
    std::shared_ptr<VideoScaler> scaler_;
    // The first failure of a source, handed from the runner to Main.
    std::mutex failureLock_;
    Error* failure_ = nullptr;
};
