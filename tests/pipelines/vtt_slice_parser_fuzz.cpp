// libFuzzer entry for the WebVTT slice parser: any bytes as a document. Its
// seed corpus is tests/data/fuzz/parse_vtt.
#include "core/exception.h"
#include "vtt_slice_parser_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetLogLevel(4);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) { return vtt_slice_fuzz::run_one(data, size); }
