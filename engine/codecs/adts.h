// AAC travels through the engine as ADTS: each raw AAC frame gets the 7-byte
// ADTS header that players and the TS writer need, derived from the stream's
// AudioSpecificConfig. Also the MPEG-4 sampling-frequency index.
#pragma once

#include <memory>

#include "graph/graph.h"

class Buffer;

// The MPEG-4 sampling-frequency index of a rate (48000 -> 3, 44100 -> 4, ...);
// 0 for a rate that has none, 96000 included.
int SampleRateIndex(int rate);

namespace quarlo {

// The frame with an ADTS header in front: the same buffer when it already
// starts with the ADTS sync word, else a new buffer of its size + 7 bytes.
// Raises Error for a missing frame, an AudioSpecificConfig that is too short
// or names what ADTS cannot carry (an object type, channel configuration or
// rate without an ADTS code), and a frame too long for the header.
std::shared_ptr<Buffer> aac_to_adts(std::shared_ptr<Buffer> const& frame,
                                    std::shared_ptr<Buffer> const& audioSpecificConfig);

// Gives the AAC frames passing through it ADTS headers; every other message
// passes unchanged.
class AacToAdts : public QuarloComponent {
public:
    explicit AacToAdts(char const* name);
    // A failed conversion passes the message on unchanged and raises the
    // conversion's Error.
    void Consume(GraphMessage* m) override;
};

}  // namespace quarlo
