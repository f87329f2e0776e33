// The graph of a live FLV push: a host hands over an FLV byte stream (what
// an RTMP server receives) in blocks; the graph demuxes it through a custom
// FFmpeg reader over a queue of those blocks, decodes, slices, encodes and
// delivers it like any live source.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "graph/graph.h"
#include "pipelines/live_flv_tags.h"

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
    // Blocks queued and not yet read before a push waits for the reader:
    // 2 MiB at most, whatever the size of the pushes.
    static constexpr int kMaxQueuedBlocks = 64;

    // What became of a push.
    enum class PushResult {
        kQueued,     // the reader will take it
        kBadLength,  // a len outside 0 to kBlockData, or no data for a len above 0
        kEnded,      // the stream had ended (a 0-length push came before), or nobody reads it any more
        kFailed,     // the graph has failed: it reads no more
    };

    explicit LiveFLVGraph(std::shared_ptr<QuarloAPI> client);
    // Ends a graph still running; releases the blocks nobody read.
    ~LiveFLVGraph() override;

    // The demuxer "Demux" reading the pushed stream, then synchronisation,
    // decoding, breaks, slicing, encoding, the slice writer and the broker
    // delivery the login asks for. Opening and probing the stream happen on
    // the demuxer's own thread, so that the start never waits for bytes.
    void BuildGraph() override;

    // Queues len bytes (0 to kBlockData); 0 ends the stream. While
    // kMaxQueuedBlocks blocks wait unread it waits for the reader to take
    // one; the wait ends when the graph fails, is aborted or stops reading.
    // Nothing is queued unless the result is kQueued.
    PushResult Push(uint8_t const* data, int len);

    // The reader of the demuxer's I/O context (opaque: the graph): the next
    // checked bytes of the stream (whole tags; damaged bytes are left out),
    // waiting for blocks; AVERROR_EOF once the stream has ended,
    // AVERROR_INVALIDDATA when it is no FLV stream, AVERROR_EXIT when the
    // graph is being aborted.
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
    // The stream's bytes as the demuxer takes them (its thread only).
    quarlo::FLVTagChecker tags_;
    // A block of 0 bytes was queued: the stream has ended (pushing threads).
    std::atomic<bool> pushEnded_{false};
    // The demuxer's thread has left: nothing reads the queue any more.
    std::atomic<bool> readerGone_{false};
};
