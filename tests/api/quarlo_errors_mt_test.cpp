// The last-error text read on one thread while C calls replace it on another.
#include <atomic>
#include <cstring>
#include <thread>

#include "api/quarlo_handle.h"
#include "api/quarlo_job.h"

namespace {

TEST(QZErrorTextMtTest, ReadersNeverSeeAFreedText) {
    _QuarloHandle handle;
    _QuarloJob job(&handle);
    std::atomic<bool> done{false};
    std::atomic<size_t> reads{0};
    std::thread reader([&] {
        size_t n = 0;
        while (!done.load()) {
            // A host reads the text and keeps it a while.
            char const* text = QZGetErrorMessage(&job);
            // The login's texts are for no job in particular: the job,
            // which has not failed, shows one of them or nothing.
            EXPECT_TRUE(std::strncmp(text, "failure ", 8) == 0 || *text == '\0') << text;
            ++n;
        }
        reads = n;
    });
    for (int i = 0; i < 20000; ++i) {
        quarlo::capi::Rule const rule = i % 3 == 0 ? quarlo::capi::Rule::Graph : quarlo::capi::Rule::Check;
        quarlo::capi::guarded(&handle, rule, [i]() -> int {
            if (i % 7 == 6) throw std::runtime_error("not an engine error");
            throw new Error("failure %d", i % 50);
        });
    }
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0u);
}

}  // namespace
