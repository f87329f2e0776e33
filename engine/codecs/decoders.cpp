/*
 * Turns compressed audio and video into PCM and pictures through FFmpeg, and brings PCM to
 * interleaved 16-bit samples. An audio call sends one packet, gathers the resulting blocks in one
 * buffer and returns them as one timed frame. Video takes two stages: Decode sends packets and
 * times the pictures, then a worker fits each picture to the target and pushes it through a filter
 * chain into the output queue. A lock guards the target, the published output description and the
 * frame count, which both stages use. A null frame drains video: the worker must be idle before
 * the chain is flushed, and the chain flushed before the decoder closes.
 */
#include "codecs/decoders.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/hwcontext.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
}

#include "codecs/hwclut_transform.h"
#include "core/exception.h"
#include "core/mem.h"
#include "core/memdebug.h"
#include "core/monoclock.h"
#include "media/audio_trim.h"
#include "media/ff_error.h"
#include "media/frame_convert.h"
#include "media/slicehelper.h"
#include "net/profile.h"

namespace {

// A track with this codec number gets no library decoder: Decode answers each frame with zeroed
// 16-bit samples, one per tick of its duration. Codec number 0 has no decoder either, and its
// frames are copied through.
constexpr uint32_t kNoAudioCodec = 0xFFFFFFFFu;
// Counted since the last picture that keep_picture accepted, not over the whole stream.
constexpr int kMaxVideoErrors = 150;

bool is_rgb(AVPixelFormat fmt) {
    AVPixFmtDescriptor const* d = av_pix_fmt_desc_get(fmt);
    return d != nullptr && (d->flags & AV_PIX_FMT_FLAG_RGB) != 0;
}

// An unknown format gives false, so false alone does not prove a software format; Process tests
// for AV_PIX_FMT_NONE separately.
bool is_hw(AVPixelFormat fmt) {
    AVPixFmtDescriptor const* d = av_pix_fmt_desc_get(fmt);
    return d != nullptr && (d->flags & AV_PIX_FMT_FLAG_HWACCEL) != 0;
}

// The CUDA format is known by name: its number differs between library versions.
bool is_cuda(int fmt) {
    // The name is null for numbers the library does not know, such as -1 for no format.
    char const* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(fmt));
    return name != nullptr && std::strcmp(name, "cuda") == 0;
}

// Damaged streams can give colour fields outside their enumerations (a
// chroma location read straight from the stream, say); such values become
// unspecified before anything reads them as enumerations.
template <typename E>
void keep_in_range(E& field, int count, E unset) {
    // The bytes are read as an int because a compiler may assume that an enumeration holds only
    // values it can represent, and drop the range test. A chroma location of 900, for example, is
    // read as 900, fails the test and becomes unspecified.
    int v = 0;
    std::memcpy(&v, &field, sizeof v);
    if (v < 0 || v >= count) field = unset;
}

void sanitize_colour(AVFrame& f) {
    // keep_in_range copies the size of an int out of the field, so a narrower enumeration would be
    // read past its end.
    static_assert(sizeof(AVChromaLocation) == sizeof(int) && sizeof(AVColorSpace) == sizeof(int));
    keep_in_range(f.chroma_location, AVCHROMA_LOC_NB, AVCHROMA_LOC_UNSPECIFIED);
    keep_in_range(f.colorspace, AVCOL_SPC_NB, AVCOL_SPC_UNSPECIFIED);
    keep_in_range(f.color_range, AVCOL_RANGE_NB, AVCOL_RANGE_UNSPECIFIED);
    keep_in_range(f.color_primaries, AVCOL_PRI_NB, AVCOL_PRI_UNSPECIFIED);
    keep_in_range(f.color_trc, AVCOL_TRC_NB, AVCOL_TRC_UNSPECIFIED);
}

// Either a counted buffer or a bare plane pointer will do.
bool picture_has_data(AVFrame const& f) {
    return (f.buf[0] != nullptr && f.buf[0]->size > 0) || f.data[0] != nullptr;
}

}  // namespace

// Writes hours, minutes, seconds and milliseconds, cut off and not rounded. With 90000 ticks a
// second, -135000 ticks are 1500 ms and give "-0:00:01.500". A missing time or a scale that is not
// positive gives "-".
std::string quarlo::hms_text(int64_t ticks, long long scale) {
    if (ticks == AV_NOPTS_VALUE || scale <= 0) return "-";
    bool const neg = ticks < 0;
    // The product with 1000 is taken in 128 bits, since a large tick count would overflow 64. The
    // sign is kept apart so that the remainders below work on a positive number.
    auto const ms = static_cast<unsigned long long>((neg ? -static_cast<__int128>(ticks) : ticks) * 1000 / scale);
    char text[48];
    snprintf(text, sizeof text, "%s%llu:%02llu:%02llu.%03llu", neg ? "-" : "", ms / 3600000, ms / 60000 % 60,
             ms / 1000 % 60, ms % 1000);
    return text;
}

namespace {

// A stored codec number as the library's enumeration; numbers far outside
// it (damaged or hostile descriptions) become "none".
AVCodecID codec_id_of(int id) {
    return id >= 0 && id < 0x21100 ? static_cast<AVCodecID>(id) : AV_CODEC_ID_NONE;
}

// A count without a standard layout still gives a layout with that many channels, but in
// unspecified order, for which layout_mask returns 0.
AVChannelLayout default_layout(int channels) {
    AVChannelLayout l{};
    av_channel_layout_default(&l, channels);
    return l;
}

// Only the native order keeps its channels as a bit mask; in the others that union member does not
// hold one. Stereo gives 3, front left and front right.
unsigned long long layout_mask(AVChannelLayout const& l) {
    return l.order == AV_CHANNEL_ORDER_NATIVE ? l.u.mask : 0;
}

// A packet that borrows the frame's bytes for the length of one call.
void borrow_bytes(AVPacket& pkt, APFrame const& frame) {
    // The packet gets no buffer reference, so freeing it leaves the frame's bytes alone, and the
    // library makes its own copy of what it keeps after the call.
    pkt.data = frame.data.bytes();
    pkt.size = static_cast<int>(std::min<size_t>(frame.data.size(), INT_MAX));
}

}  // namespace

namespace quarlo {

std::pair<int, int> get_output_size(ProfileRay const& ray, APVideoCodecInfo const& info) {
    int w = 0;
    int h = 0;
    ScaleDimensions(info.width, info.height, ray.maxW, ray.maxH, info.pixelARNum, info.pixelARDen, &w, &h);
    return {w, h};
}

// The library's own first choice for the codec number; no candidates are compared here. Null when
// it has no decoder, which OpenDecoder turns into an error.
AVCodec const* find_best_decoder_for(AVCodecParameters const& par) { return avcodec_find_decoder(par.codec_id); }

// The extradata pointer is borrowed from info: the result must not outlive it, nor be passed to
// the library's function that frees parameters. OpenDecoder copies it into the codec context while
// inInfo is alive.
AVCodecParameters to_avcodec_parameters(APVideoCodecInfo const& info) {
    AVCodecParameters par{};
    par.codec_type = AVMEDIA_TYPE_VIDEO;
    par.codec_id = codec_id_of(info.codecID);
    par.extradata = info.extradata.bytes();
    par.extradata_size = static_cast<int>(info.extradata.size());
    par.format = info.get_pix_fmt();
    par.width = info.width;
    par.height = info.height;
    par.sample_aspect_ratio = AVRational{info.pixelARNum, info.pixelARDen};
    if (info.bitsPerCodedSample != 0) par.bits_per_coded_sample = info.bitsPerCodedSample;
    par.field_order = AV_FIELD_UNKNOWN;
    par.color_range = AVCOL_RANGE_UNSPECIFIED;
    // These must be set although the structure starts zeroed: zero is not "unspecified" here, and
    // a colour space of zero means RGB.
    par.color_primaries = AVCOL_PRI_UNSPECIFIED;
    par.color_trc = AVCOL_TRC_UNSPECIFIED;
    par.color_space = AVCOL_SPC_UNSPECIFIED;
    if (par.format != AV_PIX_FMT_NONE && is_rgb(static_cast<AVPixelFormat>(par.format))) {
        par.color_space = AVCOL_SPC_RGB;
    }
    par.chroma_location = AVCHROMA_LOC_UNSPECIFIED;
    return par;
}

}  // namespace quarlo

// Counts one channel only: 2 for 16-bit samples, 4 for float, planar or not. Numbers outside the
// enumeration give 0, which Convert takes as no samples.
int BytesPerAudioSample(int sampleFormat) {
    if (sampleFormat < 0 || sampleFormat >= AV_SAMPLE_FMT_NB) return 0;
    return av_get_bytes_per_sample(static_cast<AVSampleFormat>(sampleFormat));
}

// ---- AudioDecoder ------------------------------------------------------------

AudioDecoder::AudioDecoder(std::shared_ptr<APAudioCodecInfo> const& info_, bool ignoreErrors_,
                           unsigned long long channelLayout)
    : BaseAudioDecoder(info_), ignoreErrors(ignoreErrors_) {
    QZ_THROW_IF(!info);
    mediaIndex = info->mediaIndex;
    codecId = static_cast<uint32_t>(info->codecID);
    // The context and the PCM buffer stay null from here on, so Decode must deal with both numbers
    // before it touches them, and the accessors below fall back on the track's description.
    if (codecId == 0 || codecId == kNoAudioCodec) return;

    AVCodec const* codec = avcodec_find_decoder(codec_id_of(info->codecID));
    if (codec == nullptr) QZ_FAIL("ERR_UNKNOWN_AUDIO_CODEC");
    context = avcodec_alloc_context3(codec);
    QZ_THROW_IF(context == nullptr);
    context->sample_fmt = static_cast<AVSampleFormat>(info->sampleFormat);
    context->sample_rate = static_cast<int>(info->sampleRate);
    if (!info->extradata.empty()) {
        size_t const n = info->extradata.size();
        // The library's bit readers may read past the end of the data, so it needs zeroed padding.
        // The context owns this block and frees it with itself, which is why it comes from the
        // library's allocator.
        context->extradata = static_cast<uint8_t*>(av_mallocz(n + AV_INPUT_BUFFER_PADDING_SIZE));
        QZ_THROW_IF(context->extradata == nullptr);
        std::memcpy(context->extradata, info->extradata.bytes(), n);
        context->extradata_size = static_cast<int>(n);
    }
    av_channel_layout_uninit(&context->ch_layout);
    // A usable mask from the caller wins over the track's channel count. Without one, or when the
    // library rejects it, the default layout for that count is taken.
    if (channelLayout != 0 && av_channel_layout_from_mask(&context->ch_layout, channelLayout) == 0 &&
        context->ch_layout.nb_channels > 0) {
        // taken as given
    } else {
        context->ch_layout = default_layout(info->channels);
    }
    context->block_align = static_cast<int>(info->block_align);
    if (info->bitrate != 0) context->bit_rate = info->bitrate;
    // Times count samples: the library trims marked samples in those units.
    if (info->sampleRate > 0) context->pkt_timebase = AVRational{1, static_cast<int>(info->sampleRate)};
    // These are noted before opening, so check_parameters also reports what the decoder settles
    // while it opens. A track declared as 16-bit that decodes to planar float is logged as a
    // change of sample format.
    openCodecId = context->codec_id;
    openSampleFormat = context->sample_fmt;
    openChannels = context->ch_layout.nb_channels;
    openSampleRate = context->sample_rate;
    openLayout = layout_mask(context->ch_layout);

    int const err = avcodec_open2(context, codec, &options);
    if (err < 0) {
        // The destructor does not run when a constructor throws, so what has been allocated by now
        // is freed here. The options need it too: the library leaves the entries it did not use
        // with the caller.
        avcodec_free_context(&context);
        av_dict_free(&options);
        // The decoder reads the track's setup (its extradata: Vorbis's
        // codebooks, AAC's configuration) as it opens: a refusal is about
        // the source, not the engine.
        std::string const why = quarlo::av_error_text(err);
        if (err == AVERROR_INVALIDDATA) {
            throw new Error("The audio track %d (%s) cannot be decoded: its setup is damaged (%s)",
                            static_cast<int>(info->mediaIndex), codec->name, why.c_str());
        }
        throw new Error("The audio track %d (%s) cannot be decoded: the decoder refused its setup (%s)",
                        static_cast<int>(info->mediaIndex), codec->name, why.c_str());
    }

    bytesPerFrame = BytesPerAudioSample(info->sampleFormat) * info->channels;
    // Room for 81920 samples in all channels plus 64 bytes, but at least 192064 bytes. 16-bit
    // stereo has 4 bytes per sample frame and gets 327744; 16-bit mono would need only 163840 and
    // gets the minimum.
    pcmSize = bytesPerFrame * 81920 < 192000 ? 192064 : bytesPerFrame * 81920 + 64;
    pcm = static_cast<uint8_t*>(QuarloMalloc(static_cast<size_t>(pcmSize)));
    std::memset(pcm, 0, static_cast<size_t>(pcmSize));
    decoded = av_frame_alloc();
}

AudioDecoder::~AudioDecoder() {
    avcodec_free_context(&context);
    av_dict_free(&options);
    av_frame_free(&decoded);
    QuarloFree(pcm);
}

// Logs each kind of change once per decoder and lets decoding go on. The values compared are those
// the track was opened with, not those of the block before.
void AudioDecoder::check_parameters() {
    auto once = [](bool changed, bool& logged, char const* text) {
        if (changed && !logged) {
            log("%s", text);
            logged = true;
        }
    };
    once(context->codec_id != openCodecId, codecChangeLogged, "Decoder can change codecs");
    once(context->sample_fmt != openSampleFormat, sampleFormatChangeLogged, "Decoder can change sample formats");
    once(context->ch_layout.nb_channels != openChannels, channelsChangeLogged, "Decoder can change channels");
    once(context->sample_rate != openSampleRate, sampleRateChangeLogged, "Decoder can change sample rates");
    once(layout_mask(context->ch_layout) != openLayout, layoutChangeLogged, "Decoder can change channel layout");
}

// Appends the received block to pcm; false when nothing more fits.
bool AudioDecoder::copy_decoded(int& written) {
    check_parameters();
    int const channels = std::min(decoded->ch_layout.nb_channels, 8);
    auto const fmt = static_cast<AVSampleFormat>(decoded->format);
    // The alignment of 1 leaves no padding, so the size divides evenly into planes: 1024 samples
    // of planar float stereo are 8192 bytes, two planes of 4096.
    int const n = channels > 0 ? av_samples_get_buffer_size(nullptr, channels, decoded->nb_samples, fmt, 1) : 0;
    if (n <= 0) return true;
    // Checked before anything is copied, as the copies below do not look at the buffer's end.
    if (n > pcmSize - written) {
        if (ignoreErrors) log("Warning: decoded audio frame is larger than expected");
        QZ_FAIL("ERR_DECODING_AUDIO");
    }
    if (av_sample_fmt_is_planar(fmt) != 0) {
        int const plane = n / channels;
        for (int c = 0; c < channels; ++c) std::memcpy(pcm + written + c * plane, decoded->extended_data[c], plane);
    } else {
        std::memcpy(pcm + written, decoded->extended_data[0], static_cast<size_t>(n));
    }
    written += n;
    // The real format can differ from the declared one. Decode divides by this value to get the
    // duration, so it has to follow the block just copied.
    bytesPerFrame = BytesPerAudioSample(fmt) * channels;
    return written < pcmSize;
}

// Returns a new frame that the caller owns, or null when the packet gave no samples, which is
// normal for decoders that hold back their first block. The input is only read. Blocks that come
// out of one packet leave together as one frame.
APFrame* AudioDecoder::Decode(APFrame* in) {
    QZ_THROW_IF(in == nullptr);
    quarlo::AudioTrim const trim = quarlo::audio_trim(*in);
    if (!started) {
        // What the container marks to drop at the start is no output: the
        // first sample out is the one after it.
        nextPts = in->pts + trim.skipTicks;
        started = true;
        // With this false, the first decoded block sets the clock by its own time further down,
        // whatever nextPts says.
        followed = false;
    }
    if (codecId == kNoAudioCodec) {
        auto* out = new APFrame();
        out->mediaIndex = static_cast<uint8_t>(mediaIndex);
        out->flags |= AP_FRAME_KEY;
        out->dts = out->pts = in->pts;
        out->dur = in->dur;
        // Two bytes per tick: the duration is taken as a count of 16-bit samples in one channel.
        std::memset(out->data.alloc(in->dur * 2), 0, in->dur * 2);
        nextPts += static_cast<int64_t>(in->dur);
        AdjustVolume(out);
        return out;
    }
    if (codecId == 0) return in->Copy();
    // An empty packet would put the library decoder into draining for good.
    if (in->data.empty()) return nullptr;

    AVPacket* pkt = av_packet_alloc();
    QZ_THROW_IF(pkt == nullptr);
    borrow_bytes(*pkt, *in);
    // Audio packets are shown in the order they are decoded, so one time serves as both.
    pkt->pts = pkt->dts = in->pts;
    if (!trim.empty()) {
        // The library drops those samples itself, as it does for its own
        // demuxers.
        uint8_t* side = av_packet_new_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, 10);
        if (side != nullptr) {
            AV_WL32(side, static_cast<uint32_t>(std::clamp<int64_t>(trim.skipSamples, 0, INT32_MAX)));
            AV_WL32(side + 4, static_cast<uint32_t>(std::clamp<int64_t>(trim.discardSamples, 0, INT32_MAX)));
            side[8] = 0;
            side[9] = 0;
        }
    }
    int written = 0;
    int64_t firstPts = AV_NOPTS_VALUE;
    // These describe the current call only. The returns above come before this reset, so after an
    // empty packet they still hold the values of the call before.
    lastBlockFailed = false;
    lastBlocks = 0;
    startDropped = 0;
    try {
        for (;;) {
            // EAGAIN means that the decoder is full and did not take the packet. Its finished
            // blocks are then received below, and the loop sends the same packet again.
            int const sent = avcodec_send_packet(context, pkt);
            if (sent < 0 && sent != AVERROR(EAGAIN)) {
                elog("AudioDecoder: failed to send packet to decoder: %s", quarlo::av_error_text(sent).c_str());
                // The library reports a block it cannot decode here, when the
                // packet is sent: an undecodable block like any other.
                if (sent != AVERROR_EOF && !ignoreErrors) QZ_FAIL("ERR_DECODING_AUDIO");
                lastBlockFailed = sent != AVERROR_EOF;
                break;
            }
            bool room = true;
            int got = 0;
            // One packet can give several blocks or none. The loop runs until the decoder asks for
            // more input or reports its end.
            while ((got = avcodec_receive_frame(context, decoded)) >= 0) {
                // The first block's time is its packet's, moved past the
                // samples the library dropped at its start.
                if (written == 0) firstPts = decoded->best_effort_timestamp;
                ++lastBlocks;
                if (decoded->sample_rate > 0) outRate = decoded->sample_rate;
                room = copy_decoded(written) && room;
                av_frame_unref(decoded);
            }
            if (got != AVERROR_EOF && got != AVERROR(EAGAIN)) {
                elog("AudioDecoder: failed to pull frame from decoder: %s", quarlo::av_error_text(got).c_str());
                // When errors are ignored, blocks copied before the failure still leave in this
                // call's frame.
                if (!ignoreErrors) QZ_FAIL("ERR_DECODING_AUDIO");
                log("Warning: unable to decode audio block");
                lastBlockFailed = true;
            }
            if (sent != AVERROR(EAGAIN) || !room) break;
        }
    } catch (...) {
        // The packet and the block are plain library objects without an owner that would release
        // them, so this is done before the error travels on.
        av_frame_unref(decoded);
        av_packet_free(&pkt);
        throw;
    }
    av_packet_free(&pkt);

    if (written == 0 || bytesPerFrame <= 0) return nullptr;
    auto* out = new APFrame();
    out->mediaIndex = static_cast<uint8_t>(mediaIndex);
    out->flags |= AP_FRAME_KEY;
    // Each block keeps the time of the packet it came from: the decoder's
    // output is never re-timed by counting samples over a gap or a step
    // back. A block within a container's rounding of where the last one
    // ended (Matroska and FLV count milliseconds) follows on from it, as
    // does one whose time the demuxer only counted on from the block before
    // (at the rate the stream had when it began, not the one it has now).
    int64_t const clockRate = info && info->sampleRate > 0 ? info->sampleRate : 48000;
    // Two milliseconds in ticks of the stream's rate: 96 at 48000, 88 at 44100. The minimum of 1
    // matters for rates below 500.
    int64_t const rounding = std::max<int64_t>(1, clockRate * 2 / 1000);
    bool const counted = quarlo::time_interpolated(*in);
    if (firstPts != AV_NOPTS_VALUE && !followed && in->pts != AV_NOPTS_VALUE) {
        // Counts what the library dropped at the start beyond what the container marked. A packet
        // at 0 without a marked skip whose first block comes out at 1024 gives 1024.
        startDropped = std::max<int64_t>(0, firstPts - in->pts - trim.skipTicks);
    }
    // Say nextPts is 1024 at 48000 Hz. A block at 1008 is 16 ticks off, within the 96 allowed, and
    // goes on at 1024; a block at 4800 moves the clock to 4800. A block without a time goes on at
    // nextPts too.
    if (firstPts != AV_NOPTS_VALUE && (!followed || (!counted && std::llabs(firstPts - nextPts) > rounding))) {
        nextPts = firstPts;
    }
    followed = true;
    out->dts = out->pts = nextPts;
    out->dur = static_cast<uint64_t>(written / bytesPerFrame);
    out->data.assign(pcm, static_cast<size_t>(written));
    // The duration in samples at the rate they were decoded at; the time
    // goes on in ticks of the stream's declared rate.
    int64_t const clock = info && info->sampleRate > 0 ? info->sampleRate : outRate;
    // Without this step the clock would drift whenever the decoder's rate differs from the
    // declared one. AAC declared at 24000 Hz but decoded at 48000 gives 2048 samples, which
    // advance the clock by 1024 ticks.
    nextPts += outRate > 0 && clock > 0 ? av_rescale(static_cast<int64_t>(out->dur), clock, outRate)
                                        : static_cast<int64_t>(out->dur);
    AdjustVolume(out);
    return out;
}

// Without a library decoder the answer is 16-bit, which matches the zeroed samples Decode makes
// for such a track.
int AudioDecoder::sample_format() const { return context != nullptr ? context->sample_fmt : AV_SAMPLE_FMT_S16; }

// The decoder's current count comes first, since it can change during the stream; the track's
// description serves only when there is none.
int AudioDecoder::channels() const {
    if (context != nullptr && context->ch_layout.nb_channels > 0) return context->ch_layout.nb_channels;
    return info ? info->channels : 0;
}

int AudioDecoder::frame_size() const { return context != nullptr ? context->frame_size : 0; }

int AudioDecoder::sample_rate() const {
    if (context != nullptr && context->sample_rate > 0) return context->sample_rate;
    return info ? static_cast<int>(info->sampleRate) : 0;
}

// The gain is (volume + 256) / 256: 0 leaves the samples alone, 256 doubles them, -128 halves them
// and -256 silences them. Any volume but 0 expects 16-bit samples.
void AudioDecoder::AdjustVolume(APFrame* frame) const {
    if (volume == 0 || frame == nullptr || frame->data.empty()) return;
    size_t const z = frame->data.size();
    QZ_ASSERT(z % sizeof(int16_t) == 0);
    auto* s = reinterpret_cast<int16_t*>(frame->data.bytes());
    for (size_t i = 0; i < z / sizeof(int16_t); ++i) {
        // The product is taken in 64 bits and clamped afterwards, so loud samples flatten instead
        // of wrapping round. With volume 128, a sample of 30000 becomes 45000 and is cut to 32767.
        int64_t v = (static_cast<int64_t>(volume) + 256) * s[i] >> 8;
        if (v < -0x800000) v = -32768;
        s[i] = static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
    }
}

// ---- VideoDecoder ------------------------------------------------------------

VideoDecoder::VideoDecoder(long long timescale_, std::shared_ptr<APVideoCodecInfo> const& in,
                           std::shared_ptr<APVideoCodecInfo> const& out, bool hwDecode_, bool swOutput_,
                           Queue* outQueue_, QuarloDeinterlaceType deinterlace_, QuarloFieldOrder fieldOrder_,
                           bool ignoreErrors_)
    : outQueue(outQueue_),
      timescale(timescale_),
      inInfo(in),
      deinterlace(deinterlace_),
      fieldOrder(fieldOrder_),
      hwDecode(hwDecode_),
      ignoreErrors(ignoreErrors_),
      swOutput(swOutput_) {
    QZ_THROW_IF(!in || !out);
    // The timescale becomes the denominator of library time bases, which are ints, and it also
    // divides times in Decode.
    QZ_THROW_IF(timescale <= 0 || timescale > INT_MAX);
    // The field is 16 bits wide, so 0xFFFF stands for "no format asked for". As -1 it lets Process
    // choose the format from the picture.
    requestedPixFmt = out->pixelFormat == 0xFFFF ? -1 : out->pixelFormat;
    // A copy, so that the changes made during decoding do not show in the caller's description.
    outInfo = std::make_shared<APVideoCodecInfo>(*out);
    mediaIndex = in->mediaIndex;
    targetWidth = out->width;
    targetHeight = out->height;
    worker = std::make_shared<quarlo::Worker>(0, 1, "vdec_postproc");
    worker->set_queue_size_limit(2);
    OpenDecoder();
}

VideoDecoder::~VideoDecoder() { CloseDecoder(); }

// Serves the first opening and each reopening after a drain. A failure leaves the context null, so
// the next Decode with a frame tries again.
void VideoDecoder::OpenDecoder() {
    CloseDecoder();
    // CloseDecoder has just stopped the worker, so it is started again before any picture can be
    // added.
    worker->start();

    AVCodecParameters const par = quarlo::to_avcodec_parameters(*inInfo);
    AVCodec const* codec = quarlo::find_best_decoder_for(par);
    if (codec == nullptr) QZ_FAIL("ERR_UNKNOWN_VIDEO_CODEC");
    dlog("USING %s FOR DECODER", codec->name);

    if (hwDecode) {
        // Takes the first configuration whose device can be created. When none can, decoding goes
        // on in software, with only log lines to show for it.
        for (int i = 0;; ++i) {
            AVCodecHWConfig const* cfg = avcodec_get_hw_config(codec, i);
            if (cfg == nullptr) break;
            if ((cfg->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) == 0) continue;
            AVBufferRef* dev = nullptr;
            int const err = av_hwdevice_ctx_create(&dev, cfg->device_type, nullptr, nullptr, 0);
            if (err >= 0) {
                hwDevice.reset(dev);
                break;
            }
            elog("av_hwdevice_ctx_create failed for %s: %s", av_hwdevice_get_type_name(cfg->device_type),
                 quarlo::av_error_text(err).c_str());
        }
    }

    context = avcodec_alloc_context3(codec);
    QZ_THROW_IF(context == nullptr);
    // Copies the parameters with their extradata, so the bytes borrowed from inInfo are no longer
    // needed afterwards.
    int err = avcodec_parameters_to_context(context, &par);
    if (err < 0) {
        avcodec_free_context(&context);
        QZ_RUNTIME_FAIL("Failed to open decoder: %s", quarlo::av_error_text(err).c_str());
    }
    // get_picture is a static callback and finds its decoder again through this pointer.
    context->opaque = this;
    if (hwDevice) {
        // The context gets a reference of its own and releases it when it is freed; hwDevice keeps
        // the decoder's.
        context->hw_device_ctx = av_buffer_ref(hwDevice.get());
    } else {
        // Software pictures get their buffers from this decoder's own store. The library may ask
        // for them from its frame threads, so the callback must work on threads other than the
        // caller's.
        context->get_buffer2 = &VideoDecoder::get_picture;
        quarlo::mark_callbacks_thread_safe(context);
    }
    context->skip_frame = AVDISCARD_DEFAULT;
    context->skip_loop_filter = AVDISCARD_DEFAULT;
    context->error_concealment = FF_EC_GUESS_MVS | FF_EC_DEBLOCK;
    context->err_recognition = AV_EF_CAREFUL;
    context->workaround_bugs = FF_BUG_AUTODETECT;
    context->pkt_timebase = AVRational{1, static_cast<int>(timescale)};

    AVDictionary* opts = nullptr;
    int cores = CountCores();
#if defined(VUSK_SANITIZE_THREAD)
    // The library's frame threads hand pictures over through atomics in
    // uninstrumented code, which the thread sanitizer reports as races; one
    // thread keeps its reports to the engine's own code.
    cores = 1;
#endif
    // One thread per core, but at most 8 with a hardware device: 16 cores give 8 threads with one
    // and 16 without.
    av_dict_set_int(&opts, "threads", hwDevice && cores > 7 ? 8 : cores, 0);
    err = avcodec_open2(context, codec, &opts);
    av_dict_free(&opts);
    if (err < 0) {
        avcodec_free_context(&context);
        QZ_RUNTIME_FAIL("Failed to open decoder: %s", quarlo::av_error_text(err).c_str());
    }
    width = inInfo->width;
    errorCount = 0;
    widthChangeLogged = false;
}

int VideoDecoder::get_picture(AVCodecContext* context, AVFrame* frame, int flags) {
    return static_cast<VideoDecoder*>(context->opaque)->pictures.get(context, frame, flags);
}

// The order matters: the worker's tasks use the chain and the context, so it must be idle before
// either goes. Pictures still inside the filters are dropped here, which is why a drain calls
// DrainFilters first.
void VideoDecoder::CloseDecoder() {
    if (worker) {
        worker->wait_until_finished();
        worker->stop();
    }
    chain.reset();
    {
        ScopeLock g(lock);
        if (outInfo && outInfo->hw_frames_ctx != nullptr) {
            // The hardware reference is taken out of a copy, because others may still hold the
            // published description.
            auto fresh = std::make_shared<APVideoCodecInfo>(*outInfo);
            av_buffer_unref(&fresh->hw_frames_ctx);
            outInfo = fresh;
        }
    }
    avcodec_free_context(&context);
}

std::shared_ptr<APVideoCodecInfo> VideoDecoder::out_info() const {
    ScopeLock g(lock);
    return outInfo;
}

void VideoDecoder::set_out_info(std::shared_ptr<APVideoCodecInfo> const& info) {
    ScopeLock g(lock);
    outInfo = info;
}

uint64_t VideoDecoder::frames_out() const {
    ScopeLock g(lock);
    return framesOut;
}

// Takes effect with the next picture that Process starts on. A width or height of 0 or less
// follows the picture's own size, and a null preset counts as an empty one.
void VideoDecoder::change_target_specs(char const* preset, int w, int h) {
    ScopeLock g(lock);
    targetPreset = preset != nullptr ? preset : "";
    targetWidth = w;
    targetHeight = h;
}

// Returning means that decoding goes on. The test uses the count before this error, so 151 errors
// in a row are passed over and the next one throws, unless errors are ignored; then they are
// skipped without limit.
void VideoDecoder::DecodeErrorHelper(APFrame* frame) {
    int const before = errorCount++;
    if (before > kMaxVideoErrors) {
        if (ignoreErrors) {
            elog("Unable to decode frame, skipping");
            return;
        }
        QZ_FAIL("Too many video errors.  The file is likely corrupt.");
    }
    if (frame != nullptr) elog("Error decoding frame, skipping. pts: %lld", static_cast<long long>(frame->pts));
}

// Pictures leave through the output queue, not from here. False means that the packet could not be
// sent; a packet that gives no picture yet still returns true. minInterval is in ticks of the
// timescale.
bool VideoDecoder::Decode(APFrame* frame, long long minInterval) {
    if (context == nullptr) {
        // A drained decoder opens again for the next stream.
        if (frame == nullptr) return true;
        OpenDecoder();
    }
    if ((frames_out() + 1) % 60 == 0) dlog("video frames census: { %s }", quarlo::video_frames_census().c_str());

    // An empty packet would put the library decoder into draining for good.
    if (frame != nullptr && frame->data.empty()) return true;
    AVPacket* pkt = av_packet_alloc();
    QZ_THROW_IF(pkt == nullptr);
    if (frame != nullptr) {
        borrow_bytes(*pkt, *frame);
        // A container without presentation times (AVI): the decoder puts
        // each picture where it is shown, from the decode times.
        pkt->pts = quarlo::pts_unknown(*frame) ? AV_NOPTS_VALUE : frame->pts;
        pkt->dts = frame->dts;
        pkt->duration = static_cast<int64_t>(frame->dur);
        // The division cuts off, so a gap just under three seconds still passes. With 90000 ticks
        // a second, 269999 ticks give 2 and are kept; 270000 give 3 and the presentation time is
        // withdrawn, leaving the decoder to work from the decode time.
        if (pkt->dts != AV_NOPTS_VALUE && pkt->pts != AV_NOPTS_VALUE &&
            std::llabs(pkt->pts - pkt->dts) / timescale > 2) {
            log("suppressing suspicious packet pts %s [%lli], dts %s [%lli], dur %s [%lli]",
                quarlo::hms_text(pkt->pts, timescale).c_str(), static_cast<long long>(pkt->pts), quarlo::hms_text(pkt->dts, timescale).c_str(),
                static_cast<long long>(pkt->dts), quarlo::hms_text(pkt->duration, timescale).c_str(),
                static_cast<long long>(pkt->duration));
            pkt->pts = AV_NOPTS_VALUE;
        }
        if ((frame->flags & AP_FRAME_KEY) != 0) pkt->flags |= AV_PKT_FLAG_KEY;
        // The library carries this value along to the picture, even through reordering.
        // keep_picture uses it when every better source of a time has failed.
        context->reordered_opaque = frame->pts;
    }

    int sent = 0;
    try {
        for (;;) {
            // A null packet starts the drain. On EAGAIN the packet was not taken, so the waiting
            // pictures are received and it is sent again.
            sent = avcodec_send_packet(context, frame != nullptr ? pkt : nullptr);
            if (sent < 0 && sent != AVERROR(EAGAIN)) {
                if (sent != AVERROR_EOF) {
                    elog("VideoDecoder: failed to send packet to decoder: %s", quarlo::av_error_text(sent).c_str());
                    DecodeErrorHelper(frame);
                }
                break;
            }
            receive_pictures(minInterval);
            if (sent != AVERROR(EAGAIN)) break;
        }
    } catch (...) {
        av_packet_free(&pkt);
        throw;
    }
    av_packet_free(&pkt);

    if (context->width != width && !widthChangeLogged) {
        log("Decoder can change width");
        widthChangeLogged = true;
    }
    bool const ok = sent >= 0 || sent == AVERROR(EAGAIN) || sent == AVERROR_EOF;
    if (ok && frame == nullptr) {
        // Must come before CloseDecoder, which throws away the chain and the pictures in it.
        DrainFilters();
        CloseDecoder();
    }
    return ok;
}

// Takes out all the pictures that are ready. A failure ends this round and is counted, but the
// next packet is still tried.
void VideoDecoder::receive_pictures(long long minInterval) {
    quarlo::AvFrm picture;
    for (;;) {
        av_frame_unref(&picture);
        int const got = avcodec_receive_frame(context, &picture);
        if (got == AVERROR_EOF || got == AVERROR(EAGAIN)) return;
        if (got < 0) {
            elog("VideoDecoder: failed to pull frame from decoder: %s", quarlo::av_error_text(got).c_str());
            DecodeErrorHelper(nullptr);
            return;
        }
        keep_picture(picture, minInterval);
    }
}

// Decides, in the order the decoder gives them, which pictures go on and at what time, then hands
// them to the worker. The times depend on the picture before, so this cannot move into the
// worker's tasks without moving lastPts and lastStep too.
void VideoDecoder::keep_picture(quarlo::AvFrm& picture, long long minInterval) {
    sanitize_colour(picture);
    if (!picture_has_data(picture)) {
        QZ_ASSERT(picture_has_data(picture) && "decodedFrame.has_data()");
        return;
    }
    // Leaves before the error count is cleared, so a stream that gives nothing but corrupt
    // pictures still runs into the error limit.
    if ((picture.flags & (AV_FRAME_FLAG_CORRUPT | AV_FRAME_FLAG_DISCARD)) != 0) return;
    // An RGB matrix on a picture that is not RGB contradicts itself and would mislead the colour
    // conversion later on.
    if (!is_rgb(picture.sw_pix_fmt()) && picture.colorspace == AVCOL_SPC_RGB) picture.colorspace = AVCOL_SPC_UNSPECIFIED;
    if (chain.settings_.color_specs_override) quarlo::override_specs(picture, overrideSpecs);
    if (context->width != width && !widthChangeLogged) {
        log("Decoder can change width");
        widthChangeLogged = true;
    }
    errorCount = 0;

    // Where FFmpeg's own tools show the picture: its time, or where the
    // decoder finds it when the times it was given are faulty or missing.
    int64_t newPts = picture.best_effort_timestamp;
    if (newPts == AV_NOPTS_VALUE) newPts = picture.pts;
    // A picture the decoder gives no time (the last ones it holds back in a
    // stream timed by decode times alone, AVI's) follows the one before by
    // its step, as FFmpeg's own tools show it: its packet's decode time
    // lies on an earlier picture.
    if (newPts == AV_NOPTS_VALUE && lastPts != INT64_MIN && lastStep > 0 && lastPts < INT64_MAX - lastStep) {
        newPts = lastPts + lastStep;
    }
    if (newPts == AV_NOPTS_VALUE) newPts = picture.pkt_dts;
    if (newPts == AV_NOPTS_VALUE) newPts = picture.reordered_opaque;
    if (newPts == AV_NOPTS_VALUE) newPts = 0;
    QZ_ASSERT(newPts >= 0);

    if (picture.key_frame == 1 || (picture.key_frame == -1 && picture.pict_type == AV_PICTURE_TYPE_I)) {
        picture.key_frame = 0;
        picture.pict_type = AV_PICTURE_TYPE_NONE;
    }

    // INT64_MIN means that no picture has been kept yet. The first one therefore has no step and
    // is not held against minInterval.
    if (lastPts == INT64_MIN) {
        lastPts = newPts;
    } else {
        // A picture at the time of the one before (a source that repeats a
        // time) is shown by players too: it goes half the last step after
        // that one, where the frame-rate reduction finds it a slot of its own
        // (a tick later, a picture a little before the middle of a slot
        // would leave none less than a frame after it).
        if (newPts == lastPts && newPts < INT64_MAX) {
            // With a last step of 40, a second picture at 1000 moves to 1020; without a known step
            // it moves by one tick. The inner minimum keeps the sum within 64 bits.
            newPts += std::max<int64_t>(1, std::min<int64_t>(lastStep, INT64_MAX - newPts) / 2);
        }
        // A picture shown before the one before it keeps its time: what
        // comes after decides what to do with it, and says so.
        if (minInterval > 0 && newPts - lastPts > 1 && newPts - lastPts < minInterval) return;
        if (newPts > lastPts) lastStep = newPts - lastPts;
    }
    lastPts = newPts;
    picture.pts = newPts;
    worker->add(std::make_shared<VideoDecoderProcess>(this, picture));
}

// Runs in the worker for each picture kept: works out what the output shall look like, converts or
// downloads hardware pictures where needed, publishes the description and feeds the filter chain.
void VideoDecoder::Process(quarlo::AvFrm& frame) {
    std::string preset;
    int tw = 0;
    int th = 0;
    std::shared_ptr<APVideoCodecInfo> info;
    {
        // The target is copied out in one go, so a call of change_target_specs meanwhile cannot
        // mix two targets in one picture.
        ScopeLock g(lock);
        preset = targetPreset;
        tw = targetWidth > 0 ? targetWidth : frame.width;
        th = targetHeight > 0 ? targetHeight : frame.height;
        info = outInfo;
    }
    if (frame.hw_frames_ctx != nullptr && hwFrames.get() != frame.hw_frames_ctx &&
        (!hwFrames || hwFrames.get()->data != frame.hw_frames_ctx->data)) {
        hwFrames.reset(av_buffer_ref(frame.hw_frames_ctx));
    }

    QuarloDeinterlaceType mode = QuarloDeinterlaceNone;
    // Pictures not marked as interlaced skip deinterlacing whatever the setting; for marked ones
    // an unset type means QuarloDeinterlaceGood.
    if (frame.interlaced_frame != 0) mode = deinterlace != QuarloDeinterlaceUnset ? deinterlace : QuarloDeinterlaceGood;

    // Two references to the same context are separate structures, so the data they point to is
    // compared, not the references.
    auto same_ctx = [](AVBufferRef const* a, AVBufferRef const* b) {
        return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && a->data == b->data);
    };
    // Copy on write: readers on other threads keep the description they hold.
    auto change = [&info](auto&& edit) {
        auto next = std::make_shared<APVideoCodecInfo>(*info);
        edit(*next);
        info = next;
    };
    if (!same_ctx(info->hw_frames_ctx, frame.hw_frames_ctx)) {
        change([&frame](APVideoCodecInfo& i) {
            av_buffer_unref(&i.hw_frames_ctx);
            if (frame.hw_frames_ctx != nullptr) i.hw_frames_ctx = av_buffer_ref(frame.hw_frames_ctx);
            i.pixelFormat = static_cast<uint16_t>(frame.format);
        });
    }
    if (info->width != tw || info->height != th) {
        change([tw, th](APVideoCodecInfo& i) {
            i.width = static_cast<uint16_t>(tw);
            i.height = static_cast<uint16_t>(th);
        });
    }

    quarlo::AvFrmSpecs src(frame);
    // Overrides go in first, so guessing fills only what neither the picture nor the overrides
    // give.
    src.override_with(overrideSpecs).guess_missing_specs();
    AVPixelFormat const sw_fmt = frame.sw_pix_fmt();
    quarlo::AvFrmSpecs target = quarlo::change_specs(src, sw_fmt, tw, th);
    target.set_csp(preset);

    std::string const filters =
        quarlo::deint_filter_chain(frame.width, frame.height, mode, tw, th, fieldOrder, nullptr);

    bool const hw = frame.hw_frames_ctx != nullptr;
    // The picture has to leave device memory if software output is asked for, if filters have work
    // to do or if the format is not CUDA. The description then names the software format and drops
    // its hardware context, and the download further down follows from that.
    if (hw && (swOutput || !filters.empty() || !is_cuda(frame.format)) && info->get_pix_fmt() != target.format) {
        change([&target, tw, th](APVideoCodecInfo& i) {
            i.pixelFormat = static_cast<uint16_t>(target.format);
            i.width = static_cast<uint16_t>(tw);
            i.height = static_cast<uint16_t>(th);
            av_buffer_unref(&i.hw_frames_ctx);
        });
    }
    // Comes after the choices above so that a format asked for by the host wins over them.
    if (requestedPixFmt >= 0 && requestedPixFmt != info->get_pix_fmt()) {
        if (quarlo::bitdepth(static_cast<AVPixelFormat>(requestedPixFmt)) != quarlo::bitdepth(target.format)) {
            QZ_ASSERT(false && "quarlo::bitdepth(requestedPixFmt_) == quarlo::bitdepth(out_specs.get_pix_fmt())");
        }
        target.format = static_cast<AVPixelFormat>(requestedPixFmt);
        change([this](APVideoCodecInfo& i) { i.pixelFormat = static_cast<uint16_t>(requestedPixFmt); });
    }
    // A transform is built for one source description. When that changes it is dropped here, and
    // the test below builds a new one if it is still needed.
    if (hwClut && !quarlo::same_specs(hwClut->src_specs(), src)) hwClut.reset();
    if (info->get_pix_fmt() == AV_PIX_FMT_NONE && target.format != AV_PIX_FMT_NONE) {
        change([&target](APVideoCodecInfo& i) { i.pixelFormat = static_cast<uint16_t>(target.format); });
    }
    if (is_cuda(frame.format) && !hwClut &&
        (requestedPixFmt >= 0 || target.format != src.format || target.colorspace != src.colorspace ||
         target.color_range != src.color_range || target.color_primaries != src.color_primaries ||
         target.color_trc != src.color_trc)) {
        dlog("VideoDecoder hwclut specs: %s", quarlo::to_str(target).c_str());
        hwClut = std::make_shared<quarlo::HWClutTransform>(src, target, chain.settings_, frame.hw_frames_ctx);
    }
    if (hwClut) frame = hwClut->transform(frame);

    quarlo::AvFrmSpecs const decoded(frame);
    if (!quarlo::same_specs(decoded, decodeSpecs)) {
        decodeSpecs = decoded;
        dlog("VideoDecoder decode specs: %s", quarlo::to_str(decoded).c_str());
        dlog("VideoDecoder source specs: %s", quarlo::to_str(src).c_str());
        outputSpecs.clear();
        outputPixFmt = -1;
    }
    AVPixelFormat out_fmt = info->sw_pix_fmt();
    // The filter chain's output needs a software format here; if the description gives none, the
    // decoded picture's own is taken.
    if (out_fmt == AV_PIX_FMT_NONE || is_hw(out_fmt)) out_fmt = sw_fmt;
    quarlo::AvFrmSpecs out_specs = quarlo::change_specs(src, out_fmt, info->width, info->height);
    out_specs.set_csp(preset);
    if (info->get_pix_fmt() != outputPixFmt || !quarlo::same_specs(out_specs, outputSpecs)) {
        dlog("VideoDecoder output specs: %s", quarlo::to_str(out_specs).c_str());
        outputSpecs = out_specs;
        outputPixFmt = info->get_pix_fmt();
    }
    // Published before the picture is pushed, so whoever takes it from the queue finds a
    // description at least this recent.
    set_out_info(info);

    // The chain is set up from the frame itself, so the overridden and guessed colour values have
    // to be written into it first.
    frame.colorspace = src.colorspace;
    frame.color_range = src.color_range;
    frame.color_primaries = src.color_primaries;
    frame.color_trc = src.color_trc;

    if (hw && !is_hw(outputSpecs.format)) frame.hwframe_transfer_data();
    if (chain.has_graph() && !chain.same_traits(frame, outputSpecs, filters.c_str())) {
        // The old graph no longer fits. Its end of stream is signalled and its last pictures are
        // taken out first; otherwise those a filter holds back would be lost.
        chain.push(nullptr);
        OutputBufferedFrames();
    }
    AVRational const tb{1, static_cast<int>(timescale)};
    if (chain.setup(frame, tb, outputSpecs, quarlo::VideoFilterChain::none, filters.c_str())) {
        dlog("VideoDecoder filters: %s", chain.filters_desc().c_str());
    }
    chain.push(&frame);
    OutputBufferedFrames();
}

void VideoDecoder::DrainFilters() {
    // The worker's pictures are in the chain once it is idle; a deinterlacer
    // holds the last one back until it sees the end of the stream.
    if (worker) worker->wait_until_finished();
    if (!chain.has_graph()) return;
    chain.push(nullptr);
    OutputBufferedFrames();
}

// Called from Process in the worker and from DrainFilters once the worker is idle, so the two
// calls do not overlap and lastOutPts needs no lock.
void VideoDecoder::OutputBufferedFrames() {
    QZ_ASSERT(context == nullptr || (context->pkt_timebase.num && context->pkt_timebase.den));
    for (;;) {
        auto out = std::make_shared<quarlo::AvFrm>();
        AVRational tb{0, 1};
        if (!chain.pull(out.get(), tb)) return;
        if (tb.den == 0) tb = AVRational{1, static_cast<int>(timescale)};
        // Every picture decoded goes on, however close to the one before
        // (screen recordings put some a millisecond apart): reducing the
        // rate is the frame-rate reducer's, which says what it left out.
        AVRational const ticks{1, static_cast<int>(timescale)};
        // Filters may count in a time base of their own. At a timescale of 25, a picture at 50 in
        // a base of 1/50 s goes out at 25.
        out->pts = av_rescale_q(out->pts, tb, ticks);
        APFrame* f = WrapFrame(out, mediaIndex, "VideoDecoder", false);
        // A picture lasts as long as its packet did: the last one of a
        // stream ends its stream.
        if (out->pkt_duration > 0) {
            f->dur = static_cast<uint64_t>(av_rescale_q(out->pkt_duration, tb, ticks));
        } else if (lastOutPts != INT64_MIN && out->pts > lastOutPts) {
            // A container that gives no durations (a transport stream): the
            // step from the picture before.
            f->dur = static_cast<uint64_t>(out->pts - lastOutPts);
        }
        if (out->key_frame == 1 || (out->key_frame == -1 && out->pict_type == AV_PICTURE_TYPE_I)) {
            out->key_frame = 0;
        }
        lastOutPts = out->pts;
        {
            // Decode reads this count through frames_out on the caller's side while the worker
            // raises it here.
            ScopeLock g(lock);
            ++framesOut;
        }
        FrameReady(f);
    }
}

// Takes over the frame: it goes to the queue, or is deleted at once when the decoder was made
// without one.
void VideoDecoder::FrameReady(APFrame* frame) {
    if (outQueue == nullptr) {
        delete frame;
        return;
    }
    outQueue->Put(frame, 0);
}

// Keeps a bare pointer to the decoder. That holds because the decoder's destructor waits for the
// worker's tasks before its members go.
VideoDecoderProcess::VideoDecoderProcess(VideoDecoder* decoder, quarlo::AvFrm const& frame)
    : decoder_(decoder), frame_(frame) {
    QZ_ASSERT(picture_has_data(frame_) && "frame_.has_data()");
}

void VideoDecoderProcess::execute(quarlo::Worker const&) {
    QZ_ASSERT(picture_has_data(frame_) && "frame_.has_data()");
    decoder_->Process(frame_);
}

// ---- AudioConverter ----------------------------------------------------------

std::shared_ptr<AudioConverter> MakeS16Converter(APAudioCodecInfo const& ai, int rate, int channels) {
    // Null tells the caller that there is nothing to convert, so it has to be tested before use.
    if (rate == static_cast<int>(ai.sampleRate) && channels == ai.channels && ai.sampleFormat == AV_SAMPLE_FMT_S16) {
        return nullptr;
    }
    return std::make_shared<AudioConverter>(static_cast<int>(ai.sampleRate), rate,
                                            static_cast<AVSampleFormat>(ai.sampleFormat), ai.channels, channels, -1);
}

AudioConverter::AudioConverter(int srcRate_, int dstRate_, AVSampleFormat srcFormat_, int srcChannels_,
                               int dstChannels_, long long srcLayout_)
    : srcChannels(srcChannels_), srcRate(srcRate_), dstRate(dstRate_), srcFormat(srcFormat_) {
    // Convert divides by the source's channel count and rate, so neither may be zero.
    QZ_THROW_IF(srcChannels <= 0 || srcRate <= 0 || dstRate <= 0);
    // Planar input is split into at most 16 planes.
    if (av_sample_fmt_is_planar(srcFormat) != 0 && srcChannels > 16) {
        QZ_FAIL("Unable to convert from indicated sample format");
    }
    AVChannelLayout in{};
    // A layout counts only if it has as many channels as the source: a stereo mask with 6 channels
    // falls back to the default for 6 and is logged. -1 means that none was given, and nothing is
    // logged.
    if (srcLayout_ != -1 && srcLayout_ > 0 &&
        av_channel_layout_from_mask(&in, static_cast<uint64_t>(srcLayout_)) == 0 && in.nb_channels == srcChannels) {
        srcLayout = srcLayout_;
    } else {
        int const given = srcLayout_ == -1 ? 0 : av_popcount64(static_cast<uint64_t>(srcLayout_));
        av_channel_layout_uninit(&in);
        in = default_layout(srcChannels);
        srcLayout = static_cast<long long>(layout_mask(in));
        if (srcLayout_ != -1) {
            log("%d Channels specified for layout %lld. Expected %d channels, using layout %lld instead.",
                srcChannels, srcLayout_, given, srcLayout);
        }
    }
    // Only three outputs exist: 1 gives mono, 2 to 5 give stereo, and every other number, 0
    // included, gives 5.1. So 4 becomes 2 channels and 8 becomes 6; dstChannels holds the real
    // count.
    if (dstChannels_ == 1) {
        dstChannels = 1;
        dstLayout = AV_CH_LAYOUT_MONO;
    } else if (dstChannels_ >= 2 && dstChannels_ <= 5) {
        dstChannels = 2;
        dstLayout = AV_CH_LAYOUT_STEREO;
    } else {
        dstChannels = 6;
        dstLayout = AV_CH_LAYOUT_5POINT1;
    }
    planar = av_sample_fmt_is_planar(srcFormat) != 0;
    AVChannelLayout out{};
    av_channel_layout_from_mask(&out, static_cast<uint64_t>(dstLayout));
    int err = swr_alloc_set_opts2(&swr, &out, AV_SAMPLE_FMT_S16, dstRate, &in, srcFormat, srcRate, 0, nullptr);
    // The resampler has its own copies of the layouts by now, so both can go whether or not it
    // could be made.
    av_channel_layout_uninit(&in);
    av_channel_layout_uninit(&out);
    if (err < 0 || swr == nullptr) {
        // Freed by hand because the destructor does not run when the constructor throws.
        swr_free(&swr);
        QZ_FAIL("Unable to convert from indicated sample format");
    }
    if (swr_init(swr) < 0) {
        swr_free(&swr);
        QZ_FAIL("Unable to init converter");
    }
}

AudioConverter::~AudioConverter() { swr_free(&swr); }

// Replaces the frame's data with interleaved 16-bit samples and its duration with their count at
// the new rate. The frame's times are left as they were.
void AudioConverter::Convert(APFrame* frame) {
    QZ_THROW_IF(frame == nullptr);
    int const bps = BytesPerAudioSample(srcFormat);
    size_t const bytes = frame->data.size();
    // The bytes hold the samples, whatever the duration claims.
    int64_t const count = bps > 0 ? static_cast<int64_t>(bytes / (static_cast<size_t>(bps) * srcChannels)) : 0;
    // The extra 1024 leave room for samples the resampler held back from earlier calls. 1024
    // samples from 44100 to 48000 Hz give 1114 + 1024 = 2138, or 8552 bytes in stereo.
    int64_t const room = static_cast<int64_t>(dstRate) * count / srcRate + 1024;
    size_t const outBytes = static_cast<size_t>(room) * dstChannels * 2;
    APData converted(outBytes);
    uint8_t* outPlanes[1] = {converted.bytes()};

    uint8_t const* inPlanes[16] = {};
    int const planes = planar ? std::min(srcChannels, 16) : 1;
    // Planes of equal length follow one another, as copy_decoded writes a block: in 8192 bytes of
    // planar stereo the second channel starts at byte 4096.
    size_t const part = planar ? bytes / static_cast<size_t>(srcChannels) : bytes;
    for (int i = 0; i < planes; ++i) inPlanes[i] = frame->data.bytes() + part * i;
    // Without samples the input is null, which makes the resampler give out what it still holds.
    // An empty frame therefore fetches the tail of a stream.
    int n = swr_convert(swr, outPlanes, static_cast<int>(room), count > 0 ? inPlanes : nullptr,
                        static_cast<int>(count));
    // A failed conversion counts as no output: the frame goes on empty, with a duration of 0, and
    // nothing is thrown.
    if (n < 0) n = 0;
    size_t const z = static_cast<size_t>(n) * dstChannels * 2;
    QZ_ASSERT(z <= converted.size());
    if (n > 0) {
        converted.shrink(z);
        frame->data = converted;
    } else {
        frame->data = APData();
    }
    frame->dur = static_cast<uint64_t>(n);
}
