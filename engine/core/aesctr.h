// Sample encryptors for Common Encryption: 'cenc' (AES-128 counter mode) and
// 'cbcs' (AES-128 CBC with a 1:9 block pattern and a constant IV).
#pragma once

#include <cstdint>

class AesEncryptorIF {
public:
    virtual ~AesEncryptorIF() = default;
    // The encryptor's 16-byte IV or counter block.
    virtual unsigned char* GetIV() = 0;
    // key: 16 bytes; iv: see the implementation.
    virtual void Initialize(unsigned char const* key, unsigned char const* iv) = 0;
    // Encrypts length bytes of buffer in place and returns the length.
    virtual int Encrypt(unsigned char* buffer, int length) = 0;
};

// 'cenc': the counter block is the 8-byte IV followed by a 64-bit big-endian
// block number. The key stream runs on across Encrypt calls, so a range gives
// the same result whether it is encrypted at once or in pieces.
class AesCTR : public AesEncryptorIF {
public:
    AesCTR();
    ~AesCTR() override;

    unsigned char* GetIV() override;
    // Uses the first 8 bytes of iv; the block number starts at 0.
    void Initialize(unsigned char const* key, unsigned char const* iv) override;
    int Encrypt(unsigned char* buffer, int length) override;

    // Moves on to the next block, dropping the rest of the current one.
    void ResetCipher();

private:
    void next_block();

    unsigned char ecount_[16];  // current key-stream block
    uint32_t num_;              // bytes of ecount_ used; 0: not generated for the current block number
    unsigned char counter_[16];
    unsigned long rk_[44];
    int nrounds_;
};

// 'cbcs': every Encrypt call starts the chain from the IV; of each group of
// crypt + skip whole 16-byte blocks the first crypt are encrypted, the rest and
// any final partial block stay clear.
class AesCBCS : public AesEncryptorIF {
public:
    explicit AesCBCS(uint32_t crypt_byte_block = 1, uint32_t skip_byte_block = 9);
    ~AesCBCS() override;

    unsigned char* GetIV() override;
    // key and iv: 16 bytes each.
    void Initialize(unsigned char const* key, unsigned char const* iv) override;
    int Encrypt(unsigned char* buffer, int length) override;

    // Clears the chaining block.
    void ResetCipher();

private:
    unsigned char chain_[16];
    unsigned char iv_[16];
    unsigned long rk_[44];
    int nrounds_;
    uint32_t skip_byte_block_;
    uint32_t crypt_byte_block_;
};
