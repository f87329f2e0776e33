#include "core/mem.h"

#include <cstdint>

extern "C" {
#include <libavutil/mem.h>
}

#include "core/exception.h"

void* QuarloMalloc(size_t n) {
    // The slack lets callers write a terminator past the size they asked for;
    // a size so large that the slack would wrap cannot be had.
    constexpr size_t kSlack = 32;
    void* p = n <= SIZE_MAX - kSlack ? av_malloc(n + kSlack) : nullptr;
    if (p == nullptr) QZ_FAIL("Out of memory");
    return p;
}

void QuarloFree(void* p) { av_free(p); }
