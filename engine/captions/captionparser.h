// Caption data of one video picture, in any of the layouts that reach the
// engine (QuickTime "cdat" atoms, SMPTE 334 CDPs, a CDP behind an 8-byte
// block header, bare cc_data triplets), reduced to CEA-608 triplets with the
// channels they use; plus MPEG-2 user-data scanning and the engine's own
// caption frame form. Reads outside bytes: malformed input yields fewer
// triplets, never a read outside the input.
#pragma once

#include <cstdint>
#include <vector>

#include "captions/captionsdoc.h"

class APFrame;

namespace quarlo {

// One cc_data triplet in stream order.
struct cc_data_pkt_t {
    unsigned char header = 0;
    unsigned char cc_data_1 = 0;  // with its parity bit
    unsigned char cc_data_2 = 0;

    // 0x1F for a well-formed header.
    unsigned marker_bits() const { return header >> 3; }
    unsigned valid() const { return (header >> 2) & 1; }
    // 0 CEA-608 field 1, 1 CEA-608 field 2, 2 and 3 DTVCC.
    unsigned type() const { return header & 3; }
};
static_assert(sizeof(cc_data_pkt_t) == 3, "a triplet is three bytes");

// A copy of model whose payload is the engine's CDP form (0x96 0x69, length,
// four zero bytes, 0x72, count, the triplets) for count triplets (at most 31,
// the most a count byte carries), with pts and dts set to pts. The caller
// owns the frame.
APFrame* make_cc_frame(APFrame const& model, long long pts, unsigned char const* triplets, int count);

}  // namespace quarlo

// Not copyable; one thread at a time.
class CaptionParser {
public:
    CaptionParser() = default;
    CaptionParser(CaptionParser const&) = delete;
    CaptionParser& operator=(CaptionParser const&) = delete;

    // Replaces the stored triplets with those of data (pts as given; the
    // document reads it as ticks of 1/48000 s).
    void ParseCaptions(unsigned char const* data, unsigned long size, long long pts);
    // Appends the stored triplets of that type (-1: all); returns how many.
    unsigned long get(std::vector<quarlo::cc_data_pkt_t>& out, int type) const;
    // get, then forgets the stored triplets.
    unsigned long pull(std::vector<quarlo::cc_data_pkt_t>& out, int type);

    bool FoundNewCaptionChannels() const { return newChannels_; }
    void ResetNewCaptionChannels() { newChannels_ = false; }
    // Channels seen so far: bit 0 CC1, bit 1 CC2, bit 2 CC3, bit 3 CC4.
    uint8_t GetCaptionChannels() const { return channelsSeen_; }
    // The last channel selected: 0 CC1, 1 CC2, 2 CC3, 3 CC4.
    int GetCurrentChannel() const { return currentChannel_; }
    unsigned long count() const { return count_; }

    // Channels (bit n for channel n, as GetCurrentChannel) whose CDP and bare
    // triplets are kept and decoded; all four at first.
    uint32_t dataChannelMask = 15;
    // Whether every CEA-608 pair also goes to doc.
    bool collect = false;
    CaptionsDoc doc;

private:
    void parse_cdat(unsigned char const* data, unsigned long size);
    // True when some block held a cc_data section.
    bool parse_cdp(unsigned char const* data, unsigned long size);
    void parse_triplets(unsigned char const* data, unsigned long size);
    void note_channel(unsigned field, unsigned char b1);
    void store(unsigned char header, unsigned char b1, unsigned char b2);
    void decode(unsigned field, unsigned char b1, unsigned char b2);

    int currentChannel_ = 0;
    uint8_t channelsSeen_ = 0;
    bool newChannels_ = false;
    long long pts_ = INT64_MIN;
    std::vector<unsigned char> triplets_;
    unsigned long count_ = 0;
};

extern "C" {
// Finds ATSC A/53 cc_data ("GA94", type 3) in MPEG-2 picture user data.
// Returns the number of triplet bytes and points *out at the first triplet,
// or returns 0 (and *out is null) when the data holds no complete block.
unsigned long ScanForMP2Captions(char const* buffer, unsigned long size, char** out);
}
