// ATSC A/53 caption SEI units for H.264 and HEVC access units, and the step
// that turns one caption frame's bytes into cc_data triplets. Shared by the
// caption SEI inserter and the MPEG-TS writer.
#pragma once

#include <list>
#include <memory>

#include "captions/captionparser.h"
#include "core/buffer.h"

namespace quarlo {

using cc_data_list = std::list<cc_data_pkt_t>;

// Appends every cc_data triplet that a fresh CaptionParser finds in the
// buffer (parsed at time) to the end of out; returns the CEA-608 channels
// seen (bit 0 CC1 .. bit 3 CC4). Malformed triplets are logged and kept.
int parse_captions(cc_data_list& out, Buffer const& captions, long long time);

}  // namespace quarlo

// One complete caption SEI NAL unit with a four-byte start code carrying the
// first min(31, size) triplets, which are removed from cc; empty when cc is
// empty. H.264: 3n + 19 bytes; HEVC (prefix SEI): 3n + 20 bytes.
std::shared_ptr<Buffer> MakeCaptionSEI(quarlo::cc_data_list& cc);
std::shared_ptr<Buffer> MakeCaptionSEI_H265(quarlo::cc_data_list& cc);

// The access unit in au with an access unit delimiter in front (when it has
// none behind a three- or four-byte start code) and a caption SEI made from
// cc after its parameter sets and SEIs;
// an empty pointer when nothing is to change. A length-prefixed access unit
// is first rewritten to start codes in place. Consumes the triplets it
// writes. Throws Error when captions are due and the unit has no NAL unit to
// put them before. The new buffer takes au's pts and dts.
std::shared_ptr<Buffer> InsertSEI(std::shared_ptr<Buffer> const& au, quarlo::cc_data_list& cc);
std::shared_ptr<Buffer> InsertSEI_H265(std::shared_ptr<Buffer> const& au, quarlo::cc_data_list& cc);
