// libFuzzer entry for the in-memory transcode: any bytes as the input slice
// of a one-ray request. Its seed corpus is
// tests/data/pipelines/transcode_memory_fuzz.
#include <cstdlib>

#include "core/exception.h"
#include "transcode_memory_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetLogLevel(4);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (transcode_memory_fuzz::run_one(data, size) < 0) abort();
    return 0;
}
