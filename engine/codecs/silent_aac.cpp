#include "codecs/silent_aac.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/vorbis_parser.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

namespace quarlo {

namespace {

// The codecs whose frames stand alone once made by another encoder at the
// same rate and channel count.
bool silence_encodable(AVCodecID id, int channels) {
    switch (id) {
        case AV_CODEC_ID_MP2:
        case AV_CODEC_ID_MP3:
        case AV_CODEC_ID_AC3:
        case AV_CODEC_ID_EAC3:
        case AV_CODEC_ID_FLAC:
        case AV_CODEC_ID_PCM_S16LE:
        case AV_CODEC_ID_PCM_S16BE:
        case AV_CODEC_ID_PCM_S24LE:
        case AV_CODEC_ID_PCM_S24BE:
        case AV_CODEC_ID_PCM_S32LE:
        case AV_CODEC_ID_PCM_S32BE:
        case AV_CODEC_ID_PCM_F32LE:
        case AV_CODEC_ID_PCM_F32BE:
        case AV_CODEC_ID_PCM_F64LE:
        case AV_CODEC_ID_PCM_U8:
        case AV_CODEC_ID_PCM_S8: return true;
        // Beyond two channels an Opus stream's packets follow its own
        // mapping of streams to channels.
        case AV_CODEC_ID_OPUS: return channels <= 2;
        default: return false;
    }
}

// Encodes silence until the encoder's start-up frames are past and returns
// a frame from its steady state: that one decodes to silence on its own.
// application: the Opus encoder's, or null.
SilentFrame silent_frame_make(AVCodecID id, int rate, int channels, int64_t bitRate, char const* application = nullptr) {
    AVCodec const* codec = avcodec_find_encoder(id);
    if (codec == nullptr || rate <= 0 || channels < 1 || channels > 8) return {};
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    SilentFrame out;
    if (ctx != nullptr && frame != nullptr && pkt != nullptr) {
        ctx->sample_rate = rate;
        av_channel_layout_default(&ctx->ch_layout, channels);
        ctx->sample_fmt = codec->sample_fmts != nullptr ? codec->sample_fmts[0] : AV_SAMPLE_FMT_S16;
        ctx->bit_rate = bitRate;
        ctx->time_base = AVRational{1, rate};
        // An MP3 frame may keep bits of its data in the frames before it;
        // a filler frame repeated, or followed by the source's, must not.
        av_opt_set_int(ctx, "reservoir", 0, AV_OPT_SEARCH_CHILDREN);
        if (application != nullptr) av_opt_set(ctx, "application", application, AV_OPT_SEARCH_CHILDREN);
        if (avcodec_open2(ctx, codec, nullptr) >= 0) {
            frame->nb_samples = ctx->frame_size > 0 ? ctx->frame_size : 1024;
            frame->format = ctx->sample_fmt;
            frame->sample_rate = rate;
            av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
            if (av_frame_get_buffer(frame, 0) >= 0) {
                int got = 0;
                for (int i = 0; i < 12 && out.bytes.empty(); ++i) {
                    if (av_frame_make_writable(frame) < 0) break;
                    av_samples_set_silence(frame->extended_data, 0, frame->nb_samples, channels, ctx->sample_fmt);
                    frame->pts = static_cast<int64_t>(i) * frame->nb_samples;
                    if (avcodec_send_frame(ctx, frame) < 0) break;
                    while (avcodec_receive_packet(ctx, pkt) >= 0) {
                        // A frame from the encoder's steady state, as long
                        // as the frames it was given.
                        if (++got >= 3 && out.bytes.empty() && pkt->size > 0 &&
                            (pkt->duration == 0 || pkt->duration == frame->nb_samples)) {
                            out.bytes.assign(pkt->data, pkt->data + pkt->size);
                            out.samples = frame->nb_samples;
                        }
                        av_packet_unref(pkt);
                    }
                }
            }
        }
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return out;
}

// An Opus frame's mode, from its table of contents byte: configurations 0
// to 11 are SILK-only, 12 to 15 hybrid, 16 to 31 CELT-only.
bool opus_silk_only(uint8_t toc) { return (toc >> 3) < 12; }

// A silent Opus frame of one mode: SILK-only from the encoder's speech
// setting at a low rate, CELT-only from its default one. Empty where the
// encoder gave the other mode.
SilentFrame silent_opus(int rate, int channels, bool silk) {
    static std::mutex lock;
    static std::map<std::tuple<int, int, bool>, SilentFrame> made;
    std::lock_guard<std::mutex> guard(lock);
    auto const key = std::make_tuple(rate, channels, silk);
    auto found = made.find(key);
    if (found == made.end()) {
        SilentFrame frame;
        if (silence_encodable(AV_CODEC_ID_OPUS, channels)) {
            frame = silk ? silent_frame_make(AV_CODEC_ID_OPUS, rate, channels, 12000, "voip")
                         : silent_frame_make(AV_CODEC_ID_OPUS, rate, channels, 64000LL * channels);
        }
        if (!frame.bytes.empty() && opus_silk_only(frame.bytes[0]) != silk) frame = {};
        found = made.emplace(key, frame).first;
    }
    return found->second;
}

// The three headers of a Vorbis stream's extradata: Xiph lacing (a count of
// 2, then the first two lengths in runs of 255) or three 16-bit lengths.
bool vorbis_headers(uint8_t const* p, size_t size, uint8_t const* (&start)[3], size_t (&length)[3]) {
    if (p == nullptr || size < 3) return false;
    if (size >= 6 && p[0] == 0 && p[1] == 30) {
        size_t at = 0;
        for (int i = 0; i < 3; ++i) {
            if (size - at < 2) return false;
            length[i] = static_cast<size_t>(p[at] << 8 | p[at + 1]);
            at += 2;
            if (size - at < length[i]) return false;
            start[i] = p + at;
            at += length[i];
        }
        return true;
    }
    if (p[0] != 2) return false;
    size_t at = 1;
    for (int i = 0; i < 2; ++i) {
        length[i] = 0;
        while (at < size && p[at] == 255) {
            length[i] += 255;
            ++at;
        }
        if (at >= size) return false;
        length[i] += p[at++];
    }
    if (size - at < length[0] || size - at - length[0] < length[1]) return false;
    start[0] = p + at;
    start[1] = start[0] + length[0];
    start[2] = start[1] + length[1];
    length[2] = size - at - length[0] - length[1];
    return true;
}

// Bits of a Vorbis packet (least significant first) read from its end
// towards its start; a field read so comes out whole, most significant bit
// first.
struct VorbisBitsBack {
    uint8_t const* bytes;
    size_t left;  // bits before the next one to read
    int bit() {
        --left;
        return (bytes[left >> 3] >> (left & 7)) & 1;
    }
    uint32_t read(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 1 | static_cast<uint32_t>(bit());
        return v;
    }
};

// Whether a Vorbis packet made here decodes to silence in FFmpeg's parser's
// view of the stream: it takes the mode and block size meant.
bool vorbis_parser_agrees(uint8_t const* extradata, size_t size, std::vector<uint8_t> const& packet, int expected) {
    AVVorbisParseContext* parser = av_vorbis_parse_init(extradata, static_cast<int>(size));
    if (parser == nullptr) return false;
    // Twice: the second one's length is its block's after one of its own.
    av_vorbis_parse_frame(parser, packet.data(), static_cast<int>(packet.size()));
    int const got = av_vorbis_parse_frame(parser, packet.data(), static_cast<int>(packet.size()));
    av_vorbis_parse_free(&parser);
    return got == expected;
}

// The samples Vorbis packet `packet` lasts in the stream's own timing: as
// the first one the parser sees, as muxers and demuxers time it.
int vorbis_first_duration(uint8_t const* extradata, size_t size, uint8_t const* packet, size_t packetSize) {
    AVVorbisParseContext* parser = av_vorbis_parse_init(extradata, static_cast<int>(size));
    if (parser == nullptr) return -1;
    int const got = av_vorbis_parse_frame(parser, packet, static_cast<int>(packetSize));
    av_vorbis_parse_free(&parser);
    return got;
}

// The mode of an audio packet of the stream setup describes; -1 where the
// packet is none or names a mode the setup does not have.
int vorbis_packet_mode(VorbisSetup const& setup, uint8_t const* packet, size_t size) {
    if (setup.modeLong.empty() || packet == nullptr || size == 0 || (packet[0] & 1) != 0 || setup.modeBits > 6) {
        return -1;
    }
    uint32_t mode = 0;
    for (int i = 0; i < setup.modeBits; ++i) mode |= static_cast<uint32_t>((packet[0] >> (1 + i)) & 1) << i;
    return mode < setup.modeLong.size() ? static_cast<int>(mode) : -1;
}

SilentFrame silent_vorbis(uint8_t const* extradata, size_t size, uint8_t const* first, size_t firstSize) {
    VorbisSetup const setup = vorbis_setup(extradata, size);
    // The first packet's block, and for a long one the block it expects
    // before it.
    int const firstMode = vorbis_packet_mode(setup, first, firstSize);
    if (firstMode < 0) return {};
    auto const mode = static_cast<size_t>(firstMode);
    bool const firstLong = setup.modeLong[mode];
    bool wantLong = true;
    if (firstLong) wantLong = ((first[0] >> (1 + setup.modeBits)) & 1) != 0;
    int made = -1;
    for (size_t m = 0; m < setup.modeLong.size() && made < 0; ++m) {
        if (setup.modeLong[m] == wantLong) made = static_cast<int>(m);
    }
    if (made < 0) made = 0;
    std::vector<uint8_t> const packet = vorbis_silent_packet(setup, made);
    int const madeSize = setup.blocksize[setup.modeLong[static_cast<size_t>(made)] ? 1 : 0];
    int const firstSizeBlock = setup.blocksize[firstLong ? 1 : 0];
    int const own = vorbis_first_duration(extradata, size, first, firstSize);
    if (packet.empty() || own < 0 || !vorbis_parser_agrees(extradata, size, packet, madeSize / 2)) return {};
    SilentFrame out;
    out.bytes = packet;
    out.samples = madeSize / 2;
    // Decoded after a made packet, the first one gives the samples from the
    // middle of the made block to the middle of its own: they end where its
    // own length, as the stream times it, ends.
    out.firstGives = (madeSize + firstSizeBlock) / 4;
    out.endShift = own - out.firstGives;
    return out;
}

// A made packet in the mode of Vorbis packet `last`: after it, each lasts
// half that mode's block.
SilentFrame silent_vorbis_after(uint8_t const* extradata, size_t size, uint8_t const* last, size_t lastSize) {
    VorbisSetup const setup = vorbis_setup(extradata, size);
    int const mode = vorbis_packet_mode(setup, last, lastSize);
    if (mode < 0) return {};
    std::vector<uint8_t> const packet = vorbis_silent_packet(setup, mode);
    int const half = setup.blocksize[setup.modeLong[static_cast<size_t>(mode)] ? 1 : 0] / 2;
    if (packet.empty() || !vorbis_parser_agrees(extradata, size, packet, half)) return {};
    SilentFrame out;
    out.bytes = packet;
    out.samples = half;
    return out;
}

}  // namespace

SilentFrame silent_frame(int codecID, int rate, int channels) {
    static std::mutex lock;
    static std::map<std::tuple<int, int, int>, SilentFrame> made;
    std::lock_guard<std::mutex> guard(lock);
    auto const key = std::make_tuple(codecID, rate, channels);
    auto found = made.find(key);
    if (found == made.end()) {
        auto const id = static_cast<AVCodecID>(codecID);
        SilentFrame frame;
        if (silence_encodable(id, channels)) frame = silent_frame_make(id, rate, channels, 64000LL * channels);
        found = made.emplace(key, frame).first;
    }
    return found->second;
}

SilentFrame silence_before(int codecID, int rate, int channels, uint8_t const* extradata, size_t extradataSize,
                           uint8_t const* first, size_t firstSize) {
    if (codecID == AV_CODEC_ID_VORBIS) return silent_vorbis(extradata, extradataSize, first, firstSize);
    if (codecID == AV_CODEC_ID_OPUS) {
        if (first == nullptr || firstSize == 0) return {};
        return silent_opus(rate, channels, !opus_silk_only(first[0]));
    }
    return silent_frame(codecID, rate, channels);
}

SilentFrame silence_after(int codecID, int rate, int channels, uint8_t const* extradata, size_t extradataSize,
                          uint8_t const* last, size_t lastSize) {
    if (codecID == AV_CODEC_ID_VORBIS) return silent_vorbis_after(extradata, extradataSize, last, lastSize);
    if (codecID == AV_CODEC_ID_AAC) {
        if (aac_object_type(extradata, extradataSize, last, lastSize) != 2) return {};
        SilentFrame out;
        out.bytes = silent_aac_frame(rate, channels);
        out.samples = out.bytes.empty() ? 0 : 1024;
        return out;
    }
    return silent_frame(codecID, rate, channels);
}

VorbisSetup vorbis_setup(uint8_t const* extradata, size_t extradataSize) {
    VorbisSetup out;
    uint8_t const* start[3] = {};
    size_t length[3] = {};
    if (!vorbis_headers(extradata, extradataSize, start, length)) return out;
    uint8_t const* id = start[0];
    if (length[0] < 30 || id[0] != 1 || std::memcmp(id + 1, "vorbis", 6) != 0 || (id[29] & 1) == 0) return out;
    int const small = id[28] & 0xF;
    int const large = id[28] >> 4;
    if (small < 6 || large > 13 || small > large) return out;
    uint8_t const* setup = start[2];
    if (length[2] < 7 || setup[0] != 5 || std::memcmp(setup + 1, "vorbis", 6) != 0) return out;
    // From the end: the framing bit, then each mode's 41 bits (its mapping,
    // transform type 0, window type 0, block flag), and before them the
    // count of modes less one in 6 bits; the longest run whose count agrees
    // is taken.
    VorbisBitsBack bits{setup, length[2] * 8};
    size_t framing = 0;
    while (bits.left > 97) {
        if (bits.bit() != 0) {
            framing = bits.left;
            break;
        }
    }
    if (framing == 0) return out;
    size_t count = 0;
    size_t modes = 0;
    while (bits.left >= 97) {
        if (bits.read(8) > 63 || bits.read(16) != 0 || bits.read(16) != 0) break;
        bits.bit();
        if (++count > 64) break;
        VorbisBitsBack peek = bits;
        if (peek.read(6) + 1 == count) modes = count;
    }
    if (modes == 0 || modes > 63) return out;
    bits.left = framing;
    out.modeLong.assign(modes, false);
    for (size_t i = modes; i-- > 0;) {
        bits.read(40);
        out.modeLong[i] = bits.bit() != 0;
    }
    out.blocksize[0] = 1 << small;
    out.blocksize[1] = 1 << large;
    while ((1u << out.modeBits) < modes) ++out.modeBits;
    return out;
}

std::vector<uint8_t> vorbis_silent_packet(VorbisSetup const& setup, int mode) {
    if (mode < 0 || static_cast<size_t>(mode) >= setup.modeLong.size()) return {};
    // Bit 0: an audio packet; then the mode; then a long block's window
    // flags. Every floor read after that finds the packet's end: unused.
    uint32_t bits = static_cast<uint32_t>(mode) << 1;
    int used = 1 + setup.modeBits;
    if (setup.modeLong[static_cast<size_t>(mode)]) {
        bits |= 3u << used;
        used += 2;
    }
    std::vector<uint8_t> out(static_cast<size_t>((used + 7) / 8));
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(bits >> (8 * i));
    return out;
}

std::vector<uint8_t> silent_aac_frame(int rate, int channels) {
    static std::mutex lock;
    static std::map<std::pair<int, int>, std::vector<uint8_t>> made;
    std::lock_guard<std::mutex> guard(lock);
    auto const key = std::make_pair(rate, channels);
    auto found = made.find(key);
    if (found == made.end()) found = made.emplace(key, silent_frame_make(AV_CODEC_ID_AAC, rate, channels, 32000LL * channels).bytes).first;
    return found->second;
}

int aac_object_type(uint8_t const* extradata, size_t extradataSize, uint8_t const* frame, size_t frameSize) {
    if (extradata != nullptr && extradataSize >= 2) {
        int const type = extradata[0] >> 3;
        return type == 31 ? 32 + (((extradata[0] & 7) << 3) | (extradata[1] >> 5)) : type;
    }
    if (frame != nullptr && frameSize >= 7 && frame[0] == 0xFF && (frame[1] & 0xF6) == 0xF0) {
        return ((frame[2] >> 6) & 3) + 1;
    }
    return 0;
}

std::vector<uint8_t> with_adts_header(std::vector<uint8_t> const& raw, uint8_t const* model, size_t modelSize) {
    if (model == nullptr || modelSize < 7 || raw.empty()) return {};
    std::vector<uint8_t> out(model, model + 7);
    out[1] |= 1;  // no CRC
    size_t const length = raw.size() + 7;
    out[3] = static_cast<uint8_t>((out[3] & 0xFC) | ((length >> 11) & 3));
    out[4] = static_cast<uint8_t>((length >> 3) & 0xFF);
    out[5] = static_cast<uint8_t>(((length & 7) << 5) | 0x1F);
    out[6] = 0xFC;  // one raw data block, buffer fullness "variable"
    out.insert(out.end(), raw.begin(), raw.end());
    return out;
}

}  // namespace quarlo
