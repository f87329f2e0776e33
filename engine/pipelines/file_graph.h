// The graph of a file job: reads one source, decodes it, applies the job's
// audio mixing, captions, trimming, breaks, overlays and fades, encodes every
// ray, cuts slices and hands them to the broker delivery.
#pragma once

#include <json/value.h>

#include <map>
#include <memory>
#include <string>

#include "codecs/amix.h"
#include "codecs/audio_gain.h"
#include "graph/graph.h"

class QuarloAPI;
class VideoEncoderComponent;

class FileGraph : public Graph {
public:
    // source: null becomes the empty text. gain: the job's table, which must
    // outlive the graph. mix: output track number -> the mix that makes it
    // (copied).
    FileGraph(std::shared_ptr<QuarloAPI> client, char const* source, quarlo::AudioGain& gain, bool resample,
              std::map<int, quarlo::AMix> const& mix);
    // Ends a graph still running (its components use this graph's members).
    ~FileGraph() override;

    // Appends the whole chain; call once, after filling the members below.
    // Raises Error for a source kind this build cannot read or a component
    // that refuses its settings; nothing half-built is left behind then.
    void BuildGraph() override;

    // A profile ("profileStr") also tells the video encoder to encode the
    // profile's top ray (its last), the ray the pictures were converted to:
    // a file job's slices carry the top ray only, the lower rays are made
    // from them later.
    void SetStr(char const* key, char const* value) override;

    // True when the chain must decode, resample, mix or otherwise touch the
    // audio before encoding it.
    bool AudioProcessingNeeded() const;

    std::shared_ptr<QuarloAPI> client;
    std::string source;
    quarlo::AudioGain& gain;
    bool resample = false;
    std::map<int, quarlo::AMix> mix;

    // Set by the file job before building.
    bool captionExport = false;  // the job has an export caption file
    bool ttmlCaptions = false;   // the job has a TTML file list
    bool sccCaptions = false;    // the job has an SCC file
    bool nielsenEnabled = false;
    bool fades = false;          // the job's fade list is not empty
    bool dolbyTrack = false;     // an audio track is marked for Dolby encoding

    int nielsenBreakout = -1;
    std::string nielsenDistributor;  // empty: none
    bool nielsenLog = false;

    // The job's debug overlay settings when their "enabled" is non-zero,
    // else null.
    Json::Value debugOverlay;

    // Also filled by the file job, from the Graph base: render608Mask_,
    // render608Buffer_ (the subtitle wait in seconds), hwdec_, specs_,
    // cspXform_.

private:
    VideoEncoderComponent* videoEncoder_ = nullptr;  // owned by the graph once built
};
