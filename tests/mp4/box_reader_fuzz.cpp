// libFuzzer entry for the ISO BMFF box reader.
#include "box_reader_fuzz.h"

#include "core/exception.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Refused inputs log failures with backtraces; keep the run quiet and fast.
    SetLogLevel(4);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) { return boxreaderfuzz::run_one(data, size); }
