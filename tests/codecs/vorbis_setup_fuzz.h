// One fuzz input for reading a Vorbis stream's setup from its extradata and
// making its silent packets: the input is the extradata. Whatever it holds,
// the reading ends with no modes or with a setup every packet made from
// fits, and FFmpeg's parser takes each made packet for the mode it names.
// Shared by the libFuzzer target and the corpus regression test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "codecs/silent_aac.h"

namespace vorbis_setup_fuzz {

// A failed property is a finding: stop so that the fuzzer keeps the input.
inline void require(bool property) {
    if (!property) std::abort();
}

inline int run_one(uint8_t const* data, size_t size) {
    quarlo::VorbisSetup const setup = quarlo::vorbis_setup(data, size);
    if (setup.modeLong.empty()) return 0;
    require(setup.modeLong.size() <= 63 && setup.modeBits <= 6);
    require(setup.blocksize[0] >= 64 && setup.blocksize[0] <= setup.blocksize[1] && setup.blocksize[1] <= 8192);
    for (size_t m = 0; m < setup.modeLong.size(); ++m) {
        std::vector<uint8_t> const packet = quarlo::vorbis_silent_packet(setup, static_cast<int>(m));
        require(packet.size() == 1 && (packet[0] & 1) == 0);
        // As the source's first packet: silence made before it, or none.
        quarlo::SilentFrame const made =
            quarlo::silence_before(AV_CODEC_ID_VORBIS, 48000, 2, data, size, packet.data(), packet.size());
        require(made.bytes.empty() || (made.samples > 0 && made.firstGives > 0 && made.bytes.size() == 1));
    }
    require(quarlo::vorbis_silent_packet(setup, static_cast<int>(setup.modeLong.size())).empty());
    return 0;
}

}  // namespace vorbis_setup_fuzz
