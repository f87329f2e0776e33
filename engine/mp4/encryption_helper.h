// Common encryption for the fragmented-MP4 writers: the scheme's cipher, the
// choice of a ray's key, the IVs of a slice, in-place encryption of one
// protected range and the protected sample entry ('encv' with 'sinf').
#pragma once

#include <cstdint>

#include "core/aesctr.h"
#include "mp4/atom.h"

class ENCVAtom;
class Profile;
struct TranscodeCommand;

class EncryptionHelper {
public:
    // 'cbcs' selects AES-CBC with the 1:9 pattern; any other scheme counter mode.
    explicit EncryptionHelper(uint32_t scheme);
    virtual ~EncryptionHelper();
    EncryptionHelper(EncryptionHelper const&) = delete;
    EncryptionHelper& operator=(EncryptionHelper const&) = delete;

    // The 16 bytes of the ray's key from hex (32 digits per key), at the
    // position the profile's key map gives the ray: the FairPlay map for
    // 'cbcs', the DASH map otherwise. Raises Error for a ray outside the map
    // or a text that does not hold that key.
    void GetEncryptionKey(unsigned char* out, Profile const& profile, int ray, char const* hex) const;
    // The 16 bytes at key position index of hex; Error when the text is too short.
    static void LoadKeyAt(unsigned char* out, int index, char const* hex);

    // The first IV of a slice. 'cbcs': the request's constant IV. Otherwise
    // the 8-byte IV of sample 0 of the stream (see SetSampleIV), then 8 zero
    // bytes.
    void GetFirstIV(unsigned char* out, TranscodeCommand const* command, uint8_t stream) const;
    // 'cenc' IVs are unique under one key: slice number (32 bits), the stream
    // byte (the ray for video, 0x80 + slot for audio), the sample's index in
    // the slice (24 bits). Raises Error past 2^24 samples.
    static void SetSampleIV(unsigned char* iv, uint32_t slice, uint8_t stream, uint64_t sample);

    // Starts a sample: the cipher takes key and iv; counter mode starts at block 0.
    void Initialize(unsigned char const* key, unsigned char const* iv);
    // Encrypts in place the crypt bytes that start at offset clear - 4 of
    // nal (clear counts the 4-byte length prefix). Raises Error when the
    // cipher processes another count. Returns the count.
    int Encrypt(unsigned char* nal, int clear, int crypt);
    // The cipher's IV or counter block.
    unsigned char const* GetIV() const { return cipher->GetIV(); }

    // The protected visual entry: format "avc1" or "hvc1", the decoder
    // configuration box (owned by the result) and 'sinf' with 'frma',
    // 'schm' and 'tenc' for the scheme.
    ENCVAtom* GenerateSampleDescription(char const* format, unsigned char const* kid, unsigned char const* iv,
                                        unsigned short width, unsigned short height, Atom* config) const;

    uint32_t scheme;
    AesEncryptorIF* cipher;
};
