// AES-128-CBC with PKCS#7 padding on buffers and files, against openssl enc.
#include <cstdint>
#include <string>
#include <vector>

#include "delivery/delivery_tools.h"
#include "delivery/encrypt.h"

namespace {

// kEncryptKeyHex spells these same bytes for the openssl command line, two digits to a byte (10 is
// "0a"), so the two must change together.
unsigned char const kEncryptKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
unsigned char const kEncryptIv[16] = {};
std::string const kEncryptKeyHex = "009e604a6e419cd6a010ed980eea3d8a";
std::string const kEncryptIvHex(32, '0');

// EncryptData works in place and returns the length of the result, which cuts the buffer down to
// the cipher text. The 16 spare bytes cover the largest padding: 16 bytes grow to 32.
std::string encrypt_bytes(std::string const& plain) {
    std::vector<unsigned char> buf(plain.begin(), plain.end());
    buf.resize(plain.size() + 16);
    uint64_t const n = EncryptData(buf.data(), plain.size(), kEncryptKey, kEncryptIv);
    return std::string(reinterpret_cast<char*>(buf.data()), n);
}

}  // namespace

TEST(EncryptData, MatchesOpensslBothWays) {
    deliverytest::ScratchFolder dir;
    EXPECT_EQ(deliverytest::hex_of(encrypt_bytes("")), "954f64f2e4e86e9eee82d20216684899");
    for (size_t size : {0u, 1u, 15u, 16u, 17u, 1000u, 4096u}) {
        std::string plain(size, '\0');
        for (size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 31 + size);
        std::string const ours = encrypt_bytes(plain);
        // At least one padding byte is added, so a full block gains another: 0 and 15 give 16, 16
        // and 17 give 32.
        EXPECT_EQ(ours.size(), (size / 16 + 1) * 16) << size;
        deliverytest::write_bytes(dir.file("plain"), plain);
        ASSERT_TRUE(deliverytest::openssl_cbc(true, kEncryptKeyHex, kEncryptIvHex, dir.file("plain"), dir.file("enc")));
        EXPECT_EQ(ours, deliverytest::read_bytes(dir.file("enc"))) << size;
        deliverytest::write_bytes(dir.file("ours"), ours);
        ASSERT_TRUE(deliverytest::openssl_cbc(false, kEncryptKeyHex, kEncryptIvHex, dir.file("ours"), dir.file("back")));
        EXPECT_EQ(deliverytest::read_bytes(dir.file("back")), plain) << size;
        // Decryption overwrites its input, so it gets a copy. An empty text returns 0, which
        // differs from the UINT64_MAX of a failure.
        std::vector<unsigned char> buf(ours.begin(), ours.end());
        EXPECT_EQ(DecryptData(buf.data(), buf.size(), kEncryptKey, kEncryptIv), size);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), size), plain);
    }
}

TEST(EncryptData, DecryptRefusesDamagedPaddingAndBadArguments) {
    // Plain blocks whose last bytes are chosen, then encrypted without padding
    // by openssl, so that decryption sees exactly that tail.
    deliverytest::ScratchFolder dir;
    // The last byte gives the padding's length, 1 to 16, and that many bytes must repeat it. So 0
    // and 17 are out of range, 3 2 3 has a wrong middle byte, and the sixteen-byte tail claims 16
    // but begins with 15.
    struct Case {
        char const* name;
        std::string tail;  // the last bytes of a 32-byte plain text
    } const cases[] = {
        {"last byte 0", std::string(1, '\0')},
        {"last byte 17", std::string(1, '\x11')},
        {"one padding byte wrong", std::string("\x03\x02\x03", 3)},
        {"first of sixteen padding bytes wrong", std::string(1, '\x0f') + std::string(15, '\x10')},
    };
    for (auto const& c : cases) {
        // Filled up to exactly two blocks, as -nopad needs whole ones: 31 letters before a
        // one-byte tail, 29 before three. A tail over 32 bytes would wrap the unsigned count.
        std::string const plain = std::string(32 - c.tail.size(), 'a') + c.tail;
        deliverytest::write_bytes(dir.file("plain"), plain);
        bool ok = false;
        deliverytest::openssl({"enc", "-aes-128-cbc", "-nopad", "-K", kEncryptKeyHex, "-iv", kEncryptIvHex, "-in",
                               dir.file("plain"), "-out", dir.file("enc")},
                              &ok);
        ASSERT_TRUE(ok) << c.name;
        std::string enc = deliverytest::read_bytes(dir.file("enc"));
        EXPECT_EQ(DecryptData(reinterpret_cast<unsigned char*>(enc.data()), enc.size(), kEncryptKey, kEncryptIv),
                  UINT64_MAX)
            << c.name;
    }
    unsigned char block[32] = {};
    // Cipher text is at least one block and a multiple of 16, which rules out 0 and 17. Encrypting
    // 0 bytes is valid, so the EncryptData call is refused for its null key.
    EXPECT_EQ(DecryptData(block, 0, kEncryptKey, kEncryptIv), UINT64_MAX);
    EXPECT_EQ(DecryptData(block, 17, kEncryptKey, kEncryptIv), UINT64_MAX);
    EXPECT_EQ(DecryptData(nullptr, 16, kEncryptKey, kEncryptIv), UINT64_MAX);
    EXPECT_EQ(EncryptData(block, 0, nullptr, kEncryptIv), UINT64_MAX);
}

TEST(EncryptData, FilesAreReplacedWholeOrNotAtAll) {
    deliverytest::ScratchFolder dir;
    std::string const path = dir.file("slice.bin");
    std::string plain(5000, '\0');
    // The shifted part breaks the 256-byte repeat: byte 256 is 1 where byte 0 is 0.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i ^ (i >> 8));
    deliverytest::write_bytes(path, plain);
    EncryptFileAESCBC128(path.c_str(), kEncryptKey, kEncryptIv);
    ASSERT_TRUE(deliverytest::openssl_cbc(false, kEncryptKeyHex, kEncryptIvHex, path, dir.file("check")));
    EXPECT_EQ(deliverytest::read_bytes(dir.file("check")), plain);
    std::string const encrypted = deliverytest::read_bytes(path);

    // A wrong key can by chance leave well-formed padding. Key, IV and text are fixed, so each run
    // ends alike, but changing one of them may alter the outcome.
    unsigned char wrong[16] = {1};
    bool raised = false;
    try {
        DecryptFileAESCBC128(path.c_str(), wrong, kEncryptIv);
    } catch (Error* e) {
        // Errors are thrown as pointers: the text is read before the handler deletes the object.
        raised = std::string(e->what()) == "Unable to decrypt file";
        delete e;
    }
    EXPECT_TRUE(raised);
    EXPECT_EQ(deliverytest::read_bytes(path), encrypted) << "a failed decryption leaves the file";

    DecryptFileAESCBC128(path.c_str(), kEncryptKey, kEncryptIv);
    EXPECT_EQ(deliverytest::read_bytes(path), plain);

    raised = false;
    try {
        EncryptFileAESCBC128(dir.file("missing").c_str(), kEncryptKey, kEncryptIv);
    } catch (Error* e) {
        raised = std::string(e->what()) == "Unable to open specified file";
        delete e;
    }
    EXPECT_TRUE(raised);
    // Nothing but the file itself is left in the folder.
    std::string listing;
    // -A also lists dot files, so a hidden temporary left behind would show.
    runCommand(std::vector<std::string>{"ls", "-A", dir.path()}, &listing);
    EXPECT_EQ(listing, "check\nslice.bin\n");
}
