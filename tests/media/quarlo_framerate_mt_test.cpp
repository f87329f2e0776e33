#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "media/quarlo_framerate_estimator.h"
#include "media/quarlo_framerate_history.h"

// The live graph pushes from the thread that hands frames to the engine
// while status and graph questions read the estimate elsewhere.
TEST(FramerateEstimatorHistory, ConcurrentPushesAndReads) {
    quarlo::FramerateEstimator estimator(60);
    quarlo::FramerateHistory history;
    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                double fps = estimator.estimate_fps();
                if (fps != 0.0 && (fps < 29.0 || fps > 31.0)) ++bad_reads;
                double common = history.most_frequent();
                if (common != 0.0 && common != 30030 / 1001.0 && common != 25025 / 1001.0) ++bad_reads;
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 2000; ++i) {
                if (w == 0) estimator.push(static_cast<long long>(i) * 1600);  // 30 fps
                history.push(w == 0 ? 30.0 : 25.0);
            }
        });
    }
    for (auto& t : writers) t.join();
    done = true;
    for (auto& t : readers) t.join();

    EXPECT_EQ(0, bad_reads.load());
    EXPECT_DOUBLE_EQ(30.0, estimator.estimate_fps());
    // 2000 pushes each: the tie goes to the smaller key, 25.
    EXPECT_DOUBLE_EQ(25.0, history.most_frequent());
}
