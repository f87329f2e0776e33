// SHA-256 against FIPS 180 and HMAC-SHA256 against RFC 4231.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/sha256.h"

namespace {

std::string digest_hex(std::string const& message) {
    char out[65];
    // Filled with a non-zero byte, so the terminator that ends the returned string has to come
    // from sha256digest.
    std::memset(out, 'x', sizeof(out));
    sha256digest(reinterpret_cast<unsigned char const*>(message.data()), message.size(), out);
    return out;
}

std::string bytes(size_t n, unsigned char value) { return std::string(n, static_cast<char>(value)); }

}  // namespace

TEST(Sha256Test, Fips180Examples) {
    EXPECT_EQ(digest_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digest_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");

    unsigned char raw[32];
    sha256(reinterpret_cast<unsigned char const*>("abc"), 3, raw);
    // The first and last bytes of the "abc" digest above, which ties the raw form to the same byte
    // order as the text form.
    EXPECT_EQ(raw[0], 0xba);
    EXPECT_EQ(raw[31], 0xad);
}

TEST(Sha256Test, Rfc4231HmacCases) {
    std::string key4;
    // The bytes 0x01 to 0x19 in order, a 25-byte key.
    for (int i = 1; i <= 25; ++i) key4 += static_cast<char>(i);
    struct Case {
        std::string key;
        std::string data;
        char const* mac;
    };
    // The keys are 20, 4, 20, 25, 131 and 131 bytes long. SHA-256 works on 64-byte blocks, so HMAC
    // pads the short keys with zeros and hashes the 131-byte ones down to 32 bytes first.
    Case const cases[] = {
        {bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {bytes(20, 0xaa), bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {key4, bytes(50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {bytes(131, 0xaa),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (Case const& c : cases) {
        // Names the case in a failure message by its expected code, since the checks below are the
        // same for every row.
        SCOPED_TRACE(c.mac);
        char out[65];
        sha256hmac_digest(c.key.data(), static_cast<int>(c.key.size()), c.data.data(), static_cast<int>(c.data.size()), out);
        EXPECT_STREQ(out, c.mac);

        unsigned char raw[32];
        sha256hmac(c.key.data(), static_cast<int>(c.key.size()), c.data.data(), static_cast<int>(c.data.size()), raw);
        char two[3];
        std::snprintf(two, sizeof(two), "%02x", raw[0]);
        // Only the first byte is compared: raw[0] printed as two lower-case digits against the
        // first two digits of the expected text.
        EXPECT_EQ(std::string(c.mac, 2), two);
    }

    // The text forms take their lengths from the terminators.
    char out[65];
    sha256hmac_digest("Jefe", "what do ya want for nothing?", out);
    EXPECT_STREQ(out, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    unsigned char raw[32];
    sha256hmac("Jefe", "what do ya want for nothing?", raw);
    // The last byte, matching the "43" that ends the text form above.
    EXPECT_EQ(raw[31], 0x43);

    // An empty key is a valid HMAC key.
    sha256hmac_digest("", "", out);
    EXPECT_STREQ(out, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Sha256Test, FileDigestOverSeveralReadBlocks) {
    // An odd length, so a read buffer of any even size ends with a short read, and the last
    // 64-byte hash block is partial too: 70001 = 1093 * 64 + 49.
    std::vector<unsigned char> data(70001);
    // 251 is prime, so the pattern never lines up with blocks of a power of two; a block read
    // twice or out of order changes the digest.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i % 251);
    char path[] = "/tmp/vusk_sha256_XXXXXX";
    // mkstemp writes the real name over the X's, which is why path is a writable array and not a
    // pointer to a literal.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // A short write fails here, before it could show up as a wrong digest.
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);

    char expected[65], out[65];
    sha256digest(data.data(), data.size(), expected);
    EXPECT_EQ(sha256digest_file(path, out), 0);
    EXPECT_STREQ(out, expected);
    EXPECT_EQ(std::strlen(out), 64u);

    // The shell's sha256sum agrees.
    std::string const cmd = std::string("sha256sum ") + path;
    char line[200] = {};
    // If the command cannot be started or prints nothing, line stays empty and the comparison
    // below fails.
    if (FILE* pipe = popen(cmd.c_str(), "r")) {
        if (std::fgets(line, sizeof(line), pipe) == nullptr) line[0] = '\0';
        pclose(pipe);
    }
    // sha256sum prints the 64 digits first and the file name after them, so only the first 64
    // characters count.
    EXPECT_EQ(std::string(line).substr(0, 64), out);
    std::remove(path);

    // Clears out the good digest, so that the empty string expected after the failure must have
    // been written by the failing call.
    std::memset(out, 'x', sizeof(out));
    EXPECT_EQ(sha256digest_file("/nonexistent/vusk/file", out), 1);
    EXPECT_STREQ(out, "");
}
