// SAMPLE-AES sample encryption as HLS players decrypt it: selected 16-byte
// blocks of H.264 slices, ADTS frames and E-AC-3 syncframes are encrypted
// with AES-128-CBC while headers and a clear leader stay readable. The key
// and IV are copied at construction and never logged.
#pragma once

#include <memory>

#include "core/buffer.h"
#include "media/h264.h"

class GraphMessage;

// One NAL unit with start code (first = start-code length) with emulation
// prevention bytes inserted after its header byte.
std::shared_ptr<Buffer> ApplyEmulationPrevention(unsigned char const* data, int len, int first);

// The AES-128 state every sample cipher keeps: key, IV, the running CBC
// block (restarted from the IV for every protected unit) and the schedule.
struct FPCipher {
    // decrypt: a decryption schedule instead of an encryption one.
    FPCipher(unsigned char const* key, unsigned char const* iv, bool decrypt);
    // One CBC step on a 16-byte block in place.
    void EncryptBlock(unsigned char* block);
    void DecryptBlock(unsigned char* block);

    unsigned char m_key[16];
    unsigned char m_iv[16];
    unsigned char m_chain[16];
    unsigned long m_rk[44];
    int m_nrounds;
};

class FPH264Encryptor : public FPCipher {
public:
    FPH264Encryptor(unsigned char const* key, unsigned char const* iv);
    // Replaces the frame's bytes by the protected access unit. Raises Error
    // for video that is not Annex B H.264; a frame without data is left alone.
    void EncryptMessage(GraphMessage* m);
    // The protected access unit; the encrypted blocks are also written into
    // data. Raises Error when data does not begin with a start code.
    std::shared_ptr<Buffer> Encrypt(unsigned char* data, unsigned int len);

    H264Parser m_parser;
};

class FPAACEncryptor : public FPCipher {
public:
    FPAACEncryptor(unsigned char const* key, unsigned char const* iv);
    void EncryptMessage(GraphMessage* m);
    // Whole ADTS frames, in place. Raises Error, leaving the bytes as they
    // were, unless every frame length is at least 7 and within the data.
    void Encrypt(unsigned char* data, unsigned int len);
};

class FPEC3Encryptor : public FPCipher {
public:
    FPEC3Encryptor(unsigned char const* key, unsigned char const* iv);
    void EncryptMessage(GraphMessage* m);
    // Whole E-AC-3 syncframes, in place. Raises Error, leaving the bytes as
    // they were, when a syncframe runs past the data.
    void Encrypt(unsigned char* data, unsigned int len);
};

class FPEC3Decryptor : public FPCipher {
public:
    FPEC3Decryptor(unsigned char const* key, unsigned char const* iv);
    void DecryptMessage(GraphMessage* m);
    // Undoes FPEC3Encryptor::Encrypt with the same key and IV, in place.
    void Decrypt(unsigned char* data, unsigned int len);
};

class FairPlayEncryptor {
public:
    FairPlayEncryptor(unsigned char const* key, unsigned char const* iv);
    // The frame of the message's video track as H.264, of its audio track as
    // E-AC-3 or ADTS AAC by codec; anything else is left alone.
    void Encrypt(GraphMessage* m);

    FPH264Encryptor m_h264;
    FPAACEncryptor m_aac;
    FPEC3Encryptor m_ec3;
};
