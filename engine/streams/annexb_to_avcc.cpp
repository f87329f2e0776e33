// Annex B to length-prefixed H.264 with an avcC record.
#include "streams/annexb_to_avcc.h"

#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "core/buffer.h"
#include "core/exception.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "media/h264.h"

namespace {

using Units = std::vector<std::shared_ptr<Buffer>>;

bool starts_with(APData const& d, std::initializer_list<uint8_t> code) {
    size_t n = std::min(d.size(), code.size());
    return n == 0 || std::memcmp(d.bytes(), code.begin(), n) == 0;
}

// Whether 4-byte length prefixes cover the bytes exactly.
bool length_walk_covers(APData const& d) {
    size_t pos = 0, size = d.size();
    uint8_t const* p = d.bytes();
    while (size - pos >= 4) {
        uint64_t length = (uint64_t{p[pos]} << 24) | (p[pos + 1] << 16) | (p[pos + 2] << 8) | p[pos + 3];
        if (length > size - pos - 4) return false;
        pos += 4 + length;
    }
    return size > 0 && pos == size;
}

// The framing of a frame: the description says it where it has extradata (an
// avcC record begins with version 1, Annex B parameter sets with a start
// code); otherwise the bytes do.
bool is_annexb(GraphMessage const* m) {
    APData const& d = m->frame->data;
    if (!starts_with(d, {0, 0, 1}) && !starts_with(d, {0, 0, 0, 1})) return false;
    APData const& extra = m->vi->extradata;
    if (!extra.empty()) return extra[0] != 1;
    return d.size() < 3 || !length_walk_covers(d);
}

void put_u16(BufferList& out, size_t v) {
    auto b = std::make_shared<Buffer>(2);
    b->data[0] = static_cast<uint8_t>(v >> 8);
    b->data[1] = static_cast<uint8_t>(v);
    out.Append(b);
}

void put_u8(BufferList& out, uint8_t v) {
    auto b = std::make_shared<Buffer>(1);
    b->data[0] = v;
    out.Append(b);
}

// The avcC record (ISO/IEC 14496-15) of the first SPS's profile and level
// with every SPS and PPS, or null when there is no SPS of at least 4 bytes
// or no PPS. Counts are capped at what their fields hold (31 and 255) and
// units that a 16-bit length cannot hold are left out, so that the record
// always describes itself correctly.
std::shared_ptr<Buffer> avcc_record(Units const& sps, Units const& pps) {
    auto fits = [](std::shared_ptr<Buffer> const& u) { return u->size <= 0xFFFF; };
    Units s, p;
    for (auto const& u : sps)
        if (fits(u) && s.size() < 31) s.push_back(u);
    for (auto const& u : pps)
        if (fits(u) && p.size() < 255) p.push_back(u);
    if (s.empty() || p.empty() || s[0]->size < 4) return nullptr;
    BufferList out;
    put_u8(out, 1);
    put_u8(out, s[0]->data[1]);
    put_u8(out, s[0]->data[2]);
    put_u8(out, s[0]->data[3]);
    put_u8(out, 0xFF);
    put_u8(out, static_cast<uint8_t>(0xE0 | s.size()));
    for (auto const& u : s) {
        put_u16(out, u->size);
        out.Append(u);
    }
    put_u8(out, static_cast<uint8_t>(p.size()));
    for (auto const& u : p) {
        put_u16(out, u->size);
        out.Append(u);
    }
    return out.Merge();
}

}  // namespace

bool quarlo::IsH264Video(GraphMessage const* m) {
    return m->frame && m->vi && m->frame->mediaIndex == m->vi->mediaIndex && m->vi->codecID == AV_CODEC_ID_H264;
}

quarlo::AnnexbToAvcc::AnnexbToAvcc(char const* name) : QuarloComponent(name) {}

quarlo::AnnexbToAvcc::~AnnexbToAvcc() = default;

void quarlo::AnnexbToAvcc::Consume(GraphMessage* m) {
    if (!IsH264Video(m) || !is_annexb(m)) {
        Put(m);
        return;
    }
    APData const& d = m->frame->data;
    std::shared_ptr<Buffer> converted = ConvertAnnexBToAVCC(d.bytes(), d.size(), 0);
    converted->pts = m->GetPts();
    converted->dts = m->GetDts();
    converted->dur = m->GetDur();

    if (!description_) {
        Units sps, pps;
        H264Parser parser;
        parser.Initialize(converted->data, converted->size, H264Parser::kAvcc);
        while (auto unit = parser.GetNextNAL()) {
            if (unit->size == 0) continue;
            int type = unit->data[0] & 0x1F;
            if (type == NAL::kSps) sps.push_back(unit);
            if (type == NAL::kPps) pps.push_back(unit);
        }
        std::shared_ptr<Buffer> record = avcc_record(sps, pps);
        if (!record) {
            // The stream stays Annex B until an access unit carries both sets.
            elog("%s:%i, QZ_ASSERT(%s) failed", "graph/annexb_to_avcc", 175, "false");
            Put(m);
            return;
        }
        description_ = std::make_shared<APVideoCodecInfo>(*m->vi);
        description_->extradata = APData(record->data, record->size);
    }

    GraphMessage* copy = m->Copy();
    m->Decref();
    copy->vi = description_;
    copy->frame->data.data_ = converted;
    Put(copy);
}
