// AES-128-CBC through OpenSSL's cipher (hardware AES where the processor has
// it); the padding is ours so that the work stays in the caller's buffer.
#include "delivery/encrypt.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/exception.h"

namespace {

// Encrypts and decrypts buffers in place with AES-128 in CBC mode and builds the whole-file
// operations on top of that. Both memory calls run the same raw cipher loop: encryption writes the
// padding bytes before it, decryption checks and strips them after it. The file calls read
// everything into memory, pass it through the matching memory call and swap the result in by a
// rename, so the file has to fit in memory. The memory calls report trouble as UINT64_MAX, which
// the file calls turn into a raised Error.
struct EncryptCipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Runs the raw block cipher over n bytes (a multiple of 16) in place.
bool encrypt_cbc_in_place(bool encrypt, unsigned char* data, uint64_t n, unsigned char const* key,
                          unsigned char const* iv) {
    std::unique_ptr<EVP_CIPHER_CTX, EncryptCipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1) return false;
    // OpenSSL pads by default and would hold back the last block on decryption until a final call.
    // With its padding off, each update returns as many bytes as it was given, which the out !=
    // chunk test relies on.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    uint64_t done = 0;
    while (done < n) {
        // EVP takes int lengths: go in chunks well below that.
        int const chunk = static_cast<int>(std::min<uint64_t>(n - done, 1u << 30));
        int out = 0;
        if (EVP_CipherUpdate(ctx.get(), data + done, &out, data + done, chunk) != 1 || out != chunk) return false;
        done += static_cast<uint64_t>(chunk);
    }
    return true;
}

std::vector<unsigned char> encrypt_read_file(char const* path) {
    FILE* f = path != nullptr ? fopen(path, "rb") : nullptr;
    if (f == nullptr) QZ_FAIL("Unable to open specified file");
    std::vector<unsigned char> data;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    bool const failed = ferror(f) != 0;
    fclose(f);
    if (failed) QZ_FAIL("Unable to open specified file");
    return data;
}

// Writes data to a temporary file beside path, flushes it to the disk and
// renames it over path.
void encrypt_replace_file(char const* path, unsigned char const* data, uint64_t n) {
    // The temporary file sits in the same directory because rename cannot cross file systems.
    // mkstemp writes its unique suffix over the six X, hence the writable copy ending in a null
    // byte.
    std::string const tmp = std::string(path) + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int const fd = mkstemp(name.data());
    if (fd < 0) QZ_FAIL("Unable to open file for writing");
    struct stat st{};
    // mkstemp creates the file for its owner only, so the permission bits of the file about to be
    // replaced are carried over.
    if (stat(path, &st) == 0) fchmod(fd, st.st_mode & 07777);
    uint64_t written = 0;
    while (written < n) {
        ssize_t const w = write(fd, data + written, n - written);
        if (w <= 0) break;
        written += static_cast<uint64_t>(w);
    }
    bool const ok = written == n && fsync(fd) == 0;
    close(fd);
    if (!ok || rename(name.data(), path) != 0) {
        unlink(name.data());
        QZ_FAIL("Incomplete write");
    }
}

}  // namespace

extern "C" uint64_t EncryptData(unsigned char* data, uint64_t length, unsigned char const* key,
                                unsigned char const* iv) {
    if (data == nullptr || key == nullptr || iv == nullptr) return UINT64_MAX;
    // Always 1 to 16, never 0: a length of 20 gets 12 bytes of value 12 and becomes 32, a length
    // of 32 gets a whole block of 16 and becomes 48.
    unsigned const pad = 16 - static_cast<unsigned>(length % 16);
    for (unsigned i = 0; i < pad; ++i) data[length + i] = static_cast<unsigned char>(pad);
    if (!encrypt_cbc_in_place(true, data, length + pad, key, iv)) return UINT64_MAX;
    return length + pad;
}

extern "C" uint64_t DecryptData(unsigned char* data, uint64_t length, unsigned char const* key,
                                unsigned char const* iv) {
    if (data == nullptr || key == nullptr || iv == nullptr) return UINT64_MAX;
    if (length == 0 || length % 16 != 0) return UINT64_MAX;
    if (!encrypt_cbc_in_place(false, data, length, key, iv)) return UINT64_MAX;
    unsigned const pad = data[length - 1];
    if (pad == 0 || pad > 16) return UINT64_MAX;
    // Every padding byte must hold the padding length.
    unsigned bad = 0;
    // With pad 4 the last four bytes must each be 4; any other value leaves a bit set in bad. The
    // index stays inside data because pad is at most 16 and length at least 16.
    for (unsigned i = 1; i <= pad; ++i) bad |= data[length - i] ^ pad;
    if (bad != 0) return UINT64_MAX;
    return length - pad;
}

extern "C" void EncryptFileAESCBC128(char const* path, unsigned char const* key, unsigned char const* iv) {
    std::vector<unsigned char> data = encrypt_read_file(path);
    uint64_t const n = data.size();
    data.resize(n + 16);
    uint64_t const out = EncryptData(data.data(), n, key, iv);
    if (out == UINT64_MAX) QZ_FAIL("Unable to encrypt file");
    encrypt_replace_file(path, data.data(), out);
}

extern "C" void DecryptFileAESCBC128(char const* path, unsigned char const* key, unsigned char const* iv) {
    std::vector<unsigned char> data = encrypt_read_file(path);
    uint64_t const out = DecryptData(data.data(), data.size(), key, iv);
    if (out == UINT64_MAX) QZ_FAIL("Unable to decrypt file");
    encrypt_replace_file(path, data.data(), out);
}
