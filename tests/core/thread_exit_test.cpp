#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/exception.h"
#include "core/threadbase.h"

namespace {

void run_thread(void* (*fn)(void*)) {
    Thread t(fn, nullptr);
    t.Start();
    t.Join(0);
}

void* throw_std(void*) { throw std::runtime_error("x"); }
void* throw_error(void*) { throw new Error("y %d", 2); }
void* throw_int(void*) { throw 5; }

// Threads of the test process itself, counted by the kernel.
size_t thread_exit_task_count() {
    std::error_code ec;
    size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

}  // namespace

TEST(ThreadExitDeathTest, EscapingExceptionsEndTheProcessWithTheirCode) {
    // Death tests run before all others, while the process has one thread:
    // then a plain fork is safe and spares the child a fresh start of this
    // binary. Any other thread at this point (a filtered or repeated run)
    // may hold a lock across the fork, so the child re-executes instead.
    std::string const style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, thread_exit_task_count() == 1 ? "fast" : "threadsafe");
    EXPECT_EXIT(run_thread(&throw_std), ::testing::ExitedWithCode(111),
                "^Unhandled thread exception\nexception \\(std\\): x\n$");
    EXPECT_EXIT(run_thread(&throw_error), ::testing::ExitedWithCode(112),
                "^Unhandled thread exception\nexception \\(err\\): y 2\n$");
    EXPECT_EXIT(run_thread(&throw_int), ::testing::ExitedWithCode(113), "^Unhandled thread exception\n$");
    GTEST_FLAG_SET(death_test_style, style);
}
