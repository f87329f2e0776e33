// Drives the slice reader's memory form with arbitrary bytes. Shared by the
// libFuzzer target and by the unit test that replays its corpus.
//
// A slice the reader refuses raises Error; every message it emits is
// released; anything else that escapes, and any read past the input, is a
// finding.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/exception.h"
#include "graph/mediaindexprovider.h"
#include "slicing/ssreader.h"

namespace vusk_fuzz {

class DiscardingReader : public SSReader {
public:
    using SSReader::SSReader;
    void Put(GraphMessage* m) override {
        ++emitted;
        m->Decref();
    }
    int emitted = 0;
};

// The number of messages emitted, or -1 when the slice was refused.
inline int read_slice(uint8_t const* data, size_t size) {
    MediaIndexProvider provider(&log);
    try {
        DiscardingReader reader(provider, data, size, "SSReader");
        reader.Main();
        return reader.emitted;
    } catch (Error* e) {
        delete e;
        return -1;
    }
}

}  // namespace vusk_fuzz
