// libFuzzer entry for the TTML converter. Seed corpus: tests/data/captions/ttml_convert_fuzz.
#include "caption_files_fuzz.h"

#include "core/exception.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetLogLevel(4);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) { return caption_files_fuzz::run_ttml(data, size); }
