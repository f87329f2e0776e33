// The settings store's one answer buffer, replaced by text reads on several
// threads at once: never freed or filled twice.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "vusk-dralox.h"

namespace {

TEST(DraloxSettingsThreadsTest, TextReadsOnManyThreadsReplaceTheAnswerInTurn) {
    std::atomic<int> nulls{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([t, &nulls] {
            DraloxSettings own;  // one store per thread: only the answer is shared
            own.setCStrForKey(std::string(40, static_cast<char>('a' + t)).c_str(), "k", 100);
            for (int n = 0; n < 500; ++n) {
                if (own.cStrForKey("k", "") == nullptr) ++nulls;
            }
        });
    }
    for (auto& r : readers) r.join();
    EXPECT_EQ(nulls.load(), 0);
}

}  // namespace
