// Base of the source components that turn a container (a media file, an HLS
// playlist) into the graph's tracks: what each media index carries, and the
// offset and high-water mark of the timestamps the source has emitted.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "graph/graph.h"

class APBase;

class DemuxerComponent : public QuarloComponent {
public:
    using QuarloComponent::QuarloComponent;

    // Sources produce their messages themselves.
    void Main() override = 0;

    // Media index -> the track's description (APVideoCodecInfo,
    // APAudioCodecInfo or APCaptionInfo).
    std::map<int, std::shared_ptr<APBase>> codecMap;
    // Added to every timestamp the source emits, in the source's own unit.
    int64_t timestampOffset = 0;
    // The largest pts emitted so far.
    int64_t lastPts = 0;
};
