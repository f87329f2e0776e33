// The graph component that writes the subtitle cues of one slice as WebVTT
// tracks in ISO BMFF (sample entry 'wvtt'): for every one of the request's 64
// subtitle slots a DASH init segment and one media segment, so that players
// find a segment for every subtitle track even when it had nothing to show.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "core/buffer.h"
#include "graph/tracksync.h"

class Atom;
class GraphMessage;
class VTTCueAtom;
class WVTTSampleEntryAtom;
struct TranscodeCommand;

class DashVTTWriter : public TrackSync {
public:
    // Start and duration of one cue box, in ticks of the timescale counted
    // from the window start.
    struct CueWrappingInfo {
        int64_t start = 0;
        int64_t duration = 0;
    };

    // The cues of one subtitle media index and the two segments made of them.
    class TrackWriter {
    public:
        // Keeps the window and timescale given; builds the 'wvtt' sample entry.
        TrackWriter(TranscodeCommand* command, int mediaIndex, int trackNumber, long long windowStart,
                    long long windowEnd, long long timescale);
        virtual ~TrackWriter();
        TrackWriter(TrackWriter const&) = delete;
        TrackWriter& operator=(TrackWriter const&) = delete;

        // Adds the cue of m. A cue without positive duration is dropped; one
        // that ends at or before the start of what is already laid out is
        // logged and dropped, since earlier boxes are never changed.
        void ProcessVTTCue(GraphMessage* m);
        void QuantizeVTTCues(GraphMessage* m, int64_t start, int64_t duration);
        // A 'vttc' with a fresh source ID, a cue time, the cue's settings and payload.
        VTTCueAtom* MakeCueAtom(GraphMessage* m, int64_t start, int64_t duration, std::string const& id);
        // A copy of cue for a later stretch: same source ID, id, settings, payload.
        Atom* MakeCueAtom(Atom* cue, int64_t start, int64_t duration);
        Atom* MakeEmptyCueAtom(int64_t start, int64_t duration);
        // Splits cue text into its settings line (when the first line names a
        // cue setting) and its payload; a leading "-->" is dropped.
        static void ExtractFieldsFromCue(unsigned char const* bytes, size_t length, std::string& settings,
                                         std::string& payload);
        // "HH:MM:SS.mmm"; hours are not wrapped at 24.
        static std::string MakeTimestamp(int64_t milliseconds);
        // One empty cue over the whole window.
        void FillWindowWithEmptyCue();
        // Cuts cues to the window; boxes that start at or past its end are dropped.
        void TrimCuesToSliceWindow();
        // An empty cue from the last cue's end to the window's end.
        void FillToWindowEnd();
        void CueAtomsToSamples();
        void MakeVTTSampleEntry();

        void PrepareVTTAtoms();
        void BuildHeaders();
        void SerializeHeaderAtoms();
        void SerializeVTTAtoms();
        void SerializeDataAtom();
        // Hand the merged segments over to the request's slots (a filled slot
        // is reported and released first).
        void WriteInitialization();
        void WriteSegment();

        TranscodeCommand* command;
        int64_t windowStart;
        int64_t windowEnd;
        int64_t timescale;
        int mediaIndex;
        int trackNumber;
        uint64_t payloadTotal = 0;
        WVTTSampleEntryAtom* sampleEntry = nullptr;
        BufferList segmentBuffers;
        BufferList cueBuffers;
        BufferList initBuffers;
        int nextSourceID = 0;
        std::deque<Atom*> segmentAtoms;
        std::deque<Atom*> initAtoms;
        std::deque<Atom*> cueAtoms;
        std::map<Atom*, CueWrappingInfo> cueTimes;
        std::deque<std::deque<Atom*>*> samples;
        std::deque<uint32_t> sampleDurations;
        std::deque<uint32_t> sampleCompositionOffsets;
        std::deque<uint32_t> sampleSizes;
        std::deque<uint32_t> emptySizeList;
        std::deque<uint64_t> emptyOffsetList;

    private:
        // The cue box m's time starts at; records it.
        void Record(Atom* cue, int64_t start, int64_t duration);
        void FreeSamples();
        // The base media decode time and the 90 kHz start: an unknown window starts at 0.
        int64_t KnownWindowStart() const { return windowStart < 0 ? 0 : windowStart; }
        bool sampleEntryOwned = false;
    };

    explicit DashVTTWriter(TranscodeCommand* command);
    ~DashVTTWriter() override;

    // Takes the window and timescale from the first message that has them
    // and the cue of every subtitle message; passes every message on.
    void SyncedGraphMessageReady(GraphMessage* m) override;
    void SyncInit() override;
    // Writes both segments of all 64 subtitle indexes, then drops the writers.
    void SyncCleanup() override;

    // Each over every writer, in creation order.
    void PrepareVTTAtoms();
    void BuildHeaders();
    void SerializeHeaderAtoms();
    void SerializeVTTAtoms();
    void SerializeDataAtom();
    void WriteInitialization();
    void WriteSegments();

    std::map<int, TrackWriter*> writersByIndex;
    std::deque<TrackWriter*> writersInOrder;
    TranscodeCommand* command;
    int64_t windowStart = -1;
    int64_t windowEnd = -1;
    int64_t timescale = 48000;

private:
    TrackWriter* CreateWriter(int mediaIndex);
    void DestroyWriters();
};
