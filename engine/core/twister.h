// MT19937 Mersenne Twister (Matsumoto and Nishimura) on 32-bit words, as
// plain C functions over caller-owned state.
#pragma once

#include <cstdint>

extern "C" {

struct TwisterState {
    unsigned long mt[624];  // each holds a 32-bit word
    int32_t index;          // next word to temper; 624 or more: regenerate first
};

// Seeds the state as the reference implementation does (a negative seed acts
// as its 32-bit pattern); the index becomes 624.
void TwisterInit(int32_t seed, TwisterState* state);

// Regenerates all 624 words; the index becomes 0.
void GenerateNumbers(TwisterState* state);

// The next tempered output.
uint32_t RandomInt(TwisterState* state);

// Fills count bytes from a fresh state seeded with seed: each output number
// gives four bytes, least significant first; a final shorter group takes the
// low bytes of one more number. Nothing is written for a count of 0 or less.
void RandomBytes(int32_t seed, int32_t count, unsigned char* out);
}
