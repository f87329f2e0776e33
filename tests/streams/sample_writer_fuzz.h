// One fuzz input for the writers and ciphers of outside samples: the TS
// segment writer's video and audio entry points, the ADTS header reader, and
// the SAMPLE-AES encryptors and E-AC-3 decryptor. Shared by the libFuzzer
// target and the corpus regression test. The first byte picks the framing
// the video description names and whether caption data come along.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/buffer.h"
#include "core/exception.h"
#include "streams/adtsout.h"
#include "streams/fpencryptor.h"
#include "streams/tswriter.h"

namespace samplefuzz {

// A failed property is a finding: stop so that the fuzzer keeps the input.
inline void require(bool property) {
    if (!property) std::abort();
}

unsigned char const kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
unsigned char const kIv[16] = {9, 9, 9, 9, 8, 8, 8, 8, 7, 7, 7, 7, 6, 6, 6, 6};

inline void write_samples(uint8_t mode, uint8_t const* data, size_t size) {
    static unsigned char const sps[] = {0x67, 0x42, 0xC0, 0x1E};
    static unsigned char const pps[] = {0x68, 0xCE, 0x3C, 0x80};
    TSWriter w(mode & 15, mode & 16, 0);
    w.AddAudio(48000, 2, 2, false);
    w.AddVideo(std::make_shared<Buffer>(const_cast<unsigned char*>(sps), sizeof sps),
               std::make_shared<Buffer>(const_cast<unsigned char*>(pps), sizeof pps));
    w.AddMetadata();
    w.StartSegment();
    w.m_lengthPrefixed = (mode >> 5) % 3 - 1;
    std::shared_ptr<Buffer> captions;
    if (mode & 0x80) {
        static unsigned char const cdp[] = {0x96, 0x69, 0x0F, 0, 0, 0, 0, 0x72, 2, 0xFC, 0x94, 0x2C, 0xFC, 0xC1, 0x80};
        captions = std::make_shared<Buffer>(const_cast<unsigned char*>(cdp), sizeof cdp);
    }
    int n = static_cast<int>(size);
    for (long long t : {0LL, 3000LL}) {
        try {
            auto c = captions;
            w.WriteVideoFrame(data, n, t, t, c);
        } catch (Error* e) {
            delete e;
        }
        try {
            w.WriteAudioBlock(data, n, t);
        } catch (Error* e) {
            delete e;
        }
    }
    w.m_cc.clear();  // triplets that found no picture are expected here
    auto segment = w.FinishSegment(false);
    require(segment->size % 188 == 0 && segment->size >= 2 * 188);
}

// A refused audio walk leaves the bytes as they were; an E-AC-3 walk that
// succeeds is undone by the decryptor.
inline void cipher_samples(uint8_t const* data, size_t size) {
    std::vector<uint8_t> copy(data, data + size);
    auto n = static_cast<unsigned>(size);
    try {
        FPAACEncryptor(kKey, kIv).Encrypt(copy.data(), n);
        require(copy.size() == size);
    } catch (Error* e) {
        delete e;
        require(std::memcmp(copy.data(), data, size) == 0);
    }
    copy.assign(data, data + size);
    try {
        FPEC3Encryptor(kKey, kIv).Encrypt(copy.data(), n);
        FPEC3Decryptor(kKey, kIv).Decrypt(copy.data(), n);
    } catch (Error* e) {
        delete e;
    }
    require(std::memcmp(copy.data(), data, size) == 0);
    copy.assign(data, data + size);
    try {
        auto out = FPH264Encryptor(kKey, kIv).Encrypt(copy.data(), n);
        require(out->size >= 1 || size == 0);
    } catch (Error* e) {
        delete e;
    }
    ADTSInfo info;
    try {
        if (ParseADTS(data, size, &info)) require(info.samplingIndex < 16 && info.channelConfig < 8);
    } catch (Error* e) {
        delete e;
    }
}

inline int run_one(uint8_t const* input, size_t size) {
    if (size == 0) return 0;
    std::vector<uint8_t> copy(input + 1, input + size);
    uint8_t const* data = copy.empty() ? nullptr : copy.data();
    write_samples(input[0], data, copy.size());
    if (!copy.empty()) cipher_samples(data, copy.size());
    return 0;
}

}  // namespace samplefuzz
