// SHA-1 against the FIPS 180 examples and OpenSSL, its misuse rules and the
// upper-case hex digest.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/sha1.h"

namespace {

std::string hex(unsigned char const* p, size_t n) {
    static char const digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // The high half of the byte comes first, so 0xA9 becomes "A9" and not "9A".
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string digest_of(std::string const& message) {
    SHA1 sha;
    sha.Input(message.data(), static_cast<unsigned int>(message.size()));
    unsigned char d[20];
    // A fatal ASSERT returns without a value, so it cannot be used in a function that returns a
    // string.
    EXPECT_TRUE(sha.Result(d));
    return hex(d, 20);
}

}  // namespace

TEST(SHA1Test, Fips180Examples) {
    EXPECT_EQ(digest_of(""), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
    EXPECT_EQ(digest_of("abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    // These 56 bytes no longer fit one 64-byte block with the padding mark and the 8-byte length:
    // 56 + 1 + 8 = 65.
    EXPECT_EQ(digest_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983E441C3BD26EBAAE4AA1F95129E5E54670F1");

    SHA1 sha;
    std::string const block(1000, 'a');
    // A million bytes in all; 1000 is 15 blocks and 40 bytes, so many calls begin with a block
    // partly filled.
    for (int i = 0; i < 1000; ++i) sha.Input(block.data(), 1000);
    unsigned int words[5];
    ASSERT_TRUE(sha.Result(words));
    // The word form yields numbers, first digest byte highest, so the check does not depend on the
    // machine's byte order.
    EXPECT_EQ(words[0], 0x34AA973Cu);
    EXPECT_EQ(words[4], 0x6534016Fu);
}

// Every length around the padding boundaries (55 bytes fit one block, 56 need
// two), fed in pieces of every size, against the library's SHA-1.
TEST(SHA1Test, MatchesOpensslAcrossBlockBoundariesAndSplits) {
    std::vector<unsigned char> data(200);
    // 7 is odd, so the pattern repeats only after 256 bytes and all 200 values differ: a lost or
    // swapped byte changes the digest.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
    for (unsigned int length = 0; length <= 200; ++length) {
        unsigned char expected[20];
        unsigned int n = 0;
        ASSERT_EQ(EVP_Digest(data.data(), length, expected, &n, EVP_sha1(), nullptr), 1);
        for (unsigned int piece : {1u, 7u, 64u, 200u}) {
            SHA1 sha;
            // The last piece is cut to what remains: length 200 in pieces of 64 feeds 64, 64, 64
            // and 8. Length 0 feeds nothing, so Result runs on a fresh object.
            for (unsigned int off = 0; off < length; off += piece) sha.Input(data.data() + off, std::min(piece, length - off));
            unsigned char d[20];
            ASSERT_TRUE(sha.Result(d));
            ASSERT_EQ(hex(d, 20), hex(expected, 20)) << "length " << length << " piece " << piece;
        }
    }
}

TEST(SHA1Test, InputForms) {
    SHA1 a;
    a << "ab" << 'c';
    SHA1 b;
    b.Input(static_cast<unsigned char>('a'));
    b.Input('b');
    // The empty text adds no bytes, so b still holds exactly "abc".
    b << reinterpret_cast<unsigned char const*>("") << static_cast<unsigned char>('c');
    unsigned char da[20], db[20];
    ASSERT_TRUE(a.Result(da));
    ASSERT_TRUE(b.Result(db));
    EXPECT_EQ(hex(da, 20), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    EXPECT_EQ(hex(db, 20), hex(da, 20));
}

TEST(SHA1Test, InputAfterResultCorruptsUntilReset) {
    SHA1 sha;
    sha << "abc";
    unsigned char first[20], again[20];
    ASSERT_TRUE(sha.Result(first));

    // Nothing fed: the digest stands and repeats.
    sha.Input("xyz", 0);
    ASSERT_TRUE(sha.Result(again));
    EXPECT_EQ(hex(again, 20), hex(first, 20));

    sha << 'x';
    unsigned int words[5];
    // One byte after a finished digest makes both forms of Result refuse.
    EXPECT_FALSE(sha.Result(again));
    EXPECT_FALSE(sha.Result(words));
    // Feeding more does not clear the failed state; of the steps here only Reset does, and it
    // drops the earlier input as well.
    sha << "more";
    EXPECT_FALSE(sha.Result(again));

    sha.Reset();
    sha << "abc";
    ASSERT_TRUE(sha.Result(again));
    EXPECT_EQ(hex(again, 20), hex(first, 20));
}

TEST(SHA1Test, HexDigestIsUpperCase) {
    // 40 digits and the terminator.
    char out[41];
    GetSHA1HexDigest("abc", out);
    EXPECT_STREQ(out, "A9993E364706816ABA3E25717850C26C9CD0D89D");
    EXPECT_EQ(quarlo::sha1_hex_digest(""), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
}
