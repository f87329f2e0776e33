// libFuzzer entry for the routing texts (grammar and mix matrices). Its seed
// corpus is tests/data/codecs/audio_routing_fuzz.
#include "audio_routing_fuzz.h"

#include "core/exception.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetLogLevel(4);  // the matrix builder's refusals log at error level
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    return audio_routing_fuzz::run_one(data, size);
}
