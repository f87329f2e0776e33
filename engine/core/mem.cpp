#include "core/mem.h"

#include <cstdio>

extern "C" {
#include <libavutil/mem.h>
}

#include "core/exception.h"

void* QuarloMalloc(size_t n) {
    // The slack lets callers write a terminator past the size they asked for.
    void* p = av_malloc(n + 32);
    if (p == nullptr) {
        std::printf("out of memory\n");
        QZ_FAIL("Out of memory");
    }
    return p;
}

void QuarloFree(void* p) { av_free(p); }
