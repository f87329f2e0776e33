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

// A frame of another codec that decodes to silence on its own at rate with
// channels, and the samples it lasts: MPEG audio layers 2 and 3 (made
// without a bit reservoir, so that no frame leans on the one before), AC-3,
// E-AC-3, Opus (mono or stereo), FLAC and PCM. Empty for any other codec,
// whose frames need the source's own setup (Vorbis) or that FFmpeg cannot
// encode here. Made once per codec, rate and channel count, then shared.
struct SilentFrame {
    std::vector<uint8_t> bytes;
    int64_t samples = 0;
};
SilentFrame silent_frame(int codecID, int rate, int channels);

// The audio object type an AAC stream's description or ADTS frame names
// (2 is AAC-LC); 0 when neither says.
int aac_object_type(uint8_t const* extradata, size_t extradataSize, uint8_t const* frame, size_t frameSize);

// The frame with an ADTS header copied from `model` (a frame of the same
// stream that has one, 7 or 9 bytes), its length set, without CRC.
std::vector<uint8_t> with_adts_header(std::vector<uint8_t> const& raw, uint8_t const* model, size_t modelSize);

}  // namespace quarlo
