// libFuzzer entry for the fragmented-MP4 H.264 writer.
#include "fmp4_writer_fuzz.h"

#include "core/exception.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Rejected inputs log failures with backtraces; keep the run quiet and fast.
    SetLogLevel(4);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) { return fmp4fuzz::run_one(data, size); }
