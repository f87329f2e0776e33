/*
 * Four threads run the audio-gain validator over the same six texts at staggered positions, count
 * verdicts that differ from the expected one in a shared atomic, and check after joining that the
 * count is zero.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "media/slicehelper.h"

// The local control interface validates audio-gain arguments on several
// threads at once; one validation must not disturb another.
TEST(AudioGainValidatorThreadsTest, ConcurrentValidationsKeepTheirOwnState) {
    std::string many = "[";
    for (int i = 0; i < 31; ++i) many += (i ? ",[1,2]" : "[1,2]");
    many += "]";
    // Swapping the closing bracket for one more number makes 32 elements, one past the 31 that are
    // accepted.
    std::string too_many = many.substr(0, many.size() - 1) + ",1]";
    struct {
        std::string text;
        bool valid;
    } const cases[] = {
        {"[1,[2,3],4]", true}, {many, true}, {too_many, false}, {"[[1,2,3]]", false}, {"[]", false}, {"0", true},
    };
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                auto const& c = cases[(i + t) % std::size(cases)];
                if (quarlo::AudioGainValidator::validate(c.text.c_str()) != c.valid) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}
