// libFuzzer entry for the job settings that take free text: the routing text
// and the checked or parsed values of the keyed setter. Its seed corpus is
// tests/data/api/job_settings_fuzz.
#include "job_settings_fuzz.h"

#include "core/exception.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Refused values are logged as failures; keep the run quiet and fast.
    SetLogLevel(4);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    return job_settings_fuzz::run_one(data, size);
}
