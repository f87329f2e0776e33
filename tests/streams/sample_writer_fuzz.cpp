// libFuzzer entry for the TS writer's sample entry points, the ADTS header
// reader and the SAMPLE-AES ciphers.
#include "sample_writer_fuzz.h"

#include "core/exception.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Rejected inputs log failures with backtraces; keep the run quiet and fast.
    SetLogLevel(4);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) { return samplefuzz::run_one(data, size); }
