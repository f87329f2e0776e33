// One fuzz input for the box reader: any bytes read box by box with ReadBox
// and shown with quarlo::inspect, until the data ends or a box is refused.
// The first byte picks the senc IV size the read starts with (none, 0, 8 or
// 16). Shared by the libFuzzer target and the corpus regression test.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/buffer.h"
#include "core/exception.h"
#include "mp4/box_json.h"
#include "mp4/box_reader.h"

namespace boxreaderfuzz {

inline int run_one(uint8_t const* input, size_t size) {
    if (size < 1) return 0;
    static int const ivSizes[4] = {-1, 0, 8, 16};
    quarlo::boxread::set_iv_size(ivSizes[input[0] & 3]);
    Bits bits(const_cast<uint8_t*>(input + 1), size - 1);
    Json::Value out;
    while (bits.pos < bits.len()) {
        uint64_t before = bits.pos;
        try {
            std::unique_ptr<Box> box(ReadBox(0, &bits));
            quarlo::inspect(box.get(), out);
        } catch (Error* e) {
            delete e;
            break;
        }
        // Every box read moves on by at least its header.
        if (bits.pos < before + 64) std::abort();
    }
    quarlo::boxread::set_iv_size(-1);
    return 0;
}

}  // namespace boxreaderfuzz
