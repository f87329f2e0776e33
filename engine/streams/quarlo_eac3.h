// AC-3 (ATSC A/52) and E-AC-3 (ETSI TS 102 366 Annex E) syncframe headers:
// the values the MP4 'dac3'/'dec3' boxes and the HLS audio setup describe.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

class APData;

namespace quarlo::ac3 {

// Fields of the first syncframe's syncinfo and bsi, named as in A/52.
struct StreamDataEntry {
    uint8_t fscod = 0;
    uint8_t frmsizecod = 0;
    uint8_t bsid = 0;
    uint8_t bsmod = 0;
    uint8_t acmod = 0;
    uint8_t lfeon = 0;
};

// Fills entry from the first syncframe in data; leaves it untouched when data
// holds no sync word. A syncframe cut short raises the bit reader's Error.
void parse_bitstream(APData const& data, StreamDataEntry& entry);

}  // namespace quarlo::ac3

namespace quarlo::eac3 {

// One syncframe's bsi up to bsmod, named as in ETSI TS 102 366.
struct StreamDataEntry {
    uint8_t fscod = 0;
    uint8_t bsid = 0;
    uint8_t asvc = 0;   // always 0
    uint8_t bsmod = 0;  // 0 without informational metadata
    uint8_t acmod = 0;
    uint8_t lfeon = 0;
    uint8_t num_dep_sub = 0;  // 0: only the first syncframe is read
    uint16_t chan_loc = 0;    // 0: only the first syncframe is read
    uint8_t strmtyp = 0;      // 0 independent, 1 dependent, 2 converted from AC-3
    uint8_t substreamid = 0;
    uint8_t numblkscod = 0;
    uint16_t frmsiz = 0;  // frame size in 16-bit words minus 1
    uint16_t chanmap = 0;
};

// Empties the three results, then describes the first syncframe in data.
// independent_streams points into entries: keep entries unchanged while it is
// used. A syncframe cut short raises the bit reader's Error and leaves the
// half-filled entry in entries.
void parse_bitstream(APData const& data, unsigned char& max_ind_substream_id, std::vector<StreamDataEntry>& entries,
                     std::map<int, StreamDataEntry const*>& independent_streams);

}  // namespace quarlo::eac3
