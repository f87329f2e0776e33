/*
 * Wraps payloads in PES packets and multiplexes them into the 188-byte packets of one transport
 * stream segment. A caller adds streams to the muxer, feeds each returned packetizer through
 * AddData, then calls Mux. AddData builds a header, joins it to the payload and queues the packet;
 * Mux drains the queues, cuts the packets into chunks of up to 184 bytes, merges the streams by
 * time and writes them into one buffer sized beforehand. The flags set while adding streams shape
 * the program map table.
 */
#include "streams/pes.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "core/exception.h"

namespace {

constexpr uint32_t kPesCrcPolynomial = 0x04C11DB7;

// Each entry is its index byte pushed through eight shifts, top bit first, with the polynomial
// XORed in whenever a set bit leaves. Index 1 becomes 0x80000000 after seven shifts, and the
// eighth yields 0x04C11DB7.
constexpr std::array<uint32_t, 256> pes_make_crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ kPesCrcPolynomial : c << 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> CRC_TABLE = pes_make_crc_table();

constexpr int kPesPatPid = 0;
constexpr int kPesPmtPid = 256;
constexpr int kPesTsPayload = 184;
constexpr int kPesTsPacket = 188;
// A TS payload less the one pointer byte that WriteTSPacket puts before a table, so a padded
// section fills its packet exactly and needs no adaptation field.
constexpr int kPesSectionBytes = 183;
constexpr long long kPes33Bits = (1LL << 33) - 1;

// A 33-bit time field: 4-bit prefix, then bits 32-30, 29-15 and 14-0, each
// followed by a marker bit.
void pes_write_time(Bits& b, int prefix, long long t) {
    // Times wrap modulo 2^33, and a negative one becomes its two's complement remainder: -1 is
    // written as 0x1FFFFFFFF.
    unsigned long long v = static_cast<unsigned long long>(t) & kPes33Bits;
    b.Write(prefix, 4);
    b.Write(v >> 30, 3);
    b.Write(1, 1);
    b.Write(v >> 15, 15);
    b.Write(1, 1);
    b.Write(v, 15);
    b.Write(1, 1);
}

// A PES_packet_length field: lengths that do not fit 16 bits become 0
// (unbounded), which demuxers read to the next packet start; nothing is cut.
unsigned pes_length_field(uint64_t n) { return n > 0xFFFF ? 0 : static_cast<unsigned>(n); }

// One cut of a PES packet into a TS payload, with what the merge needs.
struct PesChunk {
    int stream;
    std::shared_ptr<Buffer> packet;
    size_t offset;
    size_t length;
    bool first;
    int count;
    long long time;  // interleave time, rounded: what later streams compare with
    double exact;    // interleave time before rounding: what this chunk compares with
};

}  // namespace

uint32_t CalcCRC(unsigned char const* data, int len) {
    uint32_t crc = 0xFFFFFFFFu;
    for (int i = 0; i < len; ++i) crc = (crc << 8) ^ CRC_TABLE[((crc >> 24) ^ data[i]) & 0xFF];
    return crc;
}

void MakeCRCTable() {}

// ---------------------------------------------------------------- PESPacketizer

PESPacketizer::PESPacketizer(int streamId, int streamType, bool lowRate, int pid)
    : m_streamId(streamId), m_streamType(streamType), m_lowRate(lowRate), m_pid(pid) {
    // The rest of the class tells only these three ids apart; anything else would get the audio
    // header layout without its length filled in.
    if (streamId != 0xE0 && streamId != 0xC0 && streamId != 0xBD) {
        throw new Error("Unable to add a PES stream: stream id 0x%X is not video (0xE0), audio (0xC0) or private (0xBD)",
                        streamId);
    }
}

std::shared_ptr<Buffer> PESPacketizer::MakePESHeader(long long pts, long long dts,
                                                     std::shared_ptr<Buffer> const& payload) {
    bool video = m_streamId == 0xE0;
    bool priv = m_streamId == 0xBD;
    uint64_t payloadSize = payload ? payload->size : 0;
    // Private packets are stretched so that header and payload fill whole 184-byte TS payloads. A
    // 100-byte payload gives 184 - 114 = 70 stuffing bytes and an 84-byte header, 184 in all. The
    // result runs from 1 to 184 and is never 0, so a 170-byte payload, which would already fit,
    // gets 184.
    int stuffing = priv ? kPesTsPayload - static_cast<int>((payloadSize + 14) % kPesTsPayload) : 0;
    int headerSize = video ? 19 : 14 + stuffing;

    auto header = std::make_shared<Buffer>(static_cast<size_t>(headerSize));
    memset(header->data, 0, headerSize);
    Bits b(header);
    b.Write(0x000001, 24);
    b.Write(m_streamId, 8);
    m_lengthBitPos = static_cast<int>(b.pos);
    // The field counts what follows it: 14 + stuffing + payload, less the first 6 bytes. Video
    // keeps 0, and audio has 0 only until FinishPacket knows the merged size.
    b.Write(priv ? pes_length_field(stuffing + payloadSize + 8) : 0, 16);
    b.Write(0x84, 8);
    b.Write(video ? 0xC0 : 0x80, 8);
    // Counts the header bytes after this one: two 5-byte time fields for video, otherwise one plus
    // the stuffing. It must stay 9 below headerSize.
    b.Write(video ? 10 : 5 + stuffing, 8);
    pes_write_time(b, video ? 3 : 2, pts);
    if (video) pes_write_time(b, 1, dts);
    for (int i = 0; i < stuffing; ++i) b.Write(0xFF, 8);
    return header;
}

void PESPacketizer::AddData(std::shared_ptr<Buffer> const& payload, long long duration) {
    if (!payload) throw new Error("Unable to add PES data: no payload");
    m_dts = payload->dts.get(90000);
    m_pts = payload->pts.get(90000);
    m_duration = 0;
    auto header = MakePESHeader(m_pts, m_dts, payload);
    m_pending.Append(header);
    m_pending.Append(payload);
    m_pendingBytes += static_cast<int>(header->size + payload->size);
    m_duration += duration;
    FinishPacket();
}

void PESPacketizer::FinishPacket() {
    auto packet = m_pending.Merge();
    m_pending = BufferList();
    packet->pts = quarlo::Time(m_pts, 90000);
    packet->dts = quarlo::Time(m_dts, 90000);
    packet->dur = quarlo::Time(m_duration, 90000);
    if (m_streamId == 0xC0 && packet->size >= 6) {
        Bits b(packet);
        // The header comes first in the merged packet, so the bit position noted in MakePESHeader
        // still holds. A 300-byte audio payload makes 314 bytes and a length of 308.
        b.seek(m_lengthBitPos);
        b.Write(pes_length_field(packet->size - 6), 16);
    }
    m_ready.Append(packet);
    m_pendingBytes = 0;
}

void PESPacketizer::Flush() {
    if (m_pendingBytes > 0) FinishPacket();
}

// ---------------------------------------------------------------- TSMuxer

TSMuxer::TSMuxer(int continuityBase) : m_continuityBase(continuityBase) {}

TSMuxer::~TSMuxer() {
    for (int i = 0; i < m_count; ++i) delete m_streams[i];
}

PESPacketizer* TSMuxer::AddStream(int streamId, int streamType, int pid) {
    if (m_count >= kMaxStreams) throw new Error("Unable to add a TS stream: a segment holds at most %d", kMaxStreams);
    // Construction comes first because it may raise Error, in which case neither a flag nor a slot
    // has changed. The returned pointer dies with the muxer.
    auto* p = new PESPacketizer(streamId, streamType, m_lowRate, pid);
    switch (streamType) {
        case 0x15: m_hasID3 = true; break;
        case 0x06: m_hasAMF = true; break;
        case 0x0F: m_hasAudio = true; break;
        case 0x1B: m_hasVideo = true; break;
        default: break;
    }
    m_streams[m_count++] = p;
    return p;
}

std::shared_ptr<Buffer> TSMuxer::MakeProgramAssociationTable() {
    static unsigned char const kSection[] = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE1, 0x00};
    auto out = std::make_shared<Buffer>(static_cast<size_t>(kPesSectionBytes));
    memset(out->data, 0xFF, kPesSectionBytes);
    memcpy(out->data, kSection, sizeof kSection);
    // The CRC covers the 12 fixed bytes and follows them directly; the 0xFF padding stays outside.
    // Those bytes do not follow kPesPmtPid, so changing that constant means changing them too.
    uint32_t crc = CalcCRC(out->data, sizeof kSection);
    Bits b(out);
    b.seek(sizeof kSection * 8);
    b.Write(crc, 32);
    return out;
}

void TSMuxer::WriteMetadataPointerDescriptor(Bits& out) {
    static unsigned char const kDescriptor[] = {0x25, 0x0F, 0xFF, 0xFF, 0x49, 0x44, 0x33, 0x20, 0xFF,
                                                0x49, 0x44, 0x33, 0x20, 0x00, 0x1F, 0x00, 0x01};
    out.Write(sizeof kDescriptor, 12);
    out.WriteBytes(kDescriptor, sizeof kDescriptor);
}

void TSMuxer::WriteMetadataDescriptor(Bits& out) {
    static unsigned char const kDescriptor[] = {0x26, 0x0D, 0xFF, 0xFF, 0x49, 0x44, 0x33, 0x20,
                                                0xFF, 0x49, 0x44, 0x33, 0x20, 0x00, 0x0F};
    out.Write(sizeof kDescriptor, 12);
    out.WriteBytes(kDescriptor, sizeof kDescriptor);
}

std::shared_ptr<Buffer> TSMuxer::MakeProgramMapTable() {
    // SAMPLE-AES descriptors: the bytes players expect whatever the stream.
    static unsigned char const kVideoCipher[] = {0x0F, 0x04, 0x7A, 0x61, 0x76, 0x63};
    static unsigned char const kAudioCipher[] = {0x0F, 0x04, 0x61, 0x61, 0x63, 0x64, 0x05, 0x13, 0x61,
                                                 0x70, 0x61, 0x64, 0x7A, 0x61, 0x63, 0x68, 0x00, 0x00,
                                                 0x01, 0x07, 0x13, 0x10, 0x56, 0xE5, 0x9D, 0x48, 0x00};
    // The longest mix, one 0x15 stream with four 0xCF streams, takes 181 of the 183 bytes with its
    // CRC; longer descriptors or more streams would need this checked again.
    auto out = std::make_shared<Buffer>(static_cast<size_t>(kPesSectionBytes));
    memset(out->data, 0xFF, kPesSectionBytes);
    Bits b(out);
    b.Write(0x02, 8);
    b.Write(1, 1);
    b.Write(0, 1);
    b.Write(3, 2);
    uint64_t lengthPos = b.pos;
    b.Write(0, 12);
    b.Write(1, 16);
    b.Write(3, 2);
    b.Write(0, 5);
    b.Write(1, 1);
    b.Write(0, 8);
    b.Write(0, 8);
    b.Write(7, 3);
    int pcrPid = m_hasAudio ? 257 : m_hasVideo ? 258 : m_hasID3 ? 259 : m_hasAMF ? 260 : 257;
    b.Write(pcrPid, 13);
    b.Write(0xF, 4);
    if (m_hasID3) {
        WriteMetadataPointerDescriptor(b);
    } else {
        b.Write(0, 12);
    }
    for (int i = 0; i < m_count; ++i) {
        PESPacketizer const* s = m_streams[i];
        b.Write(s->m_streamType, 8);
        b.Write(7, 3);
        b.Write(s->m_pid, 13);
        b.Write(0xF, 4);
        if (s->m_streamType == 0xDB) {
            b.Write(sizeof kVideoCipher, 12);
            b.WriteBytes(kVideoCipher, sizeof kVideoCipher);
        } else if (s->m_streamType == 0xCF) {
            b.Write(sizeof kAudioCipher, 12);
            b.WriteBytes(kAudioCipher, sizeof kAudioCipher);
        } else if (s->m_streamType == 0x15) {
            WriteMetadataDescriptor(b);
        } else {
            b.Write(0, 12);
        }
    }
    uint64_t end = b.pos / 8;  // bytes before the CRC
    b.seek(lengthPos);
    // The length counts the bytes after its own field, CRC included. Two plain streams without ID3
    // end at byte 22, so it is 22 + 4 - 3 = 23. It has to be patched before the CRC is taken,
    // because the CRC covers it.
    b.Write(end + 4 - 3, 12);
    uint32_t crc = CalcCRC(out->data, static_cast<int>(end));
    b.seek(end * 8);
    b.Write(crc, 32);
    return out;
}

void TSMuxer::WriteTSPacket(Bits& out, std::shared_ptr<Buffer> const& payload, int pid, bool payloadUnitStart,
                            int continuityCounter) {
    bool psi = pid == kPesPatPid || pid == kPesPmtPid;
    int n = payload ? static_cast<int>(payload->size) : 0;
    // The size of the adaptation field that fills up the packet, its length byte included. 100
    // payload bytes leave 84: a length byte of 83, a flags byte and 82 bytes of 0xFF. When 1 is
    // left, the length byte stands alone with the value 0.
    int s = kPesTsPayload - n - (psi ? 1 : 0);
    if (s < 0) throw new Error("Unable to write a TS packet: %d payload bytes do not fit", n);
    int adaptation = s == kPesTsPayload ? 2 : s > 0 ? 3 : 1;
    out.Write(0x47, 8);
    out.Write(0, 1);
    out.Write(payloadUnitStart ? 1 : 0, 1);
    out.Write(0, 1);
    out.Write(pid, 13);
    out.Write(0, 2);
    out.Write(adaptation, 2);
    out.Write(continuityCounter & 0xF, 4);
    if (s > 0) {
        out.Write(s - 1, 8);
        if (s >= 2) {
            out.Write(0, 8);
            for (int i = 0; i < s - 2; ++i) out.Write(0xFF, 8);
        }
    }
    if (psi) out.Write(0, 8);
    if (n > 0) out.WriteBytes(payload->data, n);
}

std::shared_ptr<Buffer> TSMuxer::Mux(bool omitTables) {
    std::vector<PesChunk> merged;
    int pads[kMaxStreams] = {};
    for (int i = 0; i < m_count; ++i) {
        PESPacketizer* s = m_streams[i];
        // Video and audio count from 0 because padding is meant to bring their previous segment to
        // 15; private streams are not padded and count from the base.
        int count = s->m_streamId == 0xBD ? m_continuityBase : 0;
        int chunks = 0;
        s->Flush();
        std::vector<PesChunk> mine;
        while (auto packet = s->m_ready.Pop()) {
            size_t total = packet->size;
            long long dts = packet->dts.get(90000);
            long long duration = packet->dur.get(90000);
            for (size_t o = 0; o < total; o += kPesTsPayload) {
                // Spreads a packet's chunks over its duration by byte offset: 400 bytes at 9000
                // lasting 3600 give 9000, 10656 and 12312 for offsets 0, 184 and 368.
                double t = static_cast<double>(dts) + static_cast<double>(o) / static_cast<double>(total) *
                                                          static_cast<double>(duration);
                size_t len = std::min<size_t>(kPesTsPayload, total - o);
                mine.push_back({i, packet, o, len, o == 0, count++, static_cast<long long>(t + 0.5), t});
                ++chunks;
            }
        }
        // Merge: an earlier stream's chunk goes first only when its stored
        // time is strictly below the new chunk's unrounded time.
        std::vector<PesChunk> next;
        next.reserve(merged.size() + mine.size());
        size_t e = 0;
        // Both lists are walked forward only, so the chunks of one stream keep their order and
        // their counts keep rising.
        for (auto& c : mine) {
            while (e < merged.size() && static_cast<double>(merged[e].time) < c.exact) next.push_back(merged[e++]);
            next.push_back(c);
        }
        while (e < merged.size()) next.push_back(merged[e++]);
        merged.swap(next);
        bool padded = (s->m_streamId == 0xE0 || s->m_streamId == 0xC0) && !m_lowRate;
        // 35 chunks ask for 13 splits, making 48 packets with counts 0 to 47, the last being 15
        // modulo 16.
        pads[i] = padded ? (16 - chunks % 16) % 16 : 0;
    }

    // Splitting a chunk adds one packet; the segment is allocated once.
    int splits[kMaxStreams] = {};
    auto splitsAt = [&](PesChunk const& c) -> size_t {
        if (splits[c.stream] >= pads[c.stream] || c.length < 2) return 0;
        // A packet without payload does not advance the continuity counter,
        // so the second part always keeps at least one byte: a short first
        // chunk (a silent AAC frame) still splits, its PES header whole.
        return c.first && c.length <= 61 ? std::min<size_t>(30, c.length - 1) : c.length / 2;
    };
    size_t packets = omitTables ? 0 : 2;
    for (auto const& c : merged) {
        // This pass has to make the same choices as the write pass, or the buffer size would be
        // wrong. splitsAt reads splits, so the counter is raised only after both calls, and it is
        // zeroed before writing starts.
        packets += splitsAt(c) ? 2 : 1;
        if (splitsAt(c)) ++splits[c.stream];
    }
    for (int& n : splits) n = 0;

    auto out = std::make_shared<Buffer>(packets * kPesTsPacket);
    Bits b(out);
    if (!omitTables) {
        WriteTSPacket(b, MakeProgramAssociationTable(), kPesPatPid, true, m_continuityBase);
        WriteTSPacket(b, MakeProgramMapTable(), kPesPmtPid, true, m_continuityBase);
    }
    for (auto const& c : merged) {
        int pid = m_streams[c.stream]->m_pid;
        // Earlier splits of the stream shift the count: chunk 5 after two splits is written as 7,
        // or as 7 and 8 if split too, and the next chunk then gets 6 + 3 = 9.
        int cc = c.count + splits[c.stream];
        size_t first = splitsAt(c);
        if (first) {
            ++splits[c.stream];
            WriteTSPacket(b, SubBuffer(c.packet, c.offset, first), pid, c.first, cc);
            WriteTSPacket(b, SubBuffer(c.packet, c.offset + first, c.length - first), pid, false, cc + 1);
        } else {
            WriteTSPacket(b, SubBuffer(c.packet, c.offset, c.length), pid, c.first, cc);
        }
    }
    return out;
}
