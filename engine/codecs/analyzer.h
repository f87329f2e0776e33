// Watches the messages of a graph without changing them and gathers facts
// about the media: the loudness of every audio track, the video frame rate,
// source timecodes, the CEA-608 caption channels present and where each
// track ends. File jobs question it after an analysis run; the live graph
// shows its loudness and caption findings.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <map>
#include <memory>

#include "graph/graph.h"

class ReplayGain;

class Analyzer : public QuarloComponent {
public:
    Analyzer();
    ~Analyzer() override;

    void Consume(GraphMessage* m) override;
    // Final gains per track; "analyzePercent" answers 100 from then on.
    void Cleanup() override;

    // "force_resample" (non-zero): "resample" answers 1.
    void SetInt(char const* key, long long value) override;
    // "gain", "gain_" + track ordinal, "fps".
    bool QueryDouble(char const* key, double& out) override;
    // "analyzePercent", "resample", "timecode", "sourceHasRealTimecodes".
    bool QueryInt(char const* key, long long& out) override;
    // "trackEnds": [sample rate, [media index, last pts], ...].
    bool QueryJSON(char const* key, Json::Value& out) override;

private:
    void audio(GraphMessage const* m);
    void report();

    std::map<int, std::unique_ptr<ReplayGain>> meters;
    std::map<int, double> trackGains;
    double gain = 0;
    int64_t lastReportPts = 0;
    bool resample = false;
    int64_t analysedMs = 0;
    int64_t timecode = -1;
    int64_t capturedMs = -1;
    int64_t timecodePts = -1;
    bool timecodesSeen = false;
    int64_t firstAudioPts = -1;
    int64_t lastVideoDts = INT64_MIN;  // none yet
    double fps = 0;
    Json::Value captionChannels{Json::objectValue};
    std::map<int, int64_t> lastPts;
    int sampleRate = 0;
    bool finished = false;
};
