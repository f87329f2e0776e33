// AES block functions against the FIPS-197 examples, and the 'cenc' and
// 'cbcs' sample encryptors against the openssl command-line tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/aesctr.h"
#include "core/rijndael.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Takes two digits per byte. The i + 1 test copes with an empty string and drops an odd last
// digit, so "abc" gives the single byte ab; a pair with no leading hex digit makes std::stoul
// throw.
Bytes from_hex(std::string const& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string to_hex(unsigned char const* p, size_t n) {
    static char const digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

Bytes pattern(size_t n) {
    Bytes b(n);
    // The bytes run 11, 48, 85 and so on modulo 256. As 37 is odd they repeat only after 256
    // bytes, and neighbouring 16-byte blocks differ by 80 in each position, so swapped neighbours
    // show up in a comparison.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 37 + 11);
    return b;
}

// Runs "openssl enc -<cipher> -K key -iv iv [-nopad]" over data; empty
// optional result when the tool is missing.
bool openssl_encrypt(char const* cipher, Bytes const& key, Bytes const& iv, Bytes const& data, bool nopad, Bytes& out) {
    char in_path[] = "/tmp/vusk_aes_inXXXXXX";
    // mkstemp writes the unique name over the XXXXXX, so in_path has to be a writable array. Only
    // the name is needed afterwards, and the descriptor is closed.
    int fd = mkstemp(in_path);
    if (fd < 0) return false;
    close(fd);
    std::string const out_path = std::string(in_path) + ".out";
    {
        // The inner scope closes the stream, and so flushes the data, before the command below
        // opens the file.
        std::ofstream f(in_path, std::ios::binary);
        f.write(reinterpret_cast<char const*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    std::string const cmd = std::string("openssl enc -") + cipher + " -K " + to_hex(key.data(), key.size()) + " -iv " +
                            to_hex(iv.data(), iv.size()) + (nopad ? " -nopad" : "") + " -in " + in_path + " -out " +
                            out_path + " 2>/dev/null";
    // The shell reports a nonzero status when openssl is missing or fails, and that status alone
    // decides the return value. out is replaced either way and ends up empty if no output file was
    // written.
    int const status = std::system(cmd.c_str());
    std::ifstream f(out_path, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    std::remove(in_path);
    std::remove(out_path.c_str());
    return status == 0;
}

}  // namespace

TEST(RijndaelTest, Fips197AppendixCVectorsBothDirections) {
    struct Case {
        int keybits;
        int rounds;
        char const* key;
        char const* cipher;
    };
    Case const cases[] = {
        {128, 10, "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {192, 12, "000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {256, 14, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    Bytes const plain = from_hex("00112233445566778899aabbccddeeff");
    for (Case const& c : cases) {
        SCOPED_TRACE(c.keybits);
        Bytes const key = from_hex(c.key);
        // The longest schedule is the one for 14 rounds: 15 round keys of four words each, which
        // makes 60.
        unsigned long rk[60];
        ASSERT_EQ(rijndaelSetupEncrypt(rk, key.data(), c.keybits), c.rounds);
        unsigned char block[16];
        rijndaelEncrypt(rk, c.rounds, plain.data(), block);
        EXPECT_EQ(to_hex(block, 16), c.cipher);

        // In place, and back through the inverse cipher.
        ASSERT_EQ(rijndaelSetupDecrypt(rk, key.data(), c.keybits), c.rounds);
        // Decryption has its own schedule, and setting it up has just overwritten the encryption
        // keys in rk.
        rijndaelDecrypt(rk, c.rounds, block, block);
        EXPECT_EQ(to_hex(block, 16), "00112233445566778899aabbccddeeff");
    }
}

TEST(RijndaelTest, UnsupportedKeySizeGivesNoRounds) {
    unsigned char key[32] = {};
    unsigned long rk[60];
    // The sizes lie below, between and above the three supported ones, with 127 to catch rounding
    // up to 128. Both setups return the round count, so 0 is the failure a caller has to test for
    // before using rk.
    for (int bits : {0, 64, 127, 160, 512}) {
        EXPECT_EQ(rijndaelSetupEncrypt(rk, key, bits), 0) << bits;
        EXPECT_EQ(rijndaelSetupDecrypt(rk, key, bits), 0) << bits;
    }
}

TEST(AesCTRTest, MatchesOpensslCtrWhateverTheSplit) {
    Bytes const key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
    Bytes const iv8 = from_hex("f0f1f2f3f4f5f6f7a5a5a5a5a5a5a5a5");  // only the first 8 bytes count
    Bytes const plain = pattern(1000);

    // openssl takes the whole 16-byte counter block as its IV, so the eight IV bytes are followed
    // by a block number of zero, where AesCTR is expected to start.
    Bytes counter0(iv8.begin(), iv8.begin() + 8);
    counter0.resize(16, 0);
    Bytes expected;
    if (!openssl_encrypt("aes-128-ctr", key, counter0, plain, false, expected)) VUSK_MISSING_PEER() << "openssl not available";
    ASSERT_EQ(expected.size(), plain.size());

    // Each list adds up to 1000. In the third, the first 15 bytes leave one key stream byte of
    // block 0 for the next call, whose 17 bytes then use up block 1 exactly; the zeros check that
    // an empty call consumes nothing.
    std::vector<std::vector<int>> const splits = {
        {1000}, {16, 16, 968}, {15, 17, 968}, {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 392}, {0, 999, 0, 1}};
    for (auto const& split : splits) {
        AesCTR ctr;
        ctr.Initialize(key.data(), iv8.data());
        Bytes data = plain;
        int offset = 0;
        for (int n : split) {
            EXPECT_EQ(ctr.Encrypt(data.data() + offset, n), n);
            offset += n;
        }
        EXPECT_EQ(data, expected) << "split starting " << split.front();
    }
}

TEST(AesCTRTest, CounterBlockShowsTheBlockOfTheLastKeyStreamByte) {
    Bytes const key = from_hex("000102030405060708090a0b0c0d0e0f");
    Bytes const iv = from_hex("0102030405060708ffffffffffffffff");
    AesCTR ctr;
    ctr.Initialize(key.data(), iv.data());
    EXPECT_EQ(to_hex(ctr.GetIV(), 16), "01020304050607080000000000000000");

    Bytes data(32, 0);
    ctr.Encrypt(data.data(), 16);
    // The block number still reads 0 after 16 bytes, because it moves on only when a byte of the
    // next block is needed. The single byte after this makes it 1.
    EXPECT_EQ(to_hex(ctr.GetIV(), 16), "01020304050607080000000000000000");
    ctr.Encrypt(data.data() + 16, 1);
    EXPECT_EQ(to_hex(ctr.GetIV(), 16), "01020304050607080000000000000001");
    EXPECT_EQ(ctr.Encrypt(data.data(), 0), 0);
    EXPECT_EQ(to_hex(ctr.GetIV(), 16), "01020304050607080000000000000001");

    // ResetCipher drops the rest of block 1: the next byte is byte 0 of block 2.
    ctr.ResetCipher();
    // Encrypting a zero byte yields the key stream byte itself, which is compared below with the
    // first byte of a counter block encrypted by hand.
    unsigned char byte = 0;
    ctr.Encrypt(&byte, 1);
    EXPECT_EQ(to_hex(ctr.GetIV(), 16), "01020304050607080000000000000002");
    unsigned long rk[44];
    rijndaelSetupEncrypt(rk, key.data(), 128);
    unsigned char block2[16] = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 2};
    rijndaelEncrypt(rk, 10, block2, block2);
    EXPECT_EQ(byte, block2[0]);
}

TEST(AesCTRTest, BlockNumberWrapsWithoutTouchingTheIv) {
    Bytes const key = from_hex("000102030405060708090a0b0c0d0e0f");
    Bytes const iv = from_hex("a0a1a2a3a4a5a6a7");
    AesCTR ctr;
    ctr.Initialize(key.data(), iv.data());
    // GetIV points at the live counter block, so filling its second half with ff puts the object
    // at the last block number, 2^64 - 1, before any key stream is made.
    std::fill(ctr.GetIV() + 8, ctr.GetIV() + 16, 0xff);

    Bytes data(32, 0);
    ctr.Encrypt(data.data(), 32);
    // The second block steps the number from 2^64 - 1 to 0, and the carry has to stop there: a7
    // stays a7 and does not become a8.
    EXPECT_EQ(to_hex(ctr.GetIV(), 16), "a0a1a2a3a4a5a6a70000000000000000");

    unsigned long rk[44];
    rijndaelSetupEncrypt(rk, key.data(), 128);
    unsigned char last[16], first[16];
    unsigned char const last_in[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    unsigned char const first_in[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0, 0, 0, 0, 0, 0, 0, 0};
    rijndaelEncrypt(rk, 10, last_in, last);
    rijndaelEncrypt(rk, 10, first_in, first);
    EXPECT_EQ(to_hex(data.data(), 16), to_hex(last, 16));
    EXPECT_EQ(to_hex(data.data() + 16, 16), to_hex(first, 16));
}

TEST(AesCBCSTest, EncryptsOnlyThePatternBlocksLikeOpensslCbc) {
    Bytes const key = from_hex("000102030405060708090a0b0c0d0e0f");
    Bytes const iv = from_hex("101112131415161718191a1b1c1d1e1f");

    struct Case {
        int length;
        std::vector<int> encrypted_blocks;
    };
    // One whole block in ten is encrypted, starting with block 0. 160 bytes are blocks 0 to 9, so
    // just block 0; 176 bytes add block 10; 343 bytes are 21 blocks and 7 bytes, which gives 0, 10
    // and 20.
    Case const cases[] = {
        {15, {}}, {16, {0}}, {17, {0}}, {160, {0}}, {176, {0, 10}}, {343, {0, 10, 20}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.length);
        Bytes const plain = pattern(static_cast<size_t>(c.length));
        AesCBCS cbcs;
        cbcs.Initialize(key.data(), iv.data());
        Bytes data = plain;
        EXPECT_EQ(cbcs.Encrypt(data.data(), c.length), c.length);
        EXPECT_EQ(to_hex(cbcs.GetIV(), 16), to_hex(iv.data(), 16));

        // The pattern blocks, taken out and chained on their own, are plain CBC.
        Bytes picked_plain, picked_cipher;
        for (int b : c.encrypted_blocks) {
            picked_plain.insert(picked_plain.end(), plain.begin() + 16 * b, plain.begin() + 16 * b + 16);
            picked_cipher.insert(picked_cipher.end(), data.begin() + 16 * b, data.begin() + 16 * b + 16);
        }
        if (!picked_plain.empty()) {
            Bytes expected;
            // The picked bytes are a multiple of 16, and nopad keeps openssl from adding a padding
            // block that would make expected 16 bytes longer than picked_cipher.
            if (!openssl_encrypt("aes-128-cbc", key, iv, picked_plain, true, expected)) VUSK_MISSING_PEER() << "openssl not available";
            EXPECT_EQ(picked_cipher, expected);
        }
        // Every other byte stays clear, the trailing partial block included.
        for (int i = 0; i < c.length; ++i) {
            bool const in_pattern = std::find(c.encrypted_blocks.begin(), c.encrypted_blocks.end(), i / 16) !=
                                    c.encrypted_blocks.end();
            if (!in_pattern) {
                ASSERT_EQ(data[i], plain[i]) << "byte " << i;
            }
        }

        // Each call restarts the chain from the IV.
        Bytes again = plain;
        cbcs.Encrypt(again.data(), c.length);
        EXPECT_EQ(again, data);
    }
}
