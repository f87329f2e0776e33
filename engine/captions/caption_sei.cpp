#include "captions/caption_sei.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/exception.h"

namespace {

constexpr size_t kSeiMaxTriplets = 31;

void sei_check_triplet(quarlo::cc_data_pkt_t const& cc) {
    QZ_ASSERT(cc.marker_bits() == 0x1F);
    QZ_ASSERT(cc.valid() == 1);
    QZ_ASSERT(cc.type() < 2);
}

// nalHeader: the NAL header bytes after the start code.
std::shared_ptr<Buffer> sei_make(quarlo::cc_data_list& cc, unsigned char const* nalHeader, size_t headerLen) {
    if (cc.empty()) return nullptr;
    size_t const n = std::min(cc.size(), kSeiMaxTriplets);
    auto sei = std::make_shared<Buffer>(4 + headerLen + 14 + 3 * n);
    unsigned char* p = sei->data;
    static unsigned char const startCode[4] = {0, 0, 0, 1};
    std::memcpy(p, startCode, 4);
    p += 4;
    std::memcpy(p, nalHeader, headerLen);
    p += headerLen;
    // user_data_registered_itu_t_t35: USA, ATSC, "GA94", cc_data.
    static unsigned char const head[] = {0x04, 0x00, 0xB5, 0x00, 0x31, 'G', 'A', '9', '4', 0x03};
    std::memcpy(p, head, sizeof head);
    p[1] = static_cast<unsigned char>(3 * n + 11);  // payload size
    p += sizeof head;
    *p++ = static_cast<unsigned char>(0xC0 | n);  // process_em_data, process_cc_data, cc_count
    *p++ = 0xFF;                                  // em_data
    for (size_t i = 0; i < n; ++i) {
        quarlo::cc_data_pkt_t const cc0 = cc.front();
        cc.pop_front();
        sei_check_triplet(cc0);
        *p++ = cc0.header;
        *p++ = cc0.cc_data_1;
        *p++ = cc0.cc_data_2;
    }
    *p++ = 0xFF;  // marker bits
    *p++ = 0x80;  // RBSP trailing bits
    return sei;
}

// Length-prefixed NAL units become start-code units, in place. A length that
// runs past the end stops the walk and leaves the rest as it is.
void sei_avcc_to_annexb(Buffer& b) {
    uint64_t off = 0;
    while (off + 4 <= b.size) {
        unsigned char* p = b.data + off;
        uint64_t const len = static_cast<uint64_t>(p[0]) << 24 | static_cast<uint64_t>(p[1]) << 16 |
                             static_cast<uint64_t>(p[2]) << 8 | p[3];
        if (len > b.size - off - 4) break;
        p[0] = p[1] = p[2] = 0;
        p[3] = 1;
        off += len + 4;
    }
}

// Length of the start code the buffer opens with, with any zero bytes
// before it (Annex B allows leading zeros before the first unit), 0 for none.
size_t sei_start_code(Buffer const& b) {
    unsigned char const* d = b.data;
    size_t zeros = 0;
    while (zeros < b.size && d[zeros] == 0) ++zeros;
    return zeros >= 2 && zeros < b.size && d[zeros] == 1 ? zeros + 1 : 0;
}

bool sei_has_start_code(Buffer const& b) { return sei_start_code(b) != 0; }

struct SeiCodec {
    unsigned char const* aud;
    size_t audLen;
    bool (*isAud)(unsigned char header);  // from the first NAL header byte
    std::shared_ptr<Buffer> (*make)(quarlo::cc_data_list&);
    // Parameter sets, delimiters and SEIs, which stay in front of the caption SEI.
    bool (*passOver)(unsigned char header);
};

// Offset of the start code (with a four-byte code's leading zero) of the
// first NAL unit that is no parameter set, delimiter or SEI; -1 when none.
long long sei_insertion_point(Buffer const& b, SeiCodec const& codec) {
    unsigned char const* d = b.data;
    for (uint64_t i = 0; i + 3 < b.size; ++i) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
        if (!codec.passOver(d[i + 3])) return (i > 0 && d[i - 1] == 0) ? static_cast<long long>(i) - 1 : static_cast<long long>(i);
        i += 2;
    }
    return -1;
}

std::shared_ptr<Buffer> sei_insert(std::shared_ptr<Buffer> const& au, quarlo::cc_data_list& cc, SeiCodec const& codec) {
    Buffer& b = *au;
    if (!sei_has_start_code(b)) {
        QZ_ASSERT(false);
        sei_avcc_to_annexb(b);
    }
    std::shared_ptr<Buffer> captionSEI = codec.make(cc);
    long long insertion_point = -1;
    if (captionSEI != nullptr) insertion_point = sei_insertion_point(b, codec);
    if (captionSEI != nullptr && insertion_point == -1) {
        throw new Error(
            "the slice's video frame at %s s holds no picture (only parameter sets, delimiters or SEI): its "
            "captions have nowhere to go",
            b.pts.sec_msec().c_str());
    }

    // The unit's own delimiter, behind a start code of either length.
    size_t const startCode = sei_start_code(b);
    bool const hasAud = startCode != 0 && b.size > startCode && codec.isAud(b.data[startCode]);
    if (captionSEI == nullptr && hasAud) return nullptr;

    size_t const audLen = hasAud ? 0 : codec.audLen;
    size_t const seiLen = captionSEI ? captionSEI->size : 0;
    auto out = std::make_shared<Buffer>(b.size + audLen + seiLen);
    unsigned char* p = out->data;
    std::memcpy(p, codec.aud, audLen);
    p += audLen;
    size_t const before = captionSEI ? static_cast<size_t>(insertion_point) : 0;
    if (before > 0) std::memcpy(p, b.data, before);
    p += before;
    if (seiLen > 0) std::memcpy(p, captionSEI->data, seiLen);
    p += seiLen;
    if (b.size > before) std::memcpy(p, b.data + before, b.size - before);
    out->pts = b.pts;
    out->dts = b.dts;
    return out;
}

bool sei_pass_over_h264(unsigned char header) {
    unsigned const type = header & 0x1F;
    return type == 6 || type == 7 || type == 8 || type == 9;
}

bool sei_aud_h264(unsigned char header) { return (header & 0x1F) == 9; }

bool sei_aud_h265(unsigned char header) { return ((header >> 1) & 0x3F) == 35; }

bool sei_pass_over_h265(unsigned char header) {
    unsigned const type = (header >> 1) & 0x3F;
    return (type >= 32 && type <= 35) || type == 39 || type == 40;
}

unsigned char const kSeiAudH264[] = {0, 0, 0, 1, 0x09, 0xF0};
unsigned char const kSeiAudH265[] = {0, 0, 0, 1, 0x46, 0x01, 0x50};

}  // namespace

namespace quarlo {

int parse_captions(cc_data_list& out, Buffer const& captions, long long time) {
    CaptionParser parser;
    parser.ParseCaptions(captions.data, static_cast<unsigned long>(captions.size), time);
    std::vector<cc_data_pkt_t> triplets;
    parser.pull(triplets, -1);
    for (cc_data_pkt_t const& cc : triplets) {
        sei_check_triplet(cc);
        out.push_back(cc);
    }
    return parser.GetCaptionChannels();
}

}  // namespace quarlo

std::shared_ptr<Buffer> MakeCaptionSEI(quarlo::cc_data_list& cc) {
    static unsigned char const header[] = {0x06};
    return sei_make(cc, header, sizeof header);
}

std::shared_ptr<Buffer> MakeCaptionSEI_H265(quarlo::cc_data_list& cc) {
    static unsigned char const header[] = {0x4E, 0x01};
    return sei_make(cc, header, sizeof header);
}

std::shared_ptr<Buffer> InsertSEI(std::shared_ptr<Buffer> const& au, quarlo::cc_data_list& cc) {
    static SeiCodec const codec = {kSeiAudH264, sizeof kSeiAudH264, sei_aud_h264, MakeCaptionSEI, sei_pass_over_h264};
    return sei_insert(au, cc, codec);
}

std::shared_ptr<Buffer> InsertSEI_H265(std::shared_ptr<Buffer> const& au, quarlo::cc_data_list& cc) {
    static SeiCodec const codec = {kSeiAudH265, sizeof kSeiAudH265, sei_aud_h265, MakeCaptionSEI_H265, sei_pass_over_h265};
    return sei_insert(au, cc, codec);
}
