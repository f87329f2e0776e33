#include "core/monoclock.h"

#include <ctime>

#include "core/exception.h"

int64_t MonotonicTime() {
    // A monotonic clock: every user takes differences or compares with a
    // deadline, and a step of the calendar clock must not stretch or cut a wait.
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) QZ_FAIL("Unable to get monotonic time");
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
