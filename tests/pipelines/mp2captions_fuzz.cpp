// libFuzzer entry for the MPEG-2 caption extraction of the media-file
// demuxer: any bytes as the payload of video pictures. Its seed corpus is
// tests/data/pipelines/mp2captions_fuzz.
#include "core/exception.h"
#include "mp2captions_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetLogLevel(4);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) { return mp2_captions_fuzz::run_one(data, size); }
