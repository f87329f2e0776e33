// libFuzzer entry for the HLS source's playlist and key-line readers: any
// text. Its seed corpus is tests/data/fuzz/m3u8_playlist.
#include "core/exception.h"
#include "m3u8_playlist_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetLogLevel(4);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) { return m3u8_playlist_fuzz::run_one(data, size); }
