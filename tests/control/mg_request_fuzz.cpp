// libFuzzer entry point for the embedded HTTP server's request parser.
#include "mg_request_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) { return mg_request_fuzz::run_one(data, size); }
