/*
 * Builds one MPEG-TS segment by bringing video, AAC, ID3 and AMF input into the form the transport
 * stream needs and queueing it, with 90 kHz times, on the muxer's streams. A stream has to be
 * added before data is written to it; otherwise the write throws. Video leaves in start-code form,
 * with a delimiter, parameter sets and a caption SEI inserted where needed, and is held back by
 * one frame so that the next dts gives its duration. Caption triplets gather in m_cc until a frame
 * can take them. FinishSegment releases the held frame and has the muxer produce the bytes.
 */
#include "streams/tswriter.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "codecs/adts.h"
#include "core/base64.h"
#include "core/exception.h"
#include "core/mem.h"

namespace {

constexpr unsigned kTsWriterPriv = 0x50524956;  // "PRIV"
constexpr unsigned kTsWriterTxxx = 0x54585858;  // "TXXX"

uint32_t tswriter_be32(unsigned char const* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

bool tswriter_starts_annexb(unsigned char const* p, uint64_t n) {
    return (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) || (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1);
}

// The NAL unit starts of a length-prefixed frame when its 4-byte lengths
// (each at least 1) cover it exactly; empty otherwise.
std::vector<uint64_t> tswriter_length_walk(unsigned char const* p, uint64_t n) {
    std::vector<uint64_t> starts;
    uint64_t pos = 0;
    while (pos < n) {
        // Five bytes are the least a unit can take: a 4-byte length and the NAL header. This also
        // keeps the subtraction in the next check from wrapping.
        if (n - pos < 5) return {};
        uint64_t len = tswriter_be32(p + pos);
        if (len < 1 || len > n - pos - 4) return {};
        // For 11 bytes with lengths 2 and 1 the starts are 0 and 6, and the walk ends exactly at 6
        // + 4 + 1 = 11.
        starts.push_back(pos);
        pos += 4 + len;
    }
    return starts;
}

// Big-endian syncsafe integer: four bytes of seven bits.
void tswriter_syncsafe(unsigned char* out, uint32_t v) {
    // Four groups of seven bits hold 28 bits. A value of 300 becomes 00 00 02 2C, since 300 = 2 *
    // 128 + 44.
    if (v >= (1u << 28)) throw new Error("Unable to write an ID3 tag: %u bytes do not fit a syncsafe size", v);
    out[0] = (v >> 21) & 0x7F;
    out[1] = (v >> 14) & 0x7F;
    out[2] = (v >> 7) & 0x7F;
    out[3] = v & 0x7F;
}

// An ID3v2.4 header and one frame header; returns the bytes written (20).
size_t tswriter_id3_head(unsigned char* out, uint32_t tagSize, uint32_t frameId, uint32_t frameSize) {
    memcpy(out, "ID3\x04\x00\x00", 6);
    tswriter_syncsafe(out + 6, tagSize);
    out[10] = (frameId >> 24) & 0xFF;
    out[11] = (frameId >> 16) & 0xFF;
    out[12] = (frameId >> 8) & 0xFF;
    out[13] = frameId & 0xFF;
    // ID3v2.4 stores frame sizes as syncsafe integers too, unlike v2.3, which uses plain 32-bit
    // sizes.
    tswriter_syncsafe(out + 14, frameSize);
    out[18] = 0;
    out[19] = 0;
    return 20;
}

// A QuarloMalloc block decoded from Base64 text, released with the holder.
struct TsWriterDecoded {
    explicit TsWriterDecoded(char const* text) {
        // Null text leaves bytes null and length 0, which callers have to check for.
        if (text != nullptr) bytes = unbase64(text, static_cast<int>(strlen(text)), &length);
    }
    ~TsWriterDecoded() { QuarloFree(bytes); }
    // A copy would make two holders release the same block.
    TsWriterDecoded(TsWriterDecoded const&) = delete;
    TsWriterDecoded& operator=(TsWriterDecoded const&) = delete;
    unsigned char* bytes = nullptr;
    int length = 0;
};

}  // namespace

TSWriter::TSWriter(int segment, int lowRate, int ray) : m_muxer(segment), m_segment(segment), m_ray(ray) {
    m_muxer.m_lowRate = lowRate != 0;
}

TSWriter::~TSWriter() {
    // Triplets still queued here were never put into a frame.
    QZ_ASSERT(m_cc.empty());
}

// The sets are kept without start codes, which WriteVideoFrame adds when it inserts them. Either
// may be null; StartSegment then leaves insertion off.
void TSWriter::AddVideo(std::shared_ptr<Buffer> const& sps, std::shared_ptr<Buffer> const& pps) {
    m_sps = sps;
    m_pps = pps;
    m_video = m_muxer.AddStream(0xE0, 0x1B, kVideoPid);
}

namespace {

// The first SPS and PPS of an AVC decoder configuration record.
void tswriter_parameter_sets(std::shared_ptr<Buffer> const& avcC, std::shared_ptr<Buffer>& sps,
                             std::shared_ptr<Buffer>& pps) {
    uint64_t n = avcC ? avcC->size : 0;
    unsigned char const* p = n ? avcC->data : nullptr;
    // Skips the record's five fixed bytes, up to the SPS count.
    uint64_t pos = 5;
    // Runs before each read. A null or empty record has n = 0 and fails at the first call, as 5 +
    // 1 > 0.
    auto need = [&](uint64_t bytes) {
        if (pos + bytes > n) throw new Error("Unable to read the AVC configuration record: %ju bytes end early", uintmax_t(n));
    };
    // Reads a 16-bit big-endian length and copies that many bytes, moving pos past them. A zero
    // length gives an empty buffer, not a null one.
    auto unit = [&]() {
        need(2);
        uint64_t len = (uint64_t(p[pos]) << 8) | p[pos + 1];
        pos += 2;
        need(len);
        auto b = std::make_shared<Buffer>(static_cast<size_t>(len));
        if (len) memcpy(b->data, p + pos, len);
        pos += len;
        return b;
    };
    need(1);
    // The count sits in the low five bits: 0xE1 means one SPS.
    int spsCount = p[pos++] & 0x1F;
    sps.reset();
    pps.reset();
    // Further SPS units are not kept but still have to be stepped over, because the PPS count
    // comes after the last of them.
    for (int i = 0; i < spsCount; ++i) {
        auto s = unit();
        if (!sps) sps = s;
    }
    need(1);
    if (p[pos++] != 0) pps = unit();
}

}  // namespace

void TSWriter::AddVideo(std::shared_ptr<Buffer> const& avcC) {
    std::shared_ptr<Buffer> sps, pps;
    // Parsed before the stream is added, so a broken record throws without leaving a video stream
    // behind.
    tswriter_parameter_sets(avcC, sps, pps);
    AddVideo(sps, pps);
    m_lengthPrefixed = 1;
}

void TSWriter::UseVideoConfig(std::shared_ptr<Buffer> const& avcC) {
    std::shared_ptr<Buffer> sps, pps;
    tswriter_parameter_sets(avcC, sps, pps);
    bool const known = m_sps && m_pps;
    m_sps = sps;
    m_pps = pps;
    m_lengthPrefixed = 1;
    // The stream carries none of its own: every IDR picture gets them.
    m_paramSetsEachIdr = m_sps && m_pps;
    // Without earlier sets StartSegment left insertion off, so it is armed here. If both were
    // already known, the flag keeps its state and the new sets merely replace the old ones.
    if (!known) m_insertParamSets = m_paramSetsEachIdr;
}


void TSWriter::AddAudio(int sampleRate, int channels, int objectType, bool encrypted) {
    if (sampleRate <= 0) throw new Error("Unable to add the audio stream: sample rate %d", sampleRate);
    m_sampleRate = sampleRate;
    m_channels = channels;
    m_objectType = objectType;
    // An AAC frame has 1024 samples and 92160000 is 1024 * 90000, so this is its length in ticks:
    // 1920 at 48000 Hz, 2089 at 44100 Hz with the fraction dropped.
    m_audioFrameDuration = static_cast<int32_t>(92160000 / sampleRate);
    m_audio = m_muxer.AddStream(0xC0, encrypted ? 0xCF : 0x0F, kAudioPid);
}

void TSWriter::AddMetadata() { m_metadata = m_muxer.AddStream(0xBD, 0x15, kMetadataPid); }

void TSWriter::AddAMF() { m_amf = m_muxer.AddStream(0xBD, 0x06, kAmfPid); }

bool TSWriter::StartSegment() {
    // Arms the insertion of parameter sets for the segment, so AddVideo has to come first.
    m_insertParamSets = m_sps && m_pps;
    return m_insertParamSets;
}

void TSWriter::WriteVideoFrame(unsigned char const* data, int size, long long pts, long long dts) {
    std::shared_ptr<Buffer> none;
    WriteVideoFrame(data, size, pts, dts, none);
}

void TSWriter::WriteVideoFrame(unsigned char const* data, int size, long long pts, long long dts,
                               std::shared_ptr<Buffer>& captions) {
    if (size < 0 || (size > 0 && data == nullptr)) throw new Error("Unable to write a video frame of %d bytes", size);
    auto frame = std::make_shared<Buffer>(static_cast<size_t>(size));
    // The copy matters twice: the lengths are overwritten in place further on, and the frame may
    // be held after this call returns.
    if (size) memcpy(frame->data, data, size);
    frame->pts = quarlo::Time(pts, 90000);
    frame->dts = quarlo::Time(dts, 90000);
    WriteVideoFrame(frame, captions);
}

void TSWriter::WriteVideoFrame(std::shared_ptr<Buffer> const& frame, std::shared_ptr<Buffer>& captions) {
    if (!m_video) throw new Error("Unable to write a video frame: the segment has no video stream");
    uint64_t n = frame ? frame->size : 0;
    // The minimum also covers the reads of p[0] to p[4] in the delimiter test below.
    if (n < 5) throw new Error("Unable to write a video frame of %ju bytes: an access unit holds at least 5",
                               uintmax_t(n));
    if (captions) {
        // Parsed before the frame is examined, so the triplets stay queued in m_cc even when this
        // frame is rejected.
        quarlo::parse_captions(m_cc, *captions, -1);
        captions.reset();
    }
    unsigned char* p = frame->data;

    // Framing: the description's when it names one, else a length walk that
    // covers the frame exactly (a length of 256-511 also begins 00 00 01).
    std::vector<uint64_t> starts;
    bool lengthPrefixed = false;
    if (m_lengthPrefixed != 0) {
        // Positive means length prefixes, negative means start codes, and 0 leads to the detection
        // below.
        lengthPrefixed = m_lengthPrefixed > 0;
        if (lengthPrefixed) {
            starts = tswriter_length_walk(p, n);
            if (starts.empty()) {
                throw new Error("Unable to write a video frame of %ju bytes: its NAL unit lengths do not cover it",
                                uintmax_t(n));
            }
        }
    } else {
        starts = tswriter_length_walk(p, n);
        lengthPrefixed = !starts.empty();
    }
    if (!lengthPrefixed && !tswriter_starts_annexb(p, n)) {
        throw new Error("Unable to write a video frame of %ju bytes: neither start codes nor NAL unit lengths",
                        uintmax_t(n));
    }

    // Both points are byte offsets into the frame as received; -1 means there is no such place.
    long long paramPoint = -1;
    long long captionPoint = -1;
    if (lengthPrefixed) {
        bool armed = m_insertParamSets;
        for (uint64_t s : starts) {
            int type = p[s + 4] & 0x1F;
            // An SPS or PPS ahead of the first IDR slice means the frame brings its own, so none
            // are inserted.
            if (armed && (type == 7 || type == 8)) {
                armed = false;
            } else if (armed && type == 5) {
                armed = false;
                paramPoint = static_cast<long long>(s);
            }
            // The caption SEI goes before the first unit that is not SEI, SPS, PPS or delimiter
            // (types 6 to 9). With delimiter, SEI and IDR slice in that order, both points land on
            // the slice.
            if (captionPoint < 0 && (type < 6 || type > 9)) captionPoint = static_cast<long long>(s);
        }
    } else {
        for (uint64_t i = 0; i + 3 < n; ++i) {
            if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) continue;
            int type = p[i + 3] & 0x1F;
            if (type < 6 || type > 9) {
                // Steps back over the extra zero of a 4-byte start code so that the insertion does
                // not split it: in 00 00 00 01 65 the match is at 1 and the point is 0.
                captionPoint = static_cast<long long>(i > 0 && p[i - 1] == 0 ? i - 1 : i);
                break;
            }
            // Together with the loop's own step this moves to the NAL header byte, past the start
            // code.
            i += 2;
        }
    }
    // Captions wait for a frame they can go into: the triplets stay queued.
    QZ_THROW_IF(!m_cc.empty() && captionPoint == -1);

    // The frame is accepted: rewrite the lengths to start codes in place.
    if (lengthPrefixed) {
        // A start code is as long as the length it replaces, so the offsets found above stay
        // valid. Until here the frame is unchanged, so a rejected one keeps its lengths.
        for (uint64_t s : starts) memcpy(p + s, "\x00\x00\x00\x01", 4);
        // For sets inserted once per segment, the first frame with an IDR slice or with sets of
        // its own ends the insertion. This frame's paramPoint is already fixed and not affected.
        if (m_insertParamSets && !m_paramSetsEachIdr) {
            for (uint64_t s : starts) {
                int type = p[s + 4] & 0x1F;
                if (type == 5 || type == 7 || type == 8) {
                    m_insertParamSets = false;
                    break;
                }
            }
        }
    }
    std::shared_ptr<Buffer> sei = m_cc.empty() ? nullptr : MakeCaptionSEI(m_cc);

    bool hasAud = (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1 && p[4] == 0x09) ||
                  (p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0x09);
    // A missing delimiter costs six bytes: start code, header 09 and payload F0. The 8 added for
    // the parameter sets is their two start codes, so an SPS of 20 bytes and a PPS of 4 bring the
    // total to 6 + 32 = 38.
    uint64_t add = hasAud ? 0 : 6;
    if (paramPoint >= 0) add += m_sps->size + m_pps->size + 8;
    if (sei) add += sei->size;
    if (add == 0) {
        // With nothing to insert, the frame's own buffer is held rather than a copy.
        BufferFrame(frame);
        return;
    }

    // Insertions in frame order; parameter sets before the caption SEI at
    // the same point.
    std::vector<std::pair<uint64_t, std::vector<std::shared_ptr<Buffer>>>> inserts;
    if (paramPoint >= 0) inserts.push_back({uint64_t(paramPoint), {m_sps, m_pps}});
    if (sei) {
        // The copy loop needs ascending offsets, so captions go first only when their point lies
        // strictly before the parameter sets.
        if (!inserts.empty() && uint64_t(captionPoint) < inserts[0].first) {
            inserts.insert(inserts.begin(), {uint64_t(captionPoint), {sei}});
        } else {
            inserts.push_back({uint64_t(captionPoint), {sei}});
        }
    }
    auto out = std::make_shared<Buffer>(static_cast<size_t>(n + add));
    out->pts = frame->pts;
    out->dts = frame->dts;
    unsigned char* w = out->data;
    if (!hasAud) {
        memcpy(w, "\x00\x00\x00\x01\x09\xF0", 6);
        w += 6;
    }
    uint64_t from = 0;
    // Copies the frame's bytes up to each insertion point, then the units inserted there; from
    // marks what has been consumed. The bytes written have to add up to n + add, the size of the
    // output.
    for (auto const& [at, units] : inserts) {
        memcpy(w, p + from, at - from);
        w += at - from;
        from = at;
        for (auto const& u : units) {
            // The SEI is copied as it is, while each parameter set gets a start code in front.
            if (u == sei) {
                memcpy(w, u->data, u->size);
                w += u->size;
            } else {
                memcpy(w, "\x00\x00\x00\x01", 4);
                memcpy(w + 4, u->data, u->size);
                w += 4 + u->size;
            }
        }
    }
    memcpy(w, p + from, n - from);
    BufferFrame(out);
}

// Keeps the queue one frame behind the input: with dts 0 and then 3000, the first frame is handed
// over with duration 3000 when the second arrives.
void TSWriter::BufferFrame(std::shared_ptr<Buffer> const& frame) {
    if (m_held) {
        m_lastDuration = (frame->dts - m_held->dts).get(90000);
        m_video->AddData(m_held, m_lastDuration);
    }
    m_held = frame;
}

void TSWriter::WriteAudioBlock(unsigned char const* data, int size, long long pts) {
    if (size < 0 || (size > 0 && data == nullptr)) throw new Error("Unable to write an audio block of %d bytes", size);
    auto block = std::make_shared<Buffer>(static_cast<size_t>(size));
    if (size) memcpy(block->data, data, size);
    block->pts = block->dts = quarlo::Time(pts, 90000);
    WriteAudioBlock(block);
}

void TSWriter::WriteAudioBlock(std::shared_ptr<Buffer> const& block) {
    if (!m_audio) throw new Error("Unable to write an audio block: the segment has no audio stream");
    uint64_t n = block ? block->size : 0;
    if (n < 2) throw new Error("Unable to write an audio block of %ju bytes: too short for an AAC frame", uintmax_t(n));
    // A block that opens with the 12-bit ADTS sync word already has its header and goes through
    // unchanged.
    if (block->data[0] == 0xFF && (block->data[1] & 0xF0) == 0xF0) {
        m_audio->AddData(block, m_audioFrameDuration);
        return;
    }
    int rateIndex = SampleRateIndex(m_sampleRate);
    // Index 0 belongs to 96000 Hz, so a 0 for another rate means that the rate has no index.
    if (rateIndex == 0 && m_sampleRate != 96000) {
        throw new Error("Unable to give an AAC frame an ADTS header: ADTS has no index for %d Hz", m_sampleRate);
    }
    // The header has two bits for the object type minus one and three for the channels, which sets
    // these limits.
    if (m_objectType < 1 || m_objectType > 4 || m_channels < 0 || m_channels > 7) {
        throw new Error("Unable to give an AAC frame an ADTS header: object type %d, %d channels", m_objectType,
                        m_channels);
    }
    // The 13-bit length field counts the 7 header bytes as well, so the largest frame is 8191 - 7
    // = 8184 bytes.
    if (n + 7 > 0x1FFF) throw new Error("Unable to give an AAC frame of %ju bytes an ADTS header", uintmax_t(n));
    auto out = std::make_shared<Buffer>(static_cast<size_t>(n + 7));
    memset(out->data, 0, 7);
    Bits b(out);
    // The fields add up to 56 bits, exactly the 7 bytes reserved. The 1 in the fourth field says
    // that no CRC follows; with one the header would take 9 bytes.
    b.Write(0xFFF, 12);
    b.Write(0, 1);
    b.Write(0, 2);
    b.Write(1, 1);
    b.Write(m_objectType - 1, 2);
    b.Write(rateIndex, 4);
    b.Write(0, 1);
    b.Write(m_channels, 3);
    b.Write(0, 4);
    b.Write(n + 7, 13);
    b.Write(0x7FF, 11);
    b.Write(0, 2);
    memcpy(out->data + 7, block->data, n);
    out->pts = block->pts;
    out->dts = block->pts;
    m_audio->AddData(out, m_audioFrameDuration);
}

void TSWriter::WriteAMF(char const* base64, long long time) {
    if (!m_amf) throw new Error("Unable to write an AMF message: the segment has no AMF stream");
    TsWriterDecoded decoded(base64);
    // The packetizer copies the bytes at once, so a borrowing buffer will do.
    auto payload = std::make_shared<Buffer>(decoded.bytes, static_cast<size_t>(decoded.bytes ? decoded.length : 0));
    payload->pts = payload->dts = quarlo::Time(time, 90000);
    m_amf->AddData(payload, 0);
}

void TSWriter::WriteTag(std::shared_ptr<Buffer> const& tag, long long time) {
    tag->pts = tag->dts = quarlo::Time(time, 90000);
    m_metadata->AddData(tag, 0);
}

// The form of data depends on frameId. With 0 it is a complete tag in Base64; with PRIV and a text
// it is Base64 binary data owned by that text; otherwise it is plain text for a text frame. A PRIV
// without text also takes the last path.
void TSWriter::WriteMetadata(char const* data, long long time, unsigned int frameId, char const* text) {
    if (!m_metadata) throw new Error("Unable to write an ID3 tag: the segment has no metadata stream");
    if (frameId == 0) {
        TsWriterDecoded decoded(data);
        unsigned char* temp = decoded.bytes;
        int outLen = decoded.length;
        log("METADATA: %s %ju", data ? data : "", uintmax_t(outLen));
        QZ_THROW_IF(!temp || !outLen);
        auto tag = std::make_shared<Buffer>(static_cast<size_t>(outLen));
        memcpy(tag->data, temp, outLen);
        WriteTag(tag, time);
        return;
    }
    if (frameId == kTsWriterPriv && text != nullptr) {
        TsWriterDecoded decoded(data);
        uint64_t o = strlen(text);
        uint64_t d = decoded.bytes ? decoded.length : 0;
        // The 21 is both headers plus the owner's NUL. An owner of 3 characters with 5 data bytes
        // gives a frame size of 9, a tag size of 19 and a buffer of 29.
        auto tag = std::make_shared<Buffer>(static_cast<size_t>(o + d + 21));
        unsigned char* w = tag->data;
        w += tswriter_id3_head(w, static_cast<uint32_t>(o + d + 11), frameId, static_cast<uint32_t>(o + d + 1));
        // Copies the owner's NUL too, since it separates the owner from the data.
        memcpy(w, text, o + 1);
        if (d) memcpy(w + o + 1, decoded.bytes, d);
        WriteTag(tag, time);
        return;
    }
    std::string value = data ? data : "";
    uint64_t v = value.size();
    bool txxx = frameId == kTsWriterTxxx;
    std::string description = txxx && text ? text : "";
    uint64_t t = description.size();
    // For TXXX with an empty description and value "ab" this is 2 + 0 + 3 = 5: the bytes 03, 00,
    // 'a', 'b', 00.
    uint64_t body = txxx ? v + t + 3 : v + 2;  // encoding, (description, NUL,) value, NUL
    auto tag = std::make_shared<Buffer>(static_cast<size_t>(body + 20));
    unsigned char* w = tag->data;
    w += tswriter_id3_head(w, static_cast<uint32_t>(body + 10), frameId, static_cast<uint32_t>(body));
    *w++ = 0x03;  // UTF-8
    if (txxx) {
        memcpy(w, description.c_str(), t + 1);
        w += t + 1;
    }
    memcpy(w, value.c_str(), v + 1);
    WriteTag(tag, time);
}

std::shared_ptr<Buffer> TSWriter::FinishSegment(bool omitTables) {
    if (m_held) {
        // No later frame exists to measure the last one against, so it reuses the duration of the
        // frame before it. It has to be added before Mux, or it would be missing from the segment.
        m_video->AddData(m_held, m_lastDuration);
        m_held.reset();
    }
    return m_muxer.Mux(omitTables);
}
