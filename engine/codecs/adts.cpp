/*
 * Puts an ADTS header in front of raw AAC frames, so that each frame states its own profile, rate
 * and channels. aac_to_adts reads these from the AudioSpecificConfig, throws for values the header
 * has no room for, and builds a new buffer. A frame that already begins with the sync word comes
 * back as the same buffer, and Consume compares the pointers to see that nothing changed.
 * Otherwise Consume sends on a copy of the message holding the new buffer.
 */
#include "codecs/adts.h"

#include <cstring>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "core/buffer.h"
#include "core/exception.h"
#include "media/aplofile.h"

// The result 0 is ambiguous: it is the index of 96000 and also the answer for a rate without an
// index, so the caller must check for 96000 itself.
int SampleRateIndex(int rate) {
    switch (rate) {
        case 88200: return 1;
        case 64000: return 2;
        case 48000: return 3;
        case 44100: return 4;
        case 32000: return 5;
        case 24000: return 6;
        case 22050: return 7;
        case 16000: return 8;
        case 12000: return 9;
        case 11025: return 10;
        case 8000: return 11;
        case 7350: return 12;
        default: return 0;
    }
}

namespace quarlo {

namespace {

// The size of a header without CRC; the fields written in aac_to_adts add up to exactly these 56
// bits.
constexpr size_t kAdtsHeaderSize = 7;
// The length field has 13 bits, so 8191 is the limit, header included; the largest payload is 8184
// bytes.
constexpr uint64_t kMaxAdtsFrameLength = (1u << 13) - 1;

struct AudioSpecificConfig {
    int objectType = 0;
    int frequency = 0;
    int channelConfig = 0;
};

// Checks before reading, so a config cut off in the middle of a field raises an Error. size serves
// only the message.
uint64_t read_asc_bits(Bits& bits, int n, size_t size) {
    if (!bits.has_enough_bits(n)) throw new Error("AudioSpecificConfig is too short (%zu bytes)", size);
    return bits.read_bits(n);
}

// Reads the leading fields in bit order. The bytes 0x12 0x10 split into 00010, 0100 and 0010:
// object type 2, index 4 for 44100 Hz, channel configuration 2.
AudioSpecificConfig parse_asc(std::shared_ptr<Buffer> const& asc) {
    // Indices 13 and 14 give 0, which aac_to_adts later rejects as a frequency; 15 is not looked
    // up here.
    static int const frequencies[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                        16000, 12000, 11025, 8000,  7350,  0,     0,     0};
    size_t const size = asc ? asc->size : 0;
    if (size == 0 || asc->data == nullptr) throw new Error("AAC frame without AudioSpecificConfig");
    Bits bits(asc->data, size);
    AudioSpecificConfig c;
    c.objectType = static_cast<int>(read_asc_bits(bits, 5, size));
    // 31 is an escape to six more bits. The result is at least 32, so aac_to_adts refuses it, but
    // the bits must be read to find the fields behind them.
    if (c.objectType == 31) c.objectType = 32 + static_cast<int>(read_asc_bits(bits, 6, size));
    int const index = static_cast<int>(read_asc_bits(bits, 4, size));
    // Index 15 means the rate follows as a 24-bit number in Hz. A common rate spelled out this way
    // still gets its index later, because that lookup goes by value.
    c.frequency = index == 15 ? static_cast<int>(read_asc_bits(bits, 24, size)) : frequencies[index];
    c.channelConfig = static_cast<int>(read_asc_bits(bits, 4, size));
    return c;
}

}  // namespace

std::shared_ptr<Buffer> aac_to_adts(std::shared_ptr<Buffer> const& frame,
                                    std::shared_ptr<Buffer> const& audioSpecificConfig) {
    if (!frame || (frame->size > 0 && frame->data == nullptr)) throw new Error("No AAC frame to convert to ADTS");
    // The first 12 bits are the sync word: 0xFF 0xF1 gives 0xFF0 | 0xF = 0xFFF. This comes before
    // the config is parsed, so such a frame needs none.
    if (frame->size >= 2 && (frame->data[0] << 4 | frame->data[1] >> 4) == 0xFFF) return frame;

    AudioSpecificConfig const c = parse_asc(audioSpecificConfig);
    // ADTS has two bits for the profile (object types 1 to 4) and three for
    // the channel configuration; anything else would be written truncated.
    if (c.objectType < 1 || c.objectType > 4) {
        throw new Error("AAC object type %d cannot be carried in ADTS", c.objectType);
    }
    if (c.channelConfig > 7) throw new Error("AAC channel configuration %d cannot be carried in ADTS", c.channelConfig);
    // ADTS names the rate only by its index; index 0 is 96000, so a rate
    // without one would be written as 96000 and played at that rate.
    int const rateIndex = SampleRateIndex(c.frequency);
    if (rateIndex == 0 && c.frequency != 96000) {
        throw new Error("AAC sampling frequency %d Hz cannot be carried in ADTS", c.frequency);
    }
    uint64_t const length = frame->size + kAdtsHeaderSize;
    if (length > kMaxAdtsFrameLength) {
        throw new Error("AAC frame of %llu bytes is too long for ADTS", static_cast<unsigned long long>(frame->size));
    }

    auto out = std::make_shared<Buffer>(static_cast<size_t>(length));
    // The fields follow one another without gaps, so the order and widths of the writes below are
    // the header layout.
    Bits w(out->data, kAdtsHeaderSize);
    w.Write(0xFFF, 12);                      // sync word
    w.Write(0, 1);                           // MPEG-4
    w.Write(0, 2);                           // layer
    w.Write(1, 1);                           // no CRC
    // Stored one lower than the object type: type 2 is written as 1.
    w.Write(c.objectType - 1, 2);            // profile
    w.Write(rateIndex, 4);
    w.Write(0, 1);                           // private bit
    w.Write(c.channelConfig, 3);
    w.Write(0, 4);                           // original, home, copyright bits
    // Counts the header too: a 200-byte frame writes 207.
    w.Write(length, 13);
    w.Write(0x7FF, 11);                      // buffer fullness: variable rate
    w.Write(0, 2);                           // one raw data block
    // An empty frame may have null data, which memcpy must not be given even for zero bytes.
    if (frame->size > 0) std::memcpy(out->data + kAdtsHeaderSize, frame->data, frame->size);
    return out;
}

AacToAdts::AacToAdts(char const* name) : QuarloComponent(name) {}

void AacToAdts::Consume(GraphMessage* m) {
    if (!m->IsAudio() || m->ai->codecID != AV_CODEC_ID_AAC || !m->frame->data) {
        Put(m);
        return;
    }
    std::shared_ptr<Buffer> converted;
    try {
        converted = aac_to_adts(m->frame->data.data_, m->ai->extradata.data_);
    } catch (Error*) {
        // The unconverted message is passed on before the error continues, so its reference is not
        // lost.
        Put(m);
        throw;
    }
    if (converted == m->frame->data.data_) {
        Put(m);
        return;
    }
    int64_t const rate = m->ai->sampleRate;
    // The new buffer starts without the frame's times, so they are set here in ticks of the sample
    // rate.
    converted->pts = Time(m->frame->pts, rate);
    converted->dts = Time(m->frame->dts, rate);
    converted->dur = Time(static_cast<int64_t>(m->frame->dur), rate);
    GraphMessage* copy = m->Copy();
    copy->frame->data.data_ = converted;
    // The copy goes on in place of m, so the reference to m is given up here.
    m->Decref();
    Put(copy);
}

}  // namespace quarlo
