// Component base that puts the interleaved tracks of a graph back into one
// presentation order.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <deque>
#include <map>

#include "core/quarlo_time.h"
#include "graph/graph.h"

// Holds every message of a synchronised track in a queue per track and
// releases the oldest held message only while every expected track has
// something held (or has ended), so that nothing older can still arrive on
// another track. Released messages reach SyncedGraphMessageReady in time
// order.
//
// Times are raw counts of the graph's audio sample clock: a frame's dts
// when the message is encoded, else its pts. Masks carry bit i for media
// index i. Hold keys are the media index, +64 for a Dolby audio message and
// +128 for its alternate (sub-index 2) stream.
//
// Settings ("pts_adjust", "enableDolby", "trackEnds") and
// SetWaitForSubtitles are given before the graph runs; everything else runs
// on the component's own thread.
class TrackSync : public QuarloComponent {
public:
    explicit TrackSync(char const* name);
    // Releases the references of messages still held (when Cleanup never ran).
    ~TrackSync() override;

    void Init() override;
    // A beacon reports to its sender that everything in front of it has
    // gone through: what is held leaves first.
    bool Iterate(GraphMessage* m) override;
    void Consume(GraphMessage* m) override;
    // Releases everything still held, then SyncCleanup().
    void Cleanup() override;
    void SetInt(char const* key, long long value) override;
    void SetJSON(char const* key, Json::Value const& value) override;

    // Releases held messages in time order while is_ready_to_flush_hold(),
    // or all of them when forced.
    virtual void FlushHold(bool force);
    // Receives each released message with its reference; passes it on.
    virtual void SyncedGraphMessageReady(GraphMessage* m);
    virtual void SyncInit();
    virtual void SyncCleanup();
    // Missing subtitle tracks hold releases back until some hold queue spans
    // this many seconds; 0 does not wait for them at all.
    virtual void SetWaitForSubtitles(double seconds);
    // The tracks that are synchronised at all.
    virtual unsigned long long get_all_tracks_mask() const;
    // The tracks that must be present before release.
    virtual unsigned long long get_track_mask() const;
    virtual bool is_ready_to_flush_hold() const;

    // The earliest pts among the front messages held for the tracks in mask;
    // Time::MaxFlicks when none. Throws std::runtime_error for a front
    // message without frame or audio description.
    quarlo::Time FindOldestPts(unsigned long long mask) const;
    // Seconds from first to last message of the fullest hold queue; 0 when
    // nothing is held.
    double calculate_timespan_in_hold() const;

    // The raw time of a message; the smallest 64-bit value (and a soft
    // assertion) when it has no frame or no audio description.
    static int64_t get_time(GraphMessage const* m);

protected:
    void RecalculateTrackMasks();

    unsigned long long presentMask = 0;
    unsigned long long endedMask = 0;
    unsigned long long dolbyExpected = 0;
    unsigned long long dolbyPresent = 0;
    unsigned long long dolbyEnded = 0;
    unsigned long long altExpected = 0;
    unsigned long long altPresent = 0;
    int64_t oldestKey = -1;
    std::map<int, std::deque<GraphMessage*>> hold;
    std::map<int, int64_t> trackEnds;
    unsigned long long dolbyTracks = 0;
    bool trackEndsSet = false;
    int64_t ptsAdjust = 0;
    uint32_t trackEndsRate = 0;
    double waitForSubtitles = 0.0;
};
