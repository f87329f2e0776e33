// libFuzzer entry for the ADTS conversion of AAC frames. Its seed corpus is
// tests/data/codecs/adts_fuzz.
#include "adts_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetLogLevel(4);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) { return adts_fuzz::run_one(data, size); }
