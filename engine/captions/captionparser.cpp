/*
 * Reduces a caption payload to three-byte triplets: ParseCaptions picks the layout, and the
 * layout's parser passes its pairs through note_channel, store and, when collecting, decode. Each
 * parse replaces the stored triplets, so get or pull must run before the next one, while the
 * channel state carries over from call to call. Two free functions stand beside the parser, one
 * building a caption frame that parse_cdp can read back, the other locating triplets in MPEG-2
 * user data.
 */
#include "captions/captionparser.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "core/exception.h"
#include "core/utils.h"
#include "media/aplofile.h"

namespace {

uint32_t be32(unsigned char const* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

void CaptionParser::ParseCaptions(unsigned char const* data, unsigned long size, long long pts) {
    count_ = 0;
    triplets_.clear();
    pts_ = pts;
    if (data == nullptr || size == 0) return;
    // Nine bytes are an atom header and at least one byte of payload. Bare triplets have no
    // signature to test for, so they are tried last.
    if (size >= 9 && std::memcmp(data + 4, "cdat", 4) == 0) {
        parse_cdat(data, size);
    } else if (!parse_cdp(data, size)) {
        parse_triplets(data, size);
    }
}

void CaptionParser::parse_cdat(unsigned char const* data, unsigned long size) {
    unsigned long off = 0;
    while (off + 8 < size) {
        uint32_t const atomSize = be32(data + off);
        if (atomSize == 0 || std::memcmp(data + off + 4, "cdat", 4) != 0) break;
        // An atom shorter than its own header, or longer than the input, ends the walk.
        if (atomSize < 8 || atomSize > size - off) break;
        unsigned long const end = off + atomSize;
        // An odd byte at the end is dropped: an atom of 13 bytes gives the pairs at 8 and 10 and
        // ignores byte 12.
        for (unsigned long p = off + 8; p + 2 <= end; p += 2) {
            unsigned char const b1 = data[p], b2 = data[p + 1];
            // Always field 1, always stored, null pairs included; the mask is not consulted.
            store(0xfc, b1, b2);
            note_channel(0, b1);
            if (collect) decode(0, b1, b2);
        }
        off = end;
    }
}

bool CaptionParser::parse_cdp(unsigned char const* data, unsigned long size) {
    bool handled = false;
    unsigned long off = 0;
    while (off < size) {
        unsigned long const left = size - off;
        unsigned long next = 0, body = 0;
        if (data[off] == 0x96 && left >= 8 && data[off + 1] == 0x69) {
            next = data[off + 2];  // cdp_length
            body = off + 7;
        } else if (left >= 16 && data[off + 8] == 0x96 && data[off + 9] == 0x69) {
            // The low two bits are masked off, so 0x2B gives a step of 40.
            next = data[off + 3] & ~3u;  // distance in the block header
            body = off + 15;
        } else {
            break;
        }
        // The cc_data section: the first ccdata_id with a count byte after it, inside this block.
        unsigned long const blockEnd = next == 0 ? size : std::min(size, off + next);
        for (unsigned long i = body; i + 1 < blockEnd; ++i) {
            if (data[i] != 0x72) continue;
            // The count is the low five bits: 0xF4 means 20 triplets, or 60 bytes.
            unsigned long const bytes = 3ul * (data[i + 1] & 0x1f);
            // A section that claims more bytes than the input has is skipped whole. It still
            // counts as handled, which keeps ParseCaptions from rereading the block as bare
            // triplets.
            if (bytes <= size - (i + 2)) parse_triplets(data + i + 2, bytes);
            handled = true;
            break;
        }
        // Without a length there is no way to find a following block.
        if (next == 0) break;
        off += next;
        if (off >= size || size - off < 3) break;
    }
    return handled;
}

void CaptionParser::parse_triplets(unsigned char const* data, unsigned long size) {
    for (unsigned long i = 0; i + 3 <= size; i += 3) {
        unsigned char const header = data[i], b1 = data[i + 1], b2 = data[i + 2];
        // Headers that get past the test below are 0xFC to 0xFD in effect, which is what the
        // assertions in get rely on.
        unsigned const type = header & 3;
        // DTVCC, headers without marker bits and cc_valid 0 (padding) carry no CEA-608 data.
        if (type > 1 || header < 0xf8 || (header & 4) == 0) continue;
        // Must come before the mask test, because this pair may itself select the channel being
        // tested.
        note_channel(type, b1);
        if ((dataChannelMask >> currentChannel_ & 1) == 0) continue;
        // Null pairs such as 0x80 0x80 are not stored here, but they still reach the decoder.
        if ((b1 & 0x7f) != 0 || (b2 & 0x7f) != 0) store(header, b1, b2);
        if (collect) decode(type, b1, b2);
    }
}

void CaptionParser::note_channel(unsigned field, unsigned char b1) {
    unsigned const c = b1 & 0x7f;
    if (c >= 0x10 && c <= 0x1e) {
        // Bit 3 of the control code picks the second channel of the field: 0x14 in field 0 gives 0
        // (CC1), 0x1C in field 1 gives 3 (CC4).
        currentChannel_ = static_cast<int>(field * 2 + (c >> 3 & 1));
        auto const bit = static_cast<uint8_t>(1u << currentChannel_);
        if ((channelsSeen_ & bit) == 0) {
            channelsSeen_ |= bit;
            newChannels_ = true;
        }
    }
    // Data of a field belongs to that field's data channel of the same number.
    currentChannel_ = field == 1 ? (currentChannel_ | 2) : (currentChannel_ & 1);
}

void CaptionParser::store(unsigned char header, unsigned char b1, unsigned char b2) {
    triplets_.insert(triplets_.end(), {header, b1, b2});
    ++count_;
}

void CaptionParser::decode(unsigned field, unsigned char b1, unsigned char b2) {
    // A pair the renderer rejects is logged and parsing goes on with the next one.
    try {
        doc.append608(static_cast<unsigned char>(field), pts_, b1, b2);
    } catch (std::exception const& e) {
        elog("caught exception from Cea608Renderer::push, %s", e.what());
    } catch (...) {
        elog("caught unexpected exception from Cea608Renderer::push");
    }
}

unsigned long CaptionParser::get(std::vector<quarlo::cc_data_pkt_t>& out, int type) const {
    unsigned long n = 0;
    for (unsigned long i = 0; i < count_ && 3 * i + 3 <= triplets_.size(); ++i) {
        quarlo::cc_data_pkt_t const cc{triplets_[3 * i], triplets_[3 * i + 1], triplets_[3 * i + 2]};
        QZ_ASSERT(cc.marker_bits() == 0x1F);
        QZ_ASSERT(cc.valid() == 1);
        QZ_ASSERT(cc.type() < 2);
        if (type == -1 || static_cast<int>(cc.type()) == type) {
            out.push_back(cc);
            ++n;
        }
    }
    return n;
}

unsigned long CaptionParser::pull(std::vector<quarlo::cc_data_pkt_t>& out, int type) {
    unsigned long const n = get(out, type);
    // Everything is forgotten, including triplets the type filter left out: pulling type 0 also
    // discards type 1.
    count_ = 0;
    triplets_.clear();
    return n;
}

namespace quarlo {

APFrame* make_cc_frame(APFrame const& model, long long pts, unsigned char const* triplets, int count) {
    if (count < 0 || triplets == nullptr) count = 0;
    auto* frame = new APFrame(model);
    // The length byte written below holds the whole size: 2 triplets give 15, and the limit of 31
    // gives 102.
    size_t const bytes = 3 * static_cast<size_t>(count);
    unsigned char* p = frame->data.alloc(9 + bytes);
    p[0] = 0x96;
    p[1] = 0x69;
    p[2] = static_cast<unsigned char>(9 + bytes);
    p[3] = p[4] = p[5] = p[6] = 0;
    p[7] = 0x72;
    p[8] = static_cast<unsigned char>(count);
    if (bytes > 0) std::memcpy(p + 9, triplets, bytes);
    frame->pts = pts;
    frame->dts = pts;
    return frame;
}

}  // namespace quarlo

extern "C" unsigned long ScanForMP2Captions(char const* buffer, unsigned long size, char** out) {
    if (out != nullptr) *out = nullptr;
    if (buffer == nullptr) return 0;
    auto const* match = static_cast<unsigned char const*>(memsearch(buffer, size, "GA94\x03", 5));
    if (match == nullptr) return 0;
    // Counted from the "G" of the identifier: flags at 5, triplets from 7, the 0xFF marker right
    // after them.
    unsigned long const left = size - static_cast<unsigned long>(match - reinterpret_cast<unsigned char const*>(buffer));
    if (left < 10) return 0;
    unsigned char const flags = match[5];
    unsigned long const count = flags & 0x1f;
    if ((flags & 0x40) == 0 || count == 0) return 0;
    // For 20 triplets the marker sits at 67 and at least 71 bytes must remain, so the read below
    // stays inside the buffer.
    if (left < 3 * count + 11) return 0;
    if (match[7 + 3 * count] != 0xff) return 0;
    // Points into the caller's buffer, so it is valid only as long as that is.
    if (out != nullptr) *out = const_cast<char*>(reinterpret_cast<char const*>(match + 7));
    return 3 * count;
}
