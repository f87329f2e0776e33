/*
 * Picks keys out of hex text, builds IVs, encrypts protected ranges in place and builds the
 * protected sample entry. The scheme given at construction decides the cipher, the key map, the
 * kind of IV and the protection boxes, so that these four agree with one another. For each sample
 * a caller runs Initialize and then Encrypt on its protected ranges.
 */
#include "mp4/encryption_helper.h"

#include <cstring>

#include "captions/transcode_command.h"
#include "core/exception.h"
#include "core/utils.h"
#include "mp4/sample_atoms.h"
#include "net/profile.h"

EncryptionHelper::EncryptionHelper(uint32_t scheme) : scheme(scheme) {
    if (scheme == FourCC("cbcs"))
        cipher = new AesCBCS(1, 9);
    else
        cipher = new AesCTR();
}

EncryptionHelper::~EncryptionHelper() { delete cipher; }

void EncryptionHelper::LoadKeyAt(unsigned char* out, int index, char const* hex) {
    // A key takes 32 hex digits, so index 2 starts at digit 64 and needs 96 digits of text. For a
    // negative index this value is meaningless, but the test below rejects the index first.
    size_t need = 32 * static_cast<size_t>(index) + 32;
    if (index < 0 || hex == nullptr || strlen(hex) < need)
        throw new Error("Unable to load key %d: the key text holds %zu of the %zu hex digits needed", index,
                        hex ? strlen(hex) : size_t(0), need);
    quarlo::load_from_hex(out, 16, hex + 32 * static_cast<size_t>(index));
}

void EncryptionHelper::GetEncryptionKey(unsigned char* out, Profile const& profile, int ray, char const* hex) const {
    auto const& map = scheme == FourCC("cbcs") ? profile.keymap_for_fairplay : profile.keymap_for_dash;
    if (ray < 0 || static_cast<size_t>(ray) >= map.size())
        throw new Error("Unable to choose a key: ray %d is outside the profile's key map of %zu rays", ray, map.size());
    LoadKeyAt(out, map[ray], hex);
}

// Slice 0x0102, stream 0x80 and sample 3 give the bytes 00 00 01 02 80 00 00 03. Bytes 8 to 15 of
// a longer buffer are left alone; GetFirstIV has zeroed them.
void EncryptionHelper::SetSampleIV(unsigned char* iv, uint32_t slice, uint8_t stream, uint64_t sample) {
    if (sample >= (1u << 24)) throw new Error("Unable to make an IV: sample %llu of one slice", (unsigned long long)sample);
    iv[0] = uint8_t(slice >> 24);
    iv[1] = uint8_t(slice >> 16);
    iv[2] = uint8_t(slice >> 8);
    iv[3] = uint8_t(slice);
    iv[4] = stream;
    iv[5] = uint8_t(sample >> 16);
    iv[6] = uint8_t(sample >> 8);
    iv[7] = uint8_t(sample);
}

void EncryptionHelper::GetFirstIV(unsigned char* out, TranscodeCommand const* command, uint8_t stream) const {
    if (scheme == FourCC("cbcs")) {
        memcpy(out, command->FPiv, 16);
        return;
    }
    memset(out, 0, 16);
    SetSampleIV(out, command->sliceNumber, stream, 0);
}

void EncryptionHelper::Initialize(unsigned char const* key, unsigned char const* iv) { cipher->Initialize(key, iv); }

int EncryptionHelper::Encrypt(unsigned char* nal, int clear, int crypt) {
    // nal points past the length prefix that clear counts, hence the 4 taken off: with clear 11,
    // encryption starts at nal[7].
    int got = cipher->Encrypt(nal + clear - 4, crypt);
    if (got != crypt) throw new Error("Attempted %d Got %d", crypt, got);
    return got;
}

ENCVAtom* EncryptionHelper::GenerateSampleDescription(char const* format, unsigned char const* kid,
                                                      unsigned char const* iv, unsigned short width,
                                                      unsigned short height, Atom* config) const {
    bool cbcs = scheme == FourCC("cbcs");
    auto* sinf = new ContainerAtom(FourCC("sinf"));
    auto* entry = new ENCVAtom(width, height, config, sinf);
    sinf->children.push_back(new FRMAAtom(format));
    sinf->children.push_back(new SCHMAtom(cbcs ? "cbcs" : "cenc", 0x00010000, 0));
    auto* schi = new ContainerAtom(FourCC("schi"));
    sinf->children.push_back(schi);
    TENCAtom* tenc;
    // The 1:9 pattern must match the one the constructor gives AesCBCS. Here samples carry no IV,
    // so the constant one goes into 'tenc'; in the other branch each sample brings 8 bytes and iv
    // is unused.
    if (cbcs) {
        tenc = new TENCAtom(kid, 0, 1, 1, 9);
        tenc->SwitchToDefaultConstantIVMode(iv);
    } else {
        tenc = new TENCAtom(kid, 8, 1);
    }
    schi->children.push_back(tenc);
    return entry;
}
