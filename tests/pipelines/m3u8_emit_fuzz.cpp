// libFuzzer entry for the HLS source's FLV tag and AMF script readers and its
// emission pass: any bytes, cut into tags. Its seed corpus is
// tests/data/fuzz/m3u8_emit.
#include "core/exception.h"
#include "m3u8_emit_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetLogLevel(4);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) { return m3u8_emit_fuzz::run_one(data, size); }
