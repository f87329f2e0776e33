// libFuzzer target: arbitrary bytes through the ZEVI memory reader.
#include "aplofile_reader_fuzz.h"

#include <cstdio>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Refused input logs a failure with a backtrace each time: keep it quiet.
    SetLogFile(nullptr);
    SetLogLevel(4);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) { return vusk_fuzz::read_zevi(data, size); }
