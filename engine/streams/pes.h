// PES packets and the MPEG-2 transport stream muxer of one HLS segment: the
// byte layouts here are what players and hosts read, so every field is fixed.
#pragma once

#include <cstdint>
#include <memory>

#include "core/buffer.h"

// MPEG-2 CRC-32 of the PSI sections (polynomial 0x04C11DB7, initial value
// 0xFFFFFFFF, no reflection, no final XOR); 0xFFFFFFFF for a length of 0 or less.
uint32_t CalcCRC(unsigned char const* data, int len);
// The table is built at compile time; kept for callers that still call it.
void MakeCRCTable();

// One elementary stream: each payload becomes one PES packet, kept until the
// muxer collects it. Handles the stream ids 0xE0 (video), 0xC0 (audio) and
// 0xBD (private stream 1).
class PESPacketizer {
public:
    // Raises Error for any other stream id.
    PESPacketizer(int streamId, int streamType, bool lowRate, int pid);

    // One complete PES packet from the payload's own PTS and DTS (rounded
    // down to 90 kHz); duration (90 kHz) spreads its TS packets in time.
    void AddData(std::shared_ptr<Buffer> const& payload, long long duration);
    // The header bytes of a packet carrying payload.
    std::shared_ptr<Buffer> MakePESHeader(long long pts, long long dts, std::shared_ptr<Buffer> const& payload);
    void FinishPacket();
    // FinishPacket when bytes are pending.
    void Flush();

    int m_streamId;
    int m_streamType;
    BufferList m_pending;
    int m_pendingBytes = 0;
    int64_t m_dts = 0;
    int64_t m_pts = 0;
    int64_t m_duration = 0;
    int m_lengthBitPos = 0;
    bool m_lowRate;
    BufferList m_ready;
    int m_pid;
};

// The transport stream of one segment: PAT, PMT, then the packets of up to
// five streams in time order, with the video and audio continuity counters
// padded to end on 15 so that the next segment continues from 0.
class TSMuxer {
public:
    static constexpr int kMaxStreams = 5;

    explicit TSMuxer(int continuityBase);
    ~TSMuxer();
    TSMuxer(TSMuxer const&) = delete;
    TSMuxer& operator=(TSMuxer const&) = delete;

    // The muxer owns the new packetizer; the caller feeds it. Raises Error
    // past five streams.
    PESPacketizer* AddStream(int streamId, int streamType, int pid);
    // The whole segment (188-byte packets); drains every packetizer.
    std::shared_ptr<Buffer> Mux(bool omitTables);

    // The two PSI sections, each a 183-byte buffer padded with 0xFF.
    std::shared_ptr<Buffer> MakeProgramAssociationTable();
    std::shared_ptr<Buffer> MakeProgramMapTable();
    // Appends one 188-byte packet; the payload must fit (Error otherwise).
    void WriteTSPacket(Bits& out, std::shared_ptr<Buffer> const& payload, int pid, bool payloadUnitStart,
                       int continuityCounter);
    void WriteMetadataPointerDescriptor(Bits& out);
    void WriteMetadataDescriptor(Bits& out);

    int m_count = 0;
    PESPacketizer* m_streams[kMaxStreams] = {};
    bool m_hasID3 = false;
    bool m_hasAMF = false;
    bool m_hasAudio = false;
    bool m_hasVideo = false;
    int m_continuityBase;
    bool m_lowRate = false;
};
