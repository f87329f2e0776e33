// libFuzzer entry point for the control interface's body, query and signature decoding.
#include "web_request_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) { return web_request_fuzz::run_one(data, size); }
