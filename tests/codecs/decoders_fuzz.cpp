// libFuzzer entry for the FFmpeg decoders behind their C interface.
#include "decoders_fuzz.h"

#include "core/exception.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Rejected packets log failures with backtraces; keep the run quiet and fast.
    SetLogLevel(4);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) { return decoders_fuzz::run_one(data, size); }
