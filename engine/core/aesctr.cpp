/*
 * Encrypts media samples in place with AES-128, either as a key stream in counter mode or as a
 * patterned CBC chain. Both encryptors need Initialize before Encrypt, since the constructors
 * leave the key schedule zeroed. The counter encryptor carries its position from call to call,
 * while the pattern encryptor begins afresh each time.
 */
#include "core/aesctr.h"

#include <cstring>

#include "core/rijndael.h"

AesCTR::AesCTR() : ecount_{}, num_(0), counter_{}, rk_{}, nrounds_(0) {}

AesCTR::~AesCTR() = default;

unsigned char* AesCTR::GetIV() { return counter_; }

void AesCTR::Initialize(unsigned char const* key, unsigned char const* iv) {
    std::memcpy(counter_, iv, 8);
    std::memset(counter_ + 8, 0, 8);
    std::memset(ecount_, 0, sizeof(ecount_));
    num_ = 0;
    nrounds_ = rijndaelSetupEncrypt(rk_, key, 128);
}

// Increments the block number, bytes 8 to 15 big-endian; the carry stops
// short of the IV half.
void AesCTR::next_block() {
    for (int i = 15; i >= 8; --i) {
        if (++counter_[i] != 0) break;
    }
}

int AesCTR::Encrypt(unsigned char* buffer, int length) {
    if (length <= 0) return 0;
    for (int i = 0; i < length; ++i) {
        // A used-up block is replaced only when another byte is needed. After 20 bytes, block 0 is
        // spent and num_ is 4, so the next call goes on at byte 4 of block 1.
        if (num_ == 0 || num_ == 16) {
            if (num_ == 16) next_block();
            rijndaelEncrypt(rk_, nrounds_, counter_, ecount_);
            num_ = 0;
        }
        buffer[i] ^= ecount_[num_++];
    }
    return length;
}

void AesCTR::ResetCipher() {
    next_block();
    // Zero makes Encrypt generate key stream without advancing the counter a second time.
    num_ = 0;
}

AesCBCS::AesCBCS(uint32_t crypt_byte_block, uint32_t skip_byte_block)
    : chain_{}, iv_{}, rk_{}, nrounds_(0), skip_byte_block_(skip_byte_block), crypt_byte_block_(crypt_byte_block) {}

AesCBCS::~AesCBCS() = default;

unsigned char* AesCBCS::GetIV() { return iv_; }

void AesCBCS::Initialize(unsigned char const* key, unsigned char const* iv) {
    std::memcpy(iv_, iv, 16);
    std::memset(chain_, 0, sizeof(chain_));
    nrounds_ = rijndaelSetupEncrypt(rk_, key, 128);
}

int AesCBCS::Encrypt(unsigned char* buffer, int length) {
    std::memcpy(chain_, iv_, 16);
    uint32_t const period = crypt_byte_block_ + skip_byte_block_;
    uint32_t position = 0;
    for (int offset = 0; length - offset >= 16; offset += 16) {
        unsigned char* block = buffer + offset;
        if (position < crypt_byte_block_) {
            for (int k = 0; k < 16; ++k) block[k] ^= chain_[k];
            rijndaelEncrypt(rk_, nrounds_, block, block);
            // Skipped blocks leave the chain alone: with 1:9, block 10 is XORed with the
            // ciphertext of block 0.
            std::memcpy(chain_, block, 16);
        }
        if (++position >= period) position = 0;
    }
    return length;
}

void AesCBCS::ResetCipher() { std::memset(chain_, 0, sizeof(chain_)); }
