// SHA-1 message digest (FIPS 180-1), fed incrementally.
#pragma once

#include <cstdint>
#include <string>

class SHA1 {
public:
    SHA1();
    virtual ~SHA1();

    // Starts a new message.
    void Reset();

    // Finalises the digest on the first call; later calls give the same
    // digest. False when the input was misused (fed after finalising) or too
    // long; the object then stays corrupted until Reset.
    bool Result(unsigned int* words);      // H0..H4
    bool Result(unsigned char* digest);    // 20 bytes, each word most significant byte first

    void Input(unsigned char const* data, unsigned int count);
    void Input(char const* data, unsigned int count);
    void Input(unsigned char byte);
    void Input(char byte);

    // The text up to, not including, its terminating NUL.
    SHA1& operator<<(char const* text);
    SHA1& operator<<(unsigned char const* text);
    SHA1& operator<<(char byte);
    SHA1& operator<<(unsigned char byte);

private:
    void ProcessMessageBlock();
    void PadMessage();

    uint32_t H_[5];
    uint32_t length_low_;   // message length in bits
    uint32_t length_high_;
    unsigned char message_block_[64];
    int message_block_index_;
    bool computed_;
    bool corrupted_;
};

extern "C" {
// SHA-1 of the text's bytes as 40 upper-case hexadecimal digits and a NUL
// (out holds at least 41 bytes).
void GetSHA1HexDigest(char const* text, char* out);
}

namespace quarlo {
// The same 40 upper-case hexadecimal digits.
std::string sha1_hex_digest(char const* text);
}  // namespace quarlo
