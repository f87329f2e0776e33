// The Dolby metadata record carried as an APFrame's ddmd: 45008 bytes whose
// first value says where the PCM came from. Only the fields the engine reads
// are named; the rest of the record is kept as it arrives.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarlo {

struct dolby_dec_mdat {
    // The system parameters at the head of the record.
    int32_t inputKind;  // 1 plain PCM, 0 decoded from Dolby Digital Plus
    int32_t evolution;  // the decoder's evolution setting
    int32_t sysValue3;
    int32_t sysValue4;
    int32_t sysValue5;
    unsigned char opaque[45008 - 5 * 4 - 8 - 8 - 4 - 4];
    // Filled per decoded block, near the end of the record.
    int64_t pts;
    uint64_t samples;
    int32_t status;
    int32_t reserved;
};

static_assert(sizeof(dolby_dec_mdat) == 45008, "the record keeps its stored size");

constexpr int32_t kDolbyInputPcm = 1;
constexpr int32_t kDolbyInputDecoded = 0;

}  // namespace quarlo
