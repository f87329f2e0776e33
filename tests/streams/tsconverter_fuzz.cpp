// libFuzzer entry for the TS-to-FLV converter and the AMF0 block writer.
#include "tsconverter_fuzz.h"

#include "core/exception.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Bad input is logged line by line; keep the run quiet and fast.
    SetLogLevel(4);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) { return tsconvfuzz::run_one(data, size); }
