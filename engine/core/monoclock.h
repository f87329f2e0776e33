// Clocks: a monotonic microsecond clock for differences and deadlines, and
// the engine's corrected wall clock.
#pragma once
#include <cstdint>

extern "C" {
// Microseconds of a monotonic clock; only differences are meaningful.
int64_t MonotonicTime();
// Number of processors this process may run on (its CPU affinity), at least 1.
int CountCores();
}

// Microseconds since the epoch on the wall clock, plus the correction that
// CheckClockAccuracy keeps in step with the service's clock.
int64_t Now();
// Sleeps ms milliseconds.
void Sleep(int ms);
