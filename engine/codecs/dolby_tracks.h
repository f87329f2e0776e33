// The "enableDolby" setting shared by the components that make Dolby copies:
// output track numbers collected in a mask, turned into media indexes once
// the graph's tracks are known.
#pragma once

#include <cstdint>

class Graph;

namespace quarlo {

// Bit n (taken modulo 64) of an output-track mask.
inline uint64_t dolby_track_bit(long long n) { return 1ULL << (static_cast<unsigned long long>(n) % 64); }
// The media indexes of the graph's output audio tracks named in the mask (0
// without a graph).
uint64_t dolby_media_index_mask(Graph const* graph, uint64_t trackMask);
// Whether a frame's media index is in such a mask: media indices run to 255,
// and those of 64 and above never are.
inline bool dolby_mask_has(uint64_t mask, int mediaIndex) {
    return mediaIndex >= 0 && mediaIndex < 64 && (mask >> mediaIndex & 1) != 0;
}

}  // namespace quarlo
