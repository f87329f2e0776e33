/*
 * Produces a repeatable stream of 32-bit numbers from a seed. TwisterInit fills the state and
 * leaves the index at 624, so the first RandomInt runs GenerateNumbers before it reads a word;
 * each regeneration then serves 624 outputs. RandomBytes takes the same path on a state of its
 * own, so equal seeds and counts give equal bytes.
 */
#include "core/twister.h"

namespace {

constexpr int kN = 624;
constexpr int kM = 397;
constexpr uint32_t kMatrixA = 0x9908B0DFu;
constexpr uint32_t kUpperMask = 0x80000000u;
constexpr uint32_t kLowerMask = 0x7FFFFFFFu;

// unsigned long may be 64 bits wide, so words are cut to 32 bits before they are combined.
inline uint32_t twister_word(unsigned long v) { return static_cast<uint32_t>(v & 0xFFFFFFFFUL); }

}  // namespace

void TwisterInit(int32_t seed, TwisterState* state) {
    state->mt[0] = static_cast<uint32_t>(seed);
    for (int i = 1; i < kN; ++i) {
        uint32_t const prev = twister_word(state->mt[i - 1]);
        state->mt[i] = static_cast<uint32_t>(1812433253u * (prev ^ (prev >> 30)) + static_cast<uint32_t>(i));
    }
    state->index = kN;
}

void GenerateNumbers(TwisterState* state) {
    unsigned long* mt = state->mt;
    for (int k = 0; k < kN; ++k) {
        // The last step pairs word 623 with the already regenerated word 0.
        uint32_t const y = (twister_word(mt[k]) & kUpperMask) | (twister_word(mt[(k + 1) % kN]) & kLowerMask);
        mt[k] = twister_word(mt[(k + kM) % kN]) ^ (y >> 1) ^ ((y & 1u) ? kMatrixA : 0u);
    }
    state->index = 0;
}

uint32_t RandomInt(TwisterState* state) {
    // A negative index regenerates too, which keeps the read below inside the array.
    if (state->index >= kN || state->index < 0) GenerateNumbers(state);
    uint32_t y = twister_word(state->mt[state->index++]);
    y ^= y >> 11;
    y ^= (y << 7) & 0x9D2C5680u;
    y ^= (y << 15) & 0xEFC60000u;
    y ^= y >> 18;
    return y;
}

void RandomBytes(int32_t seed, int32_t count, unsigned char* out) {
    if (count <= 0) return;
    TwisterState state;
    TwisterInit(seed, &state);
    int32_t i = 0;
    while (i < count) {
        uint32_t const v = RandomInt(&state);
        for (int b = 0; b < 4 && i < count; ++b, ++i) out[i] = static_cast<unsigned char>(v >> (8 * b));
    }
}
