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
    // Where the last of a run of these frames put before `first` (see
    // silence_before) must end, in samples from first's own time.
    int64_t endShift = 0;
    // What `first` then gives, in samples from where they end; 0 where that
    // is its own length.
    int64_t firstGives = 0;
};
SilentFrame silent_frame(int codecID, int rate, int channels);

// Silence of a track's own kind to put before its first frame `first`
// (its bytes), for sound that begins after the pictures; the frames after
// it decode as they do when the decoder starts at `first`:
// - Opus: a frame of the other mode than first's (SILK-only before CELT or
//   hybrid, CELT-only before SILK-only), since a decoder resets the state
//   of a mode it switches to, as a fresh one has it; silence of first's own
//   mode would leave state that first's encoder never saw (the sound after
//   it fades in over about 100 ms);
// - Vorbis: a packet made for the stream's own setup headers (extradata,
//   Xiph-laced as FFmpeg's demuxers give them) whose every channel's floor
//   is unused, so it decodes to silence without codebooks; first, no longer
//   the first packet decoded, then gives the samples its block overlaps with
//   the made one's, and the made ones end endShift samples after first's
//   time (where its output then begins);
// - any other codec: silent_frame.
// Empty where none can be made (Opus beyond two channels, a setup that
// cannot be read, a codec FFmpeg cannot encode).
SilentFrame silence_before(int codecID, int rate, int channels, uint8_t const* extradata, size_t extradataSize,
                           uint8_t const* first, size_t firstSize);

// Silence of a track's own kind to put after its last frame `last` (its
// bytes), for sound that ends before the pictures do; each frame lasts
// `samples` as the stream times it:
// - Vorbis: a packet made for the stream's own setup headers in last's own
//   mode (its block's size), so that the last packet gives its overlap with
//   the first made one as it would with a packet of its own kind after it;
// - any other codec: silent_frame (AAC-LC is silent_aac_frame's).
// Empty where none can be made.
SilentFrame silence_after(int codecID, int rate, int channels, uint8_t const* extradata, size_t extradataSize,
                          uint8_t const* last, size_t lastSize);

// A Vorbis stream's setup as the start of each audio packet uses it: the
// block sizes (short, long), and per mode whether its blocks are long.
struct VorbisSetup {
    int blocksize[2] = {0, 0};
    std::vector<bool> modeLong;
    int modeBits = 0;  // bits that code a packet's mode
};
// Reads extradata's identification and setup headers (Xiph-laced or with
// 16-bit sizes); the modes are found from the setup header's end, as
// FFmpeg's own Vorbis parser finds them. Empty modeLong where the headers
// are not whole, not Vorbis or hold no modes.
VorbisSetup vorbis_setup(uint8_t const* extradata, size_t extradataSize);
// An audio packet in mode that decodes to silence: the packet type, the
// mode and, for a long block, both neighbours long; then nothing, so every
// channel's floor is unused. Empty for a mode the setup does not have.
std::vector<uint8_t> vorbis_silent_packet(VorbisSetup const& setup, int mode);

// The audio object type an AAC stream's description or ADTS frame names
// (2 is AAC-LC); 0 when neither says.
int aac_object_type(uint8_t const* extradata, size_t extradataSize, uint8_t const* frame, size_t frameSize);

// The frame with an ADTS header copied from `model` (a frame of the same
// stream that has one, 7 or 9 bytes), its length set, without CRC.
std::vector<uint8_t> with_adts_header(std::vector<uint8_t> const& raw, uint8_t const* model, size_t modelSize);

}  // namespace quarlo
