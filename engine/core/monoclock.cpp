#include "core/monoclock.h"

#include <sched.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "core/exception.h"

int64_t MonotonicTime() {
    // A monotonic clock: every user takes differences or compares with a
    // deadline, and a step of the calendar clock must not stretch or cut a wait.
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) QZ_FAIL("Unable to get monotonic time");
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t Now() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec + quarlo::logstate::clock_adjust();
}

void Sleep(int ms) {
    if (ms <= 0) return;
    // Whole seconds apart: microseconds of a long sleep do not fit in 32 bits.
    struct timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int CountCores() {
    // The processors this process may run on: a process pinned to two cores
    // (taskset, a container's cpuset) that sized its worker and encoder
    // threads for every core of the machine would only oversubscribe them.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int const n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : static_cast<int>(n);
}
