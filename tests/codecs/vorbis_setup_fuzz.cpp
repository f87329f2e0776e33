// libFuzzer entry for reading a Vorbis setup and making its silent packets.
// Its seed corpus is tests/data/codecs/vorbis_setup_fuzz.
#include "core/exception.h"
#include "vorbis_setup_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetLogLevel(4);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    return vorbis_setup_fuzz::run_one(data, size);
}
