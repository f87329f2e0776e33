// I-frame index outputs of one ray for trick play: the key frames of a slice
// are collected as they pass, and at the end key frames at a fixed spacing
// become one-frame segments in the request (clear MPEG-TS, SAMPLE-AES
// MPEG-TS, or an HEVC fragmented-MP4 init and media pair in 'cbcs').
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "graph/graph.h"

class FPH264Encryptor;
struct TranscodeCommand;

class IFOWriter : public QuarloComponent {
public:
    IFOWriter(TranscodeCommand* command, int ray, bool hevc, char const* name);
    // Releases key frames still held (when Cleanup never ran).
    ~IFOWriter() override;
    IFOWriter(IFOWriter const&) = delete;
    IFOWriter& operator=(IFOWriter const&) = delete;

    // Keeps key frames of the video track inside the slice; passes every
    // message on.
    void Consume(GraphMessage* m) override;
    // Makes the entries, raises the request's I-frame count to this writer's
    // and releases the kept frames. Raises Error when a segment cannot be
    // made; entries already stored stay in the request.
    void Cleanup() override;

    // The entries' spacing in clock ticks: the interval rounded up to a
    // whole number of 6144-tick blocks (0 for interval 0).
    static int64_t Spacing(int intervalSeconds, int64_t clockRate);
    // Where this ray's entries go: entry n in slot FirstSlot() + n * SlotStride().
    int FirstSlot() const;
    int SlotStride() const;

    TranscodeCommand* command;
    std::list<GraphMessage*> keyFrames;
    int64_t spanStart = 0;
    int64_t spanEnd = 0;
    int64_t clockRate = 48000;
    int ray;
    int entryCount = 0;
    bool hevc;
    unsigned char contentKey[16] = {};
    std::shared_ptr<FPH264Encryptor> encryptor;

private:
    uint64_t AskedRays() const;
    GraphMessage* Closest(int64_t t) const;
    void WriteTSEntry(GraphMessage* m, bool encrypted, int n);
    void WriteHevcEntry(GraphMessage* m, int64_t duration, int n);
    void ReleaseKeyFrames();
};
