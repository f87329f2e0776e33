// The graph of a live FLV push: a host hands over an FLV byte stream (what
// an RTMP server receives) in blocks; the graph demuxes it through a custom
// FFmpeg reader over a queue of those blocks, decodes, slices, encodes and
// delivers it like any live source.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "graph/graph.h"

class QuarloAPI;

namespace quarlo {
class GraphChain;
}

class LiveFLVGraph : public Graph {
public:
    // Bytes of stream data one block carries; a block is that many bytes
    // followed by a signed 32-bit count (0 ends the stream).
    static constexpr int kBlockData = 32768;
    static constexpr int kBlockSize = kBlockData + 4;

    explicit LiveFLVGraph(std::shared_ptr<QuarloAPI> client);
    // Ends a graph still running; releases the blocks nobody read.
    ~LiveFLVGraph() override;

    // The demuxer "Demux" reading the pushed stream, then synchronisation,
    // decoding, breaks, slicing, encoding, the slice writer and the broker
    // delivery the login asks for. Opening and probing the stream happen on
    // the demuxer's own thread, so that the start never waits for bytes.
    void BuildGraph() override;

    // Queues len bytes (0 to kBlockData) without waiting; 0 ends the stream.
    // False, with nothing queued, for a len outside that range.
    bool Push(uint8_t const* data, int len);

    // The reader of the demuxer's I/O context (opaque: the graph): the next
    // block's bytes, waiting for one; AVERROR_EOF once the stream has ended,
    // AVERROR_EXIT when the graph is being aborted.
    static int read_io(void* opaque, uint8_t* buf, int size);

    // The stream decides which tracks the job has: the live start's
    // "cms_audio_only" (no video declared by frame calls) does not apply.
    void SetInt(char const* key, long long value) override;

    // Blocks queued and not yet read (for tests and diagnostics).
    int queued() const;

protected:
    // Everything after the demuxer: synchronisation, decoding, breaks,
    // slicing, encoding, the slice writer and the broker delivery. A graph
    // that only reads the stream (a fuzz target) adds less.
    virtual void AddProcessing(quarlo::GraphChain& chain);

private:
    std::shared_ptr<QuarloAPI> client_;
    std::unique_ptr<Queue> flv_;  // QuarloMalloc'd data blocks
    std::atomic<bool> ended_{false};
    // The block being read and how far (the reader's thread only).
    uint8_t* reading_ = nullptr;
    int readAt_ = 0;
};
