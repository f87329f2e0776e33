// The slice writer: turns the stamped messages of each slice window into one
// ZEVI stream in memory, carried onward by one slice message per window.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "captions/captionparser.h"
#include "graph/graph.h"
#include "graph/quarlo_timeline.h"

class APAudioCodecInfo;
class APBase;
class APTimeMarker;
class APVideoCodecInfo;
class APWriter;

// One timed-metadata item waiting for the slice whose window holds its time.
struct TimedMeta {
    int32_t type = 0x54585858;  // ID3 frame id packed big-endian: "TXXX", "PRIV", 0 raw
    std::string key;
    std::string value;
    uint8_t flags = 0;
};

// The messages of one window, collected until the window is complete. Owns
// a reference to every message it holds and to its slice message.
class SSWriterSlice {
public:
    // The slice message takes m's marker and audio description.
    explicit SSWriterSlice(GraphMessage const* m);
    ~SSWriterSlice();

    // Hands the slice message (and its reference) to the caller.
    GraphMessage* release_message();

    std::deque<std::shared_ptr<APBase>> records;
    std::deque<GraphMessage*> frames;
    uint64_t seen = 0;       // non-Dolby frames, bit = media index
    uint64_t seenSub1 = 0;   // Dolby frames of sub-index 1
    uint64_t seenSub2 = 0;   // Dolby frames of sub-index 2
    uint64_t seenOther = 0;  // Dolby frames of any other sub-index
    uint64_t headers = 0;
    uint64_t headersSub1 = 0;
    uint64_t headersSub2 = 0;
    int64_t audioInWindow = 0;  // ticks
    int64_t captured = 0;       // wall-clock ms of the first captured frame; 0 none
    int64_t dropped = 0;        // µs
    GraphMessage* msg = nullptr;
    uint64_t order = 0;  // slices the writer made before this one
    quarlo::Timeline timeline;
    std::set<std::string> timelineIds;  // the tracks pushed into timeline, in its order

    SSWriterSlice(SSWriterSlice const&) = delete;
    SSWriterSlice& operator=(SSWriterSlice const&) = delete;
};

// Component "Mux". Every message it receives carries the marker of its
// window; a window is complete when the first video of a later window
// arrives (any message of it when audio only), at a discont control
// message, a flush or the end. The slice message passed on carries the
// marker, the audio description, the stream (slice), sliceDuration, the ORed
// break flags and the merged meta of the window's frames.
//
// Runs on its own thread; SetJSON("timed_meta"), SetInt and QueryInt may
// come from others.
class SSWriter : public QuarloComponent {
public:
    SSWriter();
    // Releases every message still held.
    ~SSWriter() override;

    void Consume(GraphMessage* m) override;
    // A discont control message finishes the current slice.
    void Control(GraphMessage* m) override;
    // Finishes every slice; none gets endVusk.
    void Flush() override;
    // Finishes every slice, the last with endVusk; closes the latency log.
    void Cleanup() override;
    // "cms_audio_only", "addWallclockTag", "addCaptured",
    // "filterDataChannelsMask", "DropMalformedSlices", "benchmark_latency"
    // (seconds of latency log in "timing_log.csv").
    void SetInt(char const* key, long long value) override;
    // "timed_meta": {ts, type, flags, key, value}, stored until written.
    void SetJSON(char const* key, Json::Value const& value) override;
    // "secondsWritten", "cc_chans_seen"; the windows dropped as malformed
    // (media the slices lost): "droppedWindows", their length in ticks of
    // the audio clock "droppedTicks", the start of the first "droppedFrom".
    bool QueryInt(char const* key, long long& out) override;

    SSWriter(SSWriter const&) = delete;
    SSWriter& operator=(SSWriter const&) = delete;

protected:
    void AddFrame(SSWriterSlice& s, GraphMessage* m);
    // Writes, or drops, the current slice and moves on to the next one.
    // Throws Error for a slice whose tracks do not match their headers.
    void FinishCurrentSlice(bool endVuskIfLast);
    void StartNextSlice();

private:
    void LogLatency(GraphMessage const* m);
    // Why the slice must go (the census's words for its media), or null
    // when it is written.
    char const* DropMalformed(SSWriterSlice& s, int64_t start, int64_t stop);
    // Whether the input refused frames inside [from, to] (see Framedrops).
    bool FramesRefusedWithin(quarlo::Time const& from, quarlo::Time const& to) const;
    // Keeps what a dropped slice announced (see carriedMeta).
    void CarryDroppedMeta(SSWriterSlice& s, bool endsVusk);
    // Ticks from the window's start to the end of its last picture (within it).
    int64_t PicturesInWindow(SSWriterSlice const& s, int64_t start, int64_t stop) const;
    // The first audio track's time inside [start, stop] over the slice's frames.
    void SumAudioInWindow(SSWriterSlice& s, int64_t start, int64_t stop) const;
    // Counts m out in the census, or lost for why when lost is given.
    // slice: the census's number of the slice that holds it (see
    // MediaCensus::add_out), -1 for none.
    void CountOut(GraphMessage const* m, int64_t start, int64_t stop, char const* lost = nullptr,
                  long long slice = -1) const;
    void SendTimedMeta(int64_t ts, char const* key, std::string const& value);
    void WriteTimedMeta(APWriter& w, int64_t ts, TimedMeta const& item, int64_t offset);

    std::shared_ptr<SSWriterSlice> current;
    std::map<APTimeMarker const*, std::shared_ptr<SSWriterSlice>> pending;
    uint64_t slicesMade = 0;
    std::shared_ptr<APAudioCodecInfo> firstAudio;
    std::shared_ptr<APVideoCodecInfo> firstVideo;
    std::map<std::string, std::shared_ptr<APBase>> headerRecords;
    // Asked from other threads through QueryInt.
    std::atomic<int64_t> slicesWritten{0};
    // The census's number of the next slice written (its message's
    // censusSlice), unique in the graph whatever the vusk's own numbers.
    long long censusSlices = 0;
    std::atomic<int64_t> droppedWindows{0};
    std::atomic<int64_t> droppedTicks{0};
    std::atomic<int64_t> droppedFrom{0};
    bool wallclockTag = false;
    bool capturedTag = false;
    bool audioOnly = false;
    bool dropMalformed = false;
    CaptionParser captionParser;
    std::atomic<uint8_t> channelsSeen{0};  // asked through QueryInt
    int highestMediaIndex = -1;
    // The meta of slices dropped as malformed since the last slice written,
    // for the next one of the same vusk (its own values win).
    Json::Value carriedMeta;

    Lock timedMetaLock;
    std::map<int64_t, TimedMeta> timedMeta;  // by ts, guarded by timedMetaLock

    Lock latencyLock;
    int64_t latencyEnd = -1;  // µs; -1 off
    bool latencyHeaderWritten = false;
    FILE* latencyFile = nullptr;
};
