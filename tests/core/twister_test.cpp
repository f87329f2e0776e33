// The exported Mersenne Twister against the standard library's mt19937.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/twister.h"

TEST(TwisterTest, MatchesStdMt19937) {
    // Negative seeds are cast to uint32_t for the reference, so -1 must act as 4294967295: the
    // seed counts by its bits.
    for (int32_t seed : {5489, 0, 1, 123456789, INT32_MAX, -1, INT32_MIN}) {
        SCOPED_TRACE(seed);
        TwisterState state;
        TwisterInit(seed, &state);
        // A fresh state counts as used up, so the first RandomInt has to regenerate before it can
        // answer.
        EXPECT_EQ(state.index, 624);
        std::mt19937 reference(static_cast<uint32_t>(seed));
        // Past two regenerations.
        for (int i = 0; i < 1500; ++i) ASSERT_EQ(RandomInt(&state), reference()) << "output " << i;
    }
}

TEST(TwisterTest, ReferenceOutputsForTheDefaultSeed) {
    TwisterState state;
    TwisterInit(5489, &state);
    // Regenerating by hand moves the index back to 0. The draws below then read this first block,
    // not a second one.
    GenerateNumbers(&state);
    EXPECT_EQ(state.index, 0);
    EXPECT_EQ(RandomInt(&state), 3499211612u);
    EXPECT_EQ(RandomInt(&state), 581869302u);
    EXPECT_EQ(state.index, 2);
}

TEST(TwisterTest, RandomBytesTakesEachNumberLeastSignificantByteFirst) {
    std::mt19937 reference(42);
    uint32_t const first = reference();
    uint32_t const second = reference();

    std::vector<unsigned char> out(8, 0xEE);
    // Five bytes use up the first number and one byte of the second; the filler behind them must
    // survive.
    RandomBytes(42, 5, out.data());
    EXPECT_EQ(out[0], first & 0xFF);
    EXPECT_EQ(out[1], (first >> 8) & 0xFF);
    EXPECT_EQ(out[2], (first >> 16) & 0xFF);
    EXPECT_EQ(out[3], first >> 24);
    EXPECT_EQ(out[4], second & 0xFF);
    EXPECT_EQ(out[5], 0xEE);

    std::vector<unsigned char> untouched(4, 0xEE);
    RandomBytes(42, 0, untouched.data());
    RandomBytes(42, -3, untouched.data());
    EXPECT_EQ(untouched, std::vector<unsigned char>(4, 0xEE));
}
