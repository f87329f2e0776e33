// libFuzzer entry point for the WebSocket frame parsers of both ends.
#include "websocket_frame_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    return websocket_frame_fuzz::run_one(data, size);
}
