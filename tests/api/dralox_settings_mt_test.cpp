// The settings store's text reads on several threads at once: each thread
// has its own answer buffer, never freed or filled by another.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/join_at_end.h"
#include "vusk-dralox.h"

namespace {

TEST(DraloxSettingsThreadsTest, TextReadsOnManyThreadsReplaceTheAnswerInTurn) {
    std::atomic<int> nulls{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([t, &nulls] {
            DraloxSettings own;  // one store per thread
            own.setCStrForKey(std::string(40, static_cast<char>('a' + t)).c_str(), "k", 100);
            for (int n = 0; n < 500; ++n) {
                if (own.cStrForKey("k", "") == nullptr) ++nulls;
            }
        });
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(nulls.load(), 0);
}

// An answer stays valid, and unchanged, until its own thread reads again,
// however often other threads read meanwhile (AddressSanitizer reports a
// use after free otherwise).
TEST(DraloxSettingsThreadsTest, AnAnswerLivesUntilItsOwnThreadReadsAgain) {
    DraloxSettings shared;
    shared.setCStrForKey("first thread's answer", "mine", 100);
    shared.setCStrForKey("the other thread's answer, longer than the first", "theirs", 100);
    std::mutex m;
    std::condition_variable turn;
    int step = 0;  // 1: the first thread holds its answer; 2: the other has read
    std::thread other([&] {
        std::unique_lock<std::mutex> g(m);
        turn.wait(g, [&] { return step == 1; });
        for (int n = 0; n < 100; ++n) EXPECT_STREQ(shared.cStrForKey("theirs", ""), "the other thread's answer, longer than the first");
        step = 2;
        turn.notify_all();
    });
    quarlo_test::JoinAtEnd joined(other, [&] {
        std::lock_guard<std::mutex> g(m);
        step = 1;
        turn.notify_all();
    });
    char const* const answer = shared.cStrForKey("mine", "");
    {
        std::unique_lock<std::mutex> g(m);
        step = 1;
        turn.notify_all();
        turn.wait(g, [&] { return step == 2; });
    }
    EXPECT_STREQ(answer, "first thread's answer");
    other.join();
}

}  // namespace
