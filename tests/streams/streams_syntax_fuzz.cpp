// libFuzzer entry for the HEVC and AC-3/E-AC-3 readers.
#include "streams_syntax_fuzz.h"

#include "core/exception.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Rejected inputs log failures with backtraces; keep the run quiet and fast.
    SetLogLevel(4);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) { return streamsfuzz::run_one(data, size); }
