// Microsecond clock for differences and deadlines.
#pragma once
#include <cstdint>

extern "C" {
// Microseconds of a monotonic clock; only differences are meaningful.
int64_t MonotonicTime();
}
