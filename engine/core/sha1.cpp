/*
 * Computes SHA-1 digests from bytes that arrive in pieces. Input gathers them in a 64-byte block,
 * and whenever the block fills it is mixed into five 32-bit state words and the index goes back to
 * zero. The first Result pads the tail and processes the final one or two blocks; non-empty input
 * after that marks the object corrupted until Reset. The stream operators and the hex helpers all
 * go through Input and Result.
 */
#include "core/sha1.h"

#include <cstdio>
#include <cstring>

namespace {

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

SHA1::SHA1() { Reset(); }

SHA1::~SHA1() = default;

void SHA1::Reset() {
    H_[0] = 0x67452301;
    H_[1] = 0xEFCDAB89;
    H_[2] = 0x98BADCFE;
    H_[3] = 0x10325476;
    H_[4] = 0xC3D2E1F0;
    length_low_ = 0;
    length_high_ = 0;
    std::memset(message_block_, 0, sizeof(message_block_));
    message_block_index_ = 0;
    computed_ = false;
    corrupted_ = false;
}

bool SHA1::Result(unsigned int* words) {
    if (corrupted_) return false;
    // Padding alters the state words, so it may run only once; later calls just copy H_ again.
    if (!computed_) {
        PadMessage();
        computed_ = true;
    }
    for (int i = 0; i < 5; ++i) words[i] = H_[i];
    return true;
}

bool SHA1::Result(unsigned char* digest) {
    unsigned int words[5];
    if (!Result(words)) return false;
    for (int i = 0; i < 5; ++i) {
        digest[4 * i] = static_cast<unsigned char>(words[i] >> 24);
        digest[4 * i + 1] = static_cast<unsigned char>(words[i] >> 16);
        digest[4 * i + 2] = static_cast<unsigned char>(words[i] >> 8);
        digest[4 * i + 3] = static_cast<unsigned char>(words[i]);
    }
    return true;
}

void SHA1::Input(unsigned char const* data, unsigned int count) {
    // Empty input returns ahead of the misuse check, so it leaves even a finished object
    // uncorrupted.
    if (count == 0) return;
    if (computed_ || corrupted_) {
        corrupted_ = true;
        return;
    }
    for (unsigned int i = 0; i < count && !corrupted_; ++i) {
        message_block_[message_block_index_++] = data[i];
        length_low_ += 8;
        // The low word grows in steps of 8, so it lands exactly on 0 after 2^32 bits, and that
        // wrap carries into the high word.
        if (length_low_ == 0) {
            if (++length_high_ == 0) corrupted_ = true;  // more than 2^64 bits
        }
        if (message_block_index_ == 64) ProcessMessageBlock();
    }
}

void SHA1::Input(char const* data, unsigned int count) { Input(reinterpret_cast<unsigned char const*>(data), count); }

void SHA1::Input(unsigned char byte) { Input(&byte, 1); }

void SHA1::Input(char byte) { Input(reinterpret_cast<unsigned char const*>(&byte), 1); }

SHA1& SHA1::operator<<(char const* text) {
    Input(text, static_cast<unsigned int>(std::strlen(text)));
    return *this;
}

SHA1& SHA1::operator<<(unsigned char const* text) {
    return *this << reinterpret_cast<char const*>(text);
}

SHA1& SHA1::operator<<(char byte) {
    Input(byte);
    return *this;
}

SHA1& SHA1::operator<<(unsigned char byte) {
    Input(byte);
    return *this;
}

void SHA1::ProcessMessageBlock() {
    static constexpr uint32_t K[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};
    uint32_t W[80];
    for (int t = 0; t < 16; ++t) {
        // Words are read most significant byte first on any host: 61 62 63 80 becomes 0x61626380.
        W[t] = (uint32_t{message_block_[4 * t]} << 24) | (uint32_t{message_block_[4 * t + 1]} << 16) |
               (uint32_t{message_block_[4 * t + 2]} << 8) | uint32_t{message_block_[4 * t + 3]};
    }
    for (int t = 16; t < 80; ++t) W[t] = rotl(W[t - 3] ^ W[t - 8] ^ W[t - 14] ^ W[t - 16], 1);

    uint32_t A = H_[0], B = H_[1], C = H_[2], D = H_[3], E = H_[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f;
        // The mixing function changes every 20 rounds, in step with K[t / 20]: B selects between C
        // and D, then parity, then majority, then parity again.
        if (t < 20) {
            f = (B & C) | (~B & D);
        } else if (t < 40 || t >= 60) {
            f = B ^ C ^ D;
        } else {
            f = (B & C) | (B & D) | (C & D);
        }
        uint32_t const temp = rotl(A, 5) + f + E + W[t] + K[t / 20];
        E = D;
        D = C;
        C = rotl(B, 30);
        B = A;
        A = temp;
    }
    // Adding to the old state, not replacing it, chains each block to those before it.
    H_[0] += A;
    H_[1] += B;
    H_[2] += C;
    H_[3] += D;
    H_[4] += E;
    message_block_index_ = 0;
}

void SHA1::PadMessage() {
    // 0x80, zeros, and the bit length in the last 8 bytes of a block; when
    // fewer than 8 bytes are left after the 0x80, the length goes in a block
    // of its own.
    message_block_[message_block_index_++] = 0x80;
    // With 55 pending bytes the index is now 56 and the length still fits; with 56 it is 57, so
    // this block goes out zero-filled and ProcessMessageBlock resets the index for a second one.
    if (message_block_index_ > 56) {
        while (message_block_index_ < 64) message_block_[message_block_index_++] = 0;
        ProcessMessageBlock();
    }
    while (message_block_index_ < 56) message_block_[message_block_index_++] = 0;
    // A 3-byte message has length_low_ 24, so byte 63 becomes 24 and bytes 56 to 62 stay 0.
    for (int i = 0; i < 4; ++i) {
        message_block_[56 + i] = static_cast<unsigned char>(length_high_ >> (24 - 8 * i));
        message_block_[60 + i] = static_cast<unsigned char>(length_low_ >> (24 - 8 * i));
    }
    ProcessMessageBlock();
}

void GetSHA1HexDigest(char const* text, char* out) {
    SHA1 sha;
    sha << text;
    unsigned int words[5] = {};
    sha.Result(words);
    // Each call writes 8 digits and a NUL that the next call overwrites; the last NUL lands in
    // out[40].
    for (int i = 0; i < 5; ++i) std::snprintf(out + 8 * i, 9, "%08X", words[i]);
}

namespace quarlo {

std::string sha1_hex_digest(char const* text) {
    char out[41];
    GetSHA1HexDigest(text, out);
    return std::string(out, 40);
}

}  // namespace quarlo
