// libFuzzer entry for the caption data parser (with the CEA-608 decoder,
// scrapers and cue outputs behind it) and the MPEG-2 caption scan. Its seed
// corpus is tests/data/captions/caption_parser_fuzz.
#include "caption_parser_fuzz.h"

#include "core/exception.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Decoding errors are logged per pair; keep the run quiet and fast.
    SetLogLevel(4);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    return caption_parser_fuzz::run_one(data, size);
}
