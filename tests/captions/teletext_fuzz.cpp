// libFuzzer entry for the teletext decoder. Seed corpus: tests/data/captions/teletext_fuzz.
#include "teletext_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) { return teletext_fuzz::run_one(data, size); }
