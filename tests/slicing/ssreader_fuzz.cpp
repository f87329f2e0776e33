// libFuzzer target: arbitrary bytes through the slice reader's memory form.
#include <cstdio>

#include "ssreader_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Refused input logs a failure with a backtrace each time: keep it quiet.
    SetLogFile(nullptr);
    SetLogLevel(4);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    vusk_fuzz::read_slice(data, size);
    return 0;
}
