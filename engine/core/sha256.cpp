/*
 * Computes SHA-256 and HMAC-SHA256 through OpenSSL's EVP interfaces. Plain digests, of a buffer or
 * a file, run through one context wrapper that must be updated before it is finished; the HMAC
 * functions all end in the overload that takes explicit lengths. Each hex variant first produces
 * 32 raw bytes in a local array and then converts them. OpenSSL failures go to QZ_FAIL, while file
 * and buffer problems come back as a return code.
 */
#include "core/sha256.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/exception.h"

namespace {

constexpr size_t kDigestLength = 32;
constexpr size_t kFileBlock = 30000;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// A negative length counts as empty: -5 gives 0, where a bare cast would give a huge size_t.
size_t checked_length(int length) { return static_cast<size_t>(std::max(length, 0)); }

void to_lower_hex(unsigned char const* digest, char* hex) {
    static char const digits[] = "0123456789abcdef";
    for (size_t i = 0; i < kDigestLength; ++i) {
        // The high half of the byte comes first, so 0xAF is written as "af".
        hex[2 * i] = digits[digest[i] >> 4];
        hex[2 * i + 1] = digits[digest[i] & 15];
    }
    hex[2 * kDigestLength] = '\0';
}

// Incremental SHA-256 over the library's digest context.
class Sha256Context {
public:
    Sha256Context() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) QZ_FAIL("SHA-256: cannot set up the digest");
    }
    void update(void const* data, size_t length) {
        // Empty pieces never reach OpenSSL, so data is not looked at when length is 0.
        if (length > 0 && EVP_DigestUpdate(ctx_.get(), data, length) != 1) QZ_FAIL("SHA-256: digest update failed");
    }
    void finish(unsigned char* out) {
        unsigned int n = 0;
        if (EVP_DigestFinal_ex(ctx_.get(), out, &n) != 1 || n != kDigestLength) QZ_FAIL("SHA-256: digest final failed");
    }

private:
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
};

// The HMAC algorithm is fetched once and shared; fetched algorithms may be
// used from any thread.
EVP_MAC* hmac_algorithm() {
    // Initialisation runs once even if threads race here. A failed fetch is kept as null too, and
    // sha256hmac checks for that.
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    return mac;
}

}  // namespace

void sha256(unsigned char const* data, unsigned long length, unsigned char* out) {
    Sha256Context ctx;
    ctx.update(data, length);
    ctx.finish(out);
}

void sha256digest(unsigned char const* data, unsigned long length, char* hex) {
    unsigned char digest[kDigestLength];
    sha256(data, length, digest);
    to_lower_hex(digest, hex);
}

int sha256digest_file(char const* path, char* hex) {
    // Emptied before anything can fail, so both early returns leave a terminated text.
    hex[0] = '\0';
    Sha256Context ctx;
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return 1;
    auto* buffer = static_cast<unsigned char*>(std::malloc(kFileBlock));
    if (buffer == nullptr) {
        std::fclose(file);
        return 1;
    }
    // A read error ends the input like the end of the file.
    size_t n;
    while ((n = std::fread(buffer, 1, kFileBlock, file)) > 0) ctx.update(buffer, n);
    std::free(buffer);
    std::fclose(file);
    unsigned char digest[kDigestLength];
    ctx.finish(digest);
    to_lower_hex(digest, hex);
    return 0;
}

void sha256hmac(char const* key, int key_length, char const* data, int data_length, unsigned char* out) {
    // EVP_MAC_init takes a null key to mean that no key is being supplied, so an empty key needs a
    // real address; with klen 0 this byte is not read.
    static unsigned char const empty = 0;
    EVP_MAC* mac = hmac_algorithm();
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(mac ? EVP_MAC_CTX_new(mac) : nullptr);
    if (!ctx) QZ_FAIL("HMAC-SHA256: cannot set up the MAC");
    char digest_name[] = "SHA256";
    // Length 0 makes OpenSSL measure the name itself. The name is a local array because the
    // parameter holds a non-const pointer to it, which must stay valid through EVP_MAC_init.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                           OSSL_PARAM_construct_end()};
    size_t const klen = checked_length(key_length);
    size_t const dlen = checked_length(data_length);
    unsigned char const* k = klen > 0 ? reinterpret_cast<unsigned char const*>(key) : &empty;
    size_t n = 0;
    // The || chain keeps the order init, update, final and stops at the first failure. An empty
    // message skips the update and still yields a full MAC.
    if (EVP_MAC_init(ctx.get(), k, klen, params) != 1 ||
        (dlen > 0 && EVP_MAC_update(ctx.get(), reinterpret_cast<unsigned char const*>(data), dlen) != 1) ||
        EVP_MAC_final(ctx.get(), out, &n, kDigestLength) != 1 || n != kDigestLength) {
        QZ_FAIL("HMAC-SHA256 failed");
    }
}

void sha256hmac(char const* key, char const* data, unsigned char* out) {
    // strlen ends at the first NUL, so keys or data with embedded zero bytes need the overload
    // with lengths.
    sha256hmac(key, static_cast<int>(std::strlen(key)), data, static_cast<int>(std::strlen(data)), out);
}

void sha256hmac_digest(char const* key, int key_length, char const* data, int data_length, char* hex) {
    unsigned char digest[kDigestLength];
    sha256hmac(key, key_length, data, data_length, digest);
    to_lower_hex(digest, hex);
}

void sha256hmac_digest(char const* key, char const* data, char* hex) {
    unsigned char digest[kDigestLength];
    sha256hmac(key, data, digest);
    to_lower_hex(digest, hex);
}
