// Memory that crosses the engine's C boundary.
#pragma once
#include <cstddef>

extern "C" {
// Returns n + 32 bytes from FFmpeg's allocator; never returns null.
void* QuarloMalloc(size_t n);
// Releases a block from QuarloMalloc, or from the C heap.
void QuarloFree(void* p);
}
