// libFuzzer entry for the compressed live input: pushed FLV bytes through
// the push's demuxer, and packets through the job's decoders. Its seed
// corpus is tests/data/api/live_input_fuzz.
extern "C" {
#include <libavutil/log.h>
}

#include "core/exception.h"
#include "live_input_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Damaged input is logged by the engine and by FFmpeg; keep the run
    // quiet and fast.
    SetLogLevel(4);
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    return live_input_fuzz::run_one(data, size);
}
