// libFuzzer entry for image loading from memory. Its seed corpus is
// tests/data/video/image_fuzz.
#include "image_fuzz.h"

extern "C" {
#include <libavutil/log.h>
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetLogLevel(4);
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) { return image_fuzz::run_one(data, size); }
