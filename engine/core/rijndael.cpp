#include "core/rijndael.h"

#include <array>
#include <cstdint>

namespace {

using Table = std::array<uint32_t, 256>;

constexpr uint8_t rotl8(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t product = 0;
    while (b != 0) {
        if (b & 1) product ^= a;
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
        b >>= 1;
    }
    return product;
}

// The S-box: multiplicative inverse followed by the affine transformation.
// p walks the multiplicative group by powers of 3 while q walks it by powers
// of 3's inverse, so q is always the inverse of p.
constexpr std::array<uint8_t, 256> make_sbox() {
    std::array<uint8_t, 256> sbox{};
    uint8_t p = 1;
    uint8_t q = 1;
    do {
        p = static_cast<uint8_t>(p ^ (p << 1) ^ ((p & 0x80) ? 0x1b : 0));
        q = static_cast<uint8_t>(q ^ (q << 1));
        q = static_cast<uint8_t>(q ^ (q << 2));
        q = static_cast<uint8_t>(q ^ (q << 4));
        if (q & 0x80) q ^= 0x09;
        sbox[p] = static_cast<uint8_t>(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4) ^ 0x63);
    } while (p != 1);
    sbox[0] = 0x63;
    return sbox;
}

constexpr std::array<uint8_t, 256> make_inverse(std::array<uint8_t, 256> const& sbox) {
    std::array<uint8_t, 256> inverse{};
    for (int i = 0; i < 256; ++i) inverse[sbox[i]] = static_cast<uint8_t>(i);
    return inverse;
}

constexpr auto kSbox = make_sbox();
constexpr auto kInvSbox = make_inverse(kSbox);

constexpr uint32_t pack(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    return (uint32_t{b0} << 24) | (uint32_t{b1} << 16) | (uint32_t{b2} << 8) | uint32_t{b3};
}

// Column tables: entry x is the MixColumns (or InvMixColumns) column of the
// substituted byte x; table n is table 0 rotated right by n bytes.
constexpr Table make_column_table(std::array<uint8_t, 256> const& box, std::array<uint8_t, 4> coef, int rotation) {
    Table table{};
    for (int x = 0; x < 256; ++x) {
        uint8_t s = box[x];
        uint8_t c[4];
        for (int k = 0; k < 4; ++k) c[(k + rotation) % 4] = gmul(s, coef[k]);
        table[x] = pack(c[0], c[1], c[2], c[3]);
    }
    return table;
}

constexpr Table make_replicated(std::array<uint8_t, 256> const& box) {
    Table table{};
    for (int x = 0; x < 256; ++x) table[x] = pack(box[x], box[x], box[x], box[x]);
    return table;
}

constexpr std::array<uint8_t, 4> kMix = {2, 1, 1, 3};
constexpr std::array<uint8_t, 4> kInvMix = {0x0e, 0x09, 0x0d, 0x0b};

constexpr Table Te0 = make_column_table(kSbox, kMix, 0);
constexpr Table Te1 = make_column_table(kSbox, kMix, 1);
constexpr Table Te2 = make_column_table(kSbox, kMix, 2);
constexpr Table Te3 = make_column_table(kSbox, kMix, 3);
constexpr Table Te4 = make_replicated(kSbox);
constexpr Table Td0 = make_column_table(kInvSbox, kInvMix, 0);
constexpr Table Td1 = make_column_table(kInvSbox, kInvMix, 1);
constexpr Table Td2 = make_column_table(kInvSbox, kInvMix, 2);
constexpr Table Td3 = make_column_table(kInvSbox, kInvMix, 3);
constexpr Table Td4 = make_replicated(kInvSbox);

constexpr std::array<uint32_t, 10> rcon = {0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
                                           0x20000000, 0x40000000, 0x80000000, 0x1b000000, 0x36000000};

// Spot checks against FIPS-197 figure 7 and the first column-table entry.
static_assert(kSbox[0x00] == 0x63 && kSbox[0x53] == 0xed && kSbox[0xff] == 0x16);
static_assert(kInvSbox[0x63] == 0x00 && kInvSbox[0xed] == 0x53);
static_assert(Te0[0] == 0xc66363a5 && Te1[0] == 0xa5c66363 && Td0[0] == 0x51f4a750);

inline uint32_t load_be(unsigned char const* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void store_be(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

inline uint32_t word(unsigned long v) { return static_cast<uint32_t>(v & 0xffffffffUL); }

inline uint32_t sub_word(uint32_t w) {
    return (Te4[w >> 24] & 0xff000000) ^ (Te4[(w >> 16) & 0xff] & 0x00ff0000) ^ (Te4[(w >> 8) & 0xff] & 0x0000ff00) ^
           (Te4[w & 0xff] & 0x000000ff);
}

inline uint32_t rot_word(uint32_t w) { return (w << 8) | (w >> 24); }

int rounds_for(int keybits) {
    switch (keybits) {
        case 128: return 10;
        case 192: return 12;
        case 256: return 14;
        default: return 0;
    }
}

}  // namespace

int rijndaelSetupEncrypt(unsigned long* rk, unsigned char const* key, int keybits) {
    int const nrounds = rounds_for(keybits);
    if (nrounds == 0) return 0;
    int const nk = keybits / 32;
    int const total = 4 * (nrounds + 1);
    for (int i = 0; i < nk; ++i) rk[i] = load_be(key + 4 * i);
    for (int i = nk; i < total; ++i) {
        uint32_t temp = word(rk[i - 1]);
        if (i % nk == 0) {
            temp = sub_word(rot_word(temp)) ^ rcon[i / nk - 1];
        } else if (nk > 6 && i % nk == 4) {
            temp = sub_word(temp);
        }
        rk[i] = word(rk[i - nk]) ^ temp;
    }
    return nrounds;
}

int rijndaelSetupDecrypt(unsigned long* rk, unsigned char const* key, int keybits) {
    int const nrounds = rijndaelSetupEncrypt(rk, key, keybits);
    if (nrounds == 0) return 0;
    // Reverse the order of the round keys.
    for (int i = 0, j = 4 * nrounds; i < j; i += 4, j -= 4) {
        for (int k = 0; k < 4; ++k) {
            unsigned long const t = rk[i + k];
            rk[i + k] = rk[j + k];
            rk[j + k] = t;
        }
    }
    // InvMixColumns on every round key but the first and the last; the Te4
    // look-up undoes the S-box that the Td tables fold in.
    for (int i = 4; i < 4 * nrounds; ++i) {
        uint32_t const w = word(rk[i]);
        rk[i] = Td0[Te4[w >> 24] & 0xff] ^ Td1[Te4[(w >> 16) & 0xff] & 0xff] ^ Td2[Te4[(w >> 8) & 0xff] & 0xff] ^
                Td3[Te4[w & 0xff] & 0xff];
    }
    return nrounds;
}

namespace {

// One block through the table form of the cipher (Inverse: the equivalent
// inverse cipher). Column i of a round takes byte 0 of state word i and
// bytes 1 to 3 of the words that ShiftRows (or InvShiftRows) brings there.
template <bool Inverse>
void cipher_block(unsigned long const* rk, int nrounds, unsigned char const* in, unsigned char* out) {
    constexpr int step = Inverse ? 3 : 1;
    Table const& T0 = Inverse ? Td0 : Te0;
    Table const& T1 = Inverse ? Td1 : Te1;
    Table const& T2 = Inverse ? Td2 : Te2;
    Table const& T3 = Inverse ? Td3 : Te3;
    Table const& T4 = Inverse ? Td4 : Te4;

    uint32_t s[4];
    for (int i = 0; i < 4; ++i) s[i] = load_be(in + 4 * i) ^ word(rk[i]);
    for (int r = 1; r < nrounds; ++r) {
        unsigned long const* k = rk + 4 * r;
        uint32_t t[4];
        for (int i = 0; i < 4; ++i) {
            t[i] = T0[s[i] >> 24] ^ T1[(s[(i + step) % 4] >> 16) & 0xff] ^ T2[(s[(i + 2 * step) % 4] >> 8) & 0xff] ^
                   T3[s[(i + 3 * step) % 4] & 0xff] ^ word(k[i]);
        }
        for (int i = 0; i < 4; ++i) s[i] = t[i];
    }
    // Read every state word before writing: in and out may be the same bytes.
    unsigned long const* k = rk + 4 * (nrounds > 0 ? nrounds : 0);
    uint32_t o[4];
    for (int i = 0; i < 4; ++i) {
        o[i] = (T4[s[i] >> 24] & 0xff000000) ^ (T4[(s[(i + step) % 4] >> 16) & 0xff] & 0x00ff0000) ^
               (T4[(s[(i + 2 * step) % 4] >> 8) & 0xff] & 0x0000ff00) ^ (T4[s[(i + 3 * step) % 4] & 0xff] & 0x000000ff) ^
               word(k[i]);
    }
    for (int i = 0; i < 4; ++i) store_be(out + 4 * i, o[i]);
}

}  // namespace

void rijndaelEncrypt(unsigned long const* rk, int nrounds, unsigned char const* in, unsigned char* out) {
    cipher_block<false>(rk, nrounds, in, out);
}

void rijndaelDecrypt(unsigned long const* rk, int nrounds, unsigned char const* in, unsigned char* out) {
    cipher_block<true>(rk, nrounds, in, out);
}
