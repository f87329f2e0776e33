// One fuzz input for the teletext decoder: the bytes as a PES payload, fed
// twice (so pages seen in the first pass are updated in the second), with
// every reported row checked. Shared by the libFuzzer target and the corpus
// regression test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "captions/teletext.h"

namespace teletext_fuzz {

inline int run_one(uint8_t const* data, size_t size) {
    Teletext::TeletextDecoder decoder([](Teletext::PageEvent const& e) {
        if (e.kind > 1 || e.row > 25) std::abort();
    });
    for (uint64_t pts : {0ULL, 3600ULL}) {
        if (decoder.ProcessInput(pts, data, size) != size) std::abort();
    }
    return 0;
}

}  // namespace teletext_fuzz
