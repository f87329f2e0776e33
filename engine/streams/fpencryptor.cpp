/*
 * Encrypts H.264, AAC and E-AC-3 messages with AES-128 in CBC mode, and decrypts E-AC-3, leaving
 * headers and trailing partial blocks clear. FairPlayEncryptor picks a codec class by matching the
 * frame's media index with the message's descriptions, and that class finds the frames or units
 * and runs their blocks through FPCipher. The chain restarts from the IV for every audio frame and
 * every encrypted video unit, so each can be decrypted by itself. Audio keeps its length and is
 * changed in place, while video is rebuilt because escaping can make it longer. The chain and the
 * H.264 parser are members, so calls on one object must not overlap.
 */
#include "streams/fpencryptor.h"

#include <cstring>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "core/exception.h"
#include "core/rijndael.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"

namespace {

// (offset, length) of each audio frame; the walk is checked whole before
// any byte changes, so a refused message keeps its bytes.
using FpFrames = std::vector<std::pair<size_t, size_t>>;

// Splits a message into ADTS frames by their declared lengths. The frames have to fill the message
// exactly: a remainder shorter than a header or a frame running past the end raises Error.
FpFrames fp_adts_frames(unsigned char const* data, size_t len) {
    FpFrames frames;
    size_t pos = 0;
    while (pos < len) {
        size_t remaining = len - pos;
        if (remaining < 7) {
            throw new Error("Unable to encrypt AAC: %zu bytes at %zu are too few for an ADTS header", remaining, pos);
        }
        unsigned char const* h = data + pos;
        if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) elog("NO ADTS WRAPPER?!?! This is MADNESS!");
        // The 13-bit length spans three bytes and includes the header: 0x80, 0x2E, 0x7F give 0 +
        // 368 + 3 = 371.
        size_t frameLength = (size_t(h[3] & 0x03) << 11) | (size_t(h[4]) << 3) | (h[5] >> 5);
        // The lower bound also keeps the walk moving, since a declared length of 0 would never
        // advance pos.
        if (frameLength < 7 || frameLength > remaining) {
            throw new Error("Unable to encrypt AAC: ADTS frame at %zu declares %zu bytes, %zu remain", pos, frameLength,
                            remaining);
        }
        frames.emplace_back(pos, frameLength);
        pos += frameLength;
    }
    return frames;
}

// Lists the syncframes of a message. Bytes skipped while looking for a syncword belong to no
// frame, so they stay as they are.
FpFrames fp_eac3_frames(unsigned char const* data, size_t len) {
    FpFrames frames;
    size_t pos = 0;
    while (pos < len) {
        size_t remaining = len - pos;
        if (remaining < 2) throw new Error("Unable to walk E-AC-3: a lone byte at %zu", pos);
        if (data[pos] != 0x0B || data[pos + 1] != 0x77) {
            log("SyncWord Not found... keep scanning");
            pos += 2;
            continue;
        }
        if (remaining < 4) throw new Error("Unable to walk E-AC-3: syncframe header at %zu is cut short", pos);
        // The field holds the frame size in 16-bit words minus one: bytes 0x02, 0xFF give 767, so
        // the frame has 1536 bytes. The result is at least 2, so the walk always advances.
        size_t frmsiz = (size_t(data[pos + 2] & 0x07) << 8) | data[pos + 3];
        size_t frameLength = (frmsiz + 1) * 2;
        if (frameLength > remaining) {
            throw new Error("Unable to walk E-AC-3: syncframe at %zu declares %zu bytes, %zu remain", pos, frameLength,
                            remaining);
        }
        frames.emplace_back(pos, frameLength);
        pos += frameLength;
    }
    return frames;
}

// Every whole 16-byte block of each frame after its clear leader, each
// frame's chain restarted from the IV.
void fp_frames_apply(FPCipher& c, unsigned char* data, FpFrames const& frames, size_t clear, bool decrypt) {
    for (auto const& [at, length] : frames) {
        memcpy(c.m_chain, c.m_iv, 16);
        // With 23 clear bytes, a frame of 100 has blocks at 23, 39, 55 and 71, and bytes 87 to 99
        // stay clear; a frame under 39 bytes is not touched. Adding 16 to p, not subtracting it
        // from length, avoids unsigned wrap on short frames.
        for (size_t p = clear; p + 16 <= length; p += 16) {
            if (decrypt) {
                c.DecryptBlock(data + at + p);
            } else {
                c.EncryptBlock(data + at + p);
            }
        }
    }
}

bool fp_starts_with_start_code(unsigned char const* p, size_t n) {
    return (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) || (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1);
}

void fp_replace_data(GraphMessage* m, std::shared_ptr<Buffer> const& bytes) {
    unsigned char* p = bytes->data;
    auto n = static_cast<size_t>(bytes->size);
    bytes->yield_custody();
    m->frame->data.take_custody(p, n);
}

}  // namespace

namespace {

// Where a 0x03 goes in front of a byte: after two zero bytes, before a byte
// of 0 to 3, counting from the byte after index first. Zero bytes are found
// with memchr, so a slice with few zeros is scanned at memory speed.
std::vector<size_t> fp_escape_points(unsigned char const* data, size_t len, size_t first) {
    std::vector<size_t> points;
    int zeros = 0;
    for (size_t i = first + 1; i < len;) {
        if (zeros == 0) {
            auto const* z = static_cast<unsigned char const*>(memchr(data + i, 0, len - i));
            if (z == nullptr) break;
            i = static_cast<size_t>(z - data);
        }
        unsigned char b = data[i];
        if (zeros >= 2 && b <= 3) {
            points.push_back(i);
            // The inserted 0x03 breaks the run, so the current byte starts a new count. Five zeros
            // in a row give points at the third and the fifth: 00 00 03 00 00 03 00.
            zeros = 0;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        ++i;
    }
    return points;
}

}  // namespace

// Collects the insertion points first, so the output can be allocated at its exact size, then
// copies the spans between them. first is the index of the NAL header; the zeros of a start code
// before it are not counted and so never escaped. The result is a new buffer even when nothing is
// inserted.
std::shared_ptr<Buffer> ApplyEmulationPrevention(unsigned char const* data, int len, int first) {
    if (len < 0 || first < 0) throw new Error("Unable to apply emulation prevention to %d bytes", len);
    auto points = fp_escape_points(data, static_cast<size_t>(len), static_cast<size_t>(first));
    auto out = std::make_shared<Buffer>(static_cast<size_t>(len) + points.size());
    unsigned char* w = out->data;
    size_t from = 0;
    for (size_t at : points) {
        memcpy(w, data + from, at - from);
        w += at - from;
        *w++ = 0x03;
        from = at;
    }
    if (static_cast<size_t>(len) > from) memcpy(w, data + from, len - from);
    return out;
}

// key and iv must each point to 16 bytes, which are copied. The key schedule serves one direction
// only, so an object made for decryption must not be used with EncryptBlock, nor the reverse.
FPCipher::FPCipher(unsigned char const* key, unsigned char const* iv, bool decrypt) {
    memcpy(m_key, key, 16);
    memcpy(m_iv, iv, 16);
    memcpy(m_chain, iv, 16);
    m_nrounds = decrypt ? rijndaelSetupDecrypt(m_rk, m_key, 128) : rijndaelSetupEncrypt(m_rk, m_key, 128);
}

// The chain ends up equal to the ciphertext just written, which is what the next block is mixed
// with.
void FPCipher::EncryptBlock(unsigned char* block) {
    for (int i = 0; i < 16; ++i) m_chain[i] ^= block[i];
    rijndaelEncrypt(m_rk, m_nrounds, m_chain, m_chain);
    memcpy(block, m_chain, 16);
}

void FPCipher::DecryptBlock(unsigned char* block) {
    unsigned char plain[16];
    rijndaelDecrypt(m_rk, m_nrounds, block, plain);
    for (int i = 0; i < 16; ++i) plain[i] ^= m_chain[i];
    // The ciphertext has to reach the chain before the plaintext overwrites the block, or the next
    // block would decrypt wrongly.
    memcpy(m_chain, block, 16);
    memcpy(block, plain, 16);
}

// ---------------------------------------------------------------- H.264

FPH264Encryptor::FPH264Encryptor(unsigned char const* key, unsigned char const* iv) : FPCipher(key, iv, false) {}

// Encrypts only slices, types 1 and 5, with more than 48 bytes after the start code; other units
// are copied as they are. Empty input gives an empty buffer.
std::shared_ptr<Buffer> FPH264Encryptor::Encrypt(unsigned char* data, unsigned int len) {
    if (data == nullptr || len == 0) return std::make_shared<Buffer>(static_cast<size_t>(0));
    if (!fp_starts_with_start_code(data, len)) {
        throw new Error("Unable to encrypt video: %u bytes that are not an Annex B H.264 access unit", len);
    }
    std::vector<std::shared_ptr<Buffer>> units;
    uint64_t total = 0;
    m_parser.Initialize(data, len, H264Parser::kAnnexB);
    int h = 0;
    while (auto unit = m_parser.GetNextNALWithHeader(&h)) {
        uint64_t body = unit->size - static_cast<uint64_t>(h);
        int type = body > 0 ? unit->data[h] & 0x1F : 0;
        if ((type == 1 || type == 5) && body > 48) {
            // For a body of 49 bytes only 32 to 47 are encrypted, leaving one clear. At 209 bytes
            // a second block fits at 192, with 17 left; at 208 it does not.
            memcpy(m_chain, m_iv, 16);
            // One block in ten; the unit always ends with 1 to 160 clear bytes.
            for (uint64_t p = 32; p < body && body - p > 16; p += 160) EncryptBlock(unit->data + h + p);
            // Ciphertext can contain start code patterns by chance, so escaping has to follow
            // encryption. A receiver must remove the added bytes before decrypting, or the block
            // positions no longer match.
            unit = ApplyEmulationPrevention(unit->data, static_cast<int>(unit->size), h);
        }
        // Summed after escaping, so the output can be larger than len.
        total += unit->size;
        units.push_back(unit);
    }
    auto out = std::make_shared<Buffer>(static_cast<size_t>(total));
    uint64_t at = 0;
    for (auto const& u : units) {
        if (u->size) memcpy(out->data + at, u->data, u->size);
        at += u->size;
    }
    return out;
}

void FPH264Encryptor::EncryptMessage(GraphMessage* m) {
    if (!m->frame || m->frame->data.empty()) return;
    // A description that names no codec passes here; the start code check in Encrypt then decides.
    if (m->vi && m->vi->codecID != AV_CODEC_ID_NONE && m->vi->codecID != -1 && m->vi->codecID != AV_CODEC_ID_H264) {
        throw new Error("Unable to encrypt video: codec %d is not H.264", m->vi->codecID);
    }
    // An avcC record begins with version 1, Annex B parameter sets with a zero byte.
    if (m->vi && !m->vi->extradata.empty() && m->vi->extradata[0] == 1) {
        throw new Error("Unable to encrypt video: length-prefixed H.264 (avcC) is not Annex B");
    }
    auto out = Encrypt(m->frame->data.bytes(), static_cast<unsigned>(m->frame->data.size()));
    fp_replace_data(m, out);
}

// ---------------------------------------------------------------- AAC

FPAACEncryptor::FPAACEncryptor(unsigned char const* key, unsigned char const* iv) : FPCipher(key, iv, false) {}

void FPAACEncryptor::Encrypt(unsigned char* data, unsigned int len) {
    if (data == nullptr || len == 0) return;
    // The whole walk comes before the first change, so an Error leaves the message clear, not half
    // encrypted. The 23 clear bytes count from the start of each frame, header included.
    auto frames = fp_adts_frames(data, len);
    fp_frames_apply(*this, data, frames, 23, false);
}

void FPAACEncryptor::EncryptMessage(GraphMessage* m) {
    if (!m->frame) return;
    Encrypt(m->frame->data.bytes(), static_cast<unsigned>(m->frame->data.size()));
}

// ---------------------------------------------------------------- E-AC-3

FPEC3Encryptor::FPEC3Encryptor(unsigned char const* key, unsigned char const* iv) : FPCipher(key, iv, false) {}

void FPEC3Encryptor::Encrypt(unsigned char* data, unsigned int len) {
    if (data == nullptr || len == 0) return;
    auto frames = fp_eac3_frames(data, len);
    // The first 16 bytes stay clear, syncword and size field among them, so the decryptor can find
    // the same frames in the encrypted message.
    fp_frames_apply(*this, data, frames, 16, false);
}

void FPEC3Encryptor::EncryptMessage(GraphMessage* m) {
    if (!m->frame) return;
    Encrypt(m->frame->data.bytes(), static_cast<unsigned>(m->frame->data.size()));
}

FPEC3Decryptor::FPEC3Decryptor(unsigned char const* key, unsigned char const* iv) : FPCipher(key, iv, true) {}

void FPEC3Decryptor::Decrypt(unsigned char* data, unsigned int len) {
    if (data == nullptr || len == 0) return;
    auto frames = fp_eac3_frames(data, len);
    // The clear length must equal the encryptor's, since a different start would shift every
    // block.
    fp_frames_apply(*this, data, frames, 16, true);
}

void FPEC3Decryptor::DecryptMessage(GraphMessage* m) {
    if (!m->frame) return;
    Decrypt(m->frame->data.bytes(), static_cast<unsigned>(m->frame->data.size()));
}

// ---------------------------------------------------------------- by kind

FairPlayEncryptor::FairPlayEncryptor(unsigned char const* key, unsigned char const* iv)
    : m_h264(key, iv), m_aac(key, iv), m_ec3(key, iv) {}

// A frame whose media index matches neither description passes through unencrypted. Audio in any
// codec but E-AC-3 takes the ADTS walk, which raises Error when the frame lengths do not add up.
void FairPlayEncryptor::Encrypt(GraphMessage* m) {
    if (!m->frame) return;
    if (m->vi && m->frame->mediaIndex == m->vi->mediaIndex) m_h264.EncryptMessage(m);
    if (m->ai && m->frame->mediaIndex == m->ai->mediaIndex) {
        if (m->ai->codecID == AV_CODEC_ID_EAC3) {
            m_ec3.EncryptMessage(m);
        } else {
            m_aac.EncryptMessage(m);
        }
    }
}
