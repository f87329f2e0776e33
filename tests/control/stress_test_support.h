// Helpers of the control interface's stress tests: several owners (more
// than there are cores) each starting and stopping their own servers,
// captures or connections at the same time, within a time budget.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/monoclock.h"

namespace stresstest {

// More owners than cores, few enough that each owner's threads (servers
// start several) stay affordable under ThreadSanitizer.
inline int owner_count() { return std::min(12, CountCores() + 2); }

// Runs body(owner, round) on owner_count() threads; each owner stops after
// `rounds` rounds or once `ms` milliseconds have passed since the start,
// whichever comes first (every owner does at least one round).
template <class Body>
void on_owners(int rounds, int64_t ms, Body body) {
    int64_t const end = MonotonicTime() + ms * 1000;
    std::vector<std::thread> owners;
    for (int i = 0; i < owner_count(); ++i) {
        owners.emplace_back([&body, i, rounds, end] {
            for (int k = 0; k < rounds && (k == 0 || MonotonicTime() < end); ++k) body(i, k);
        });
    }
    for (auto& t : owners) t.join();
}

// Milliseconds that f takes.
template <class F>
int64_t elapsed_ms(F&& f) {
    int64_t const start = MonotonicTime();
    f();
    return (MonotonicTime() - start) / 1000;
}

// The longest a stop may take while every owner stops at once on a loaded
// machine: far above the few receive or poll time-outs a stop waits for,
// far below a hang.
constexpr int64_t kStopBoundMs = 4000;

}  // namespace stresstest
