// Rebuilds one slice window from media that is already cut to one slice, so
// that the slice writer can write it again under a given slice number.
#pragma once

#include <memory>

#include "core/quarlo_time.h"
#include "graph/tracksync.h"

class APAudioCodecInfo;
class APTimeMarker;

// Holds every message until the end of the stream, then makes one window
// from the oldest held audio or video pts to the end of the last audio
// frame (or the last video pts, when later) and stamps every message with
// it, in pts order. Dolby sub-track messages are moved to the clock of the
// primary audio track (the lowest audio media index); text captions
// entirely outside the window are dropped, and one that began before it
// starts at the window's start. Synchronises every track of the
// graph.
class RecreateSlice : public TrackSync {
public:
    RecreateSlice(int sliceNumber, char const* name);

    // Throws std::runtime_error for a video message without audio clock.
    void Consume(GraphMessage* m) override;
    // Only the forced flush at the end of the stream releases anything.
    void FlushHold(bool force) override;
    void Put(GraphMessage* m) override;
    unsigned long long get_track_mask() const override;

    // The window, once made.
    std::shared_ptr<APTimeMarker> window() const { return tm_; }

private:
    int sliceNumber_;
    std::shared_ptr<APTimeMarker> tm_;
    std::shared_ptr<APAudioCodecInfo> primary_;
    quarlo::Time end_ = quarlo::Time::MinFlicks;
};
