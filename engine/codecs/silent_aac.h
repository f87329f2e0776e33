// Silent AAC-LC frames, for filling a gap in compressed sound that passes on
// as the source holds it: the gap keeps its length and the slices their
// continuous sound.
#pragma once

#include <cstdint>
#include <vector>

namespace quarlo {

// One raw AAC-LC frame (1024 samples, no ADTS header) that decodes to
// silence at rate with channels (1 to 8); empty when FFmpeg's encoder cannot
// make it. Made once per rate and channel count, then shared.
std::vector<uint8_t> silent_aac_frame(int rate, int channels);

// The audio object type an AAC stream's description or ADTS frame names
// (2 is AAC-LC); 0 when neither says.
int aac_object_type(uint8_t const* extradata, size_t extradataSize, uint8_t const* frame, size_t frameSize);

// The frame with an ADTS header copied from `model` (a frame of the same
// stream that has one, 7 or 9 bytes), its length set, without CRC.
std::vector<uint8_t> with_adts_header(std::vector<uint8_t> const& raw, uint8_t const* model, size_t modelSize);

}  // namespace quarlo
