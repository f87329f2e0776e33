// Cutting a file's media in time before it is sliced or written: the
// trimmer cuts away the beginning, the truncator keeps one stretch and
// stamps it as one slice.
#pragma once

#include <cstdint>
#include <memory>

#include "graph/tracksync.h"

class APTimeMarker;

// Component "Trimmer": drops everything before "trimStart" (ms) and moves
// the rest to start at 0.
class TrimmerComponent : public QuarloComponent {
public:
    TrimmerComponent();

    // "trimStart": milliseconds to cut away; a negative value is logged and ignored.
    void SetInt(char const* key, long long value) override;
    // Throws std::runtime_error for a message without audio clock or frame.
    void Consume(GraphMessage* m) override;
    // "duration": seconds left after the cut of what the components in front
    // answer, once the first message came.
    bool QueryDouble(char const* key, double& out) override;
    // "last_video_pts": the largest pts passed on.
    bool QueryInt(char const* key, long long& out) override;

private:
    int64_t trimStart_ = 0;  // ms
    int64_t offset_ = -1;    // ticks; -1 until the first message
    int64_t lastPts_ = 0;
};

// Component "Truncator": keeps the media between "pts_limit_start" and
// "pts_limit_end" (ticks after the first message; 0 none) and stamps
// everything it passes with one marker. Audio always passes.
class TruncatorComponent : public TrackSync {
public:
    TruncatorComponent();

    void SetInt(char const* key, long long value) override;
    // Throws std::runtime_error for a message without audio clock or frame.
    void SyncedGraphMessageReady(GraphMessage* m) override;
    // "last_video_pts": the largest pts passed on inside the marker's end.
    bool QueryInt(char const* key, long long& out) override;

    std::shared_ptr<APTimeMarker> window() const { return tm_; }

private:
    int64_t startLimit_ = 0;
    int64_t endLimit_ = 0;
    bool prepared_ = false;
    int64_t lastInWindow_ = 0;
    std::shared_ptr<APTimeMarker> tm_;
};
