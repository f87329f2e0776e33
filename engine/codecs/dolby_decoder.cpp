/*
 * Turns AC-3 and E-AC-3 frames into pairs of 16-bit PCM frames, six-channel and stereo, inside the
 * live graph. The component keeps one decoder per track, made on the track's first message, and
 * all of them write to the one queue it owns. Consume empties that queue right after each
 * successful Decode, which ties the blocks to the message that produced them. Inside a decoder,
 * Decode sets aside the input's timing, receive_blocks collects what FFmpeg has ready, and
 * emit_block joins the two again. The track settings have to arrive before Init, which turns them
 * into the mask that Consume tests.
 */
#include "codecs/dolby_decoder.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

#include "core/exception.h"
#include "core/threadbase.h"
#include "codecs/dolby_tracks.h"
#include "media/aplofile.h"
#include "media/ff_error.h"

namespace {

// Goes into the evolution field of each block's record; DolbyEncoder::open prints it and decides
// nothing by it.
constexpr int32_t kDolbyDecoderEvolutionMode = 1;

// What a converter was made for: format, rate and input channel layout.
uint64_t dolby_decoder_key(AVFrame const& f) {
    // The mask member is meaningful just for native-order layouts; for other orders the channel
    // count stands in for it.
    uint64_t const mask = f.ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? f.ch_layout.u.mask
                                                                        : static_cast<uint64_t>(f.ch_layout.nb_channels);
    // Packs format from bit 0, rate from bit 8 and layout from bit 24. A 5.1 mask of 0x60F at
    // 48000 Hz (0xBB80) in planar float (8) gives 0x60FBB8008, so a change in one of the three
    // changes the key.
    return (mask << 24) ^ (static_cast<uint64_t>(f.sample_rate) << 8) ^ static_cast<uint64_t>(f.format);
}

}  // namespace

DolbyDecoder::DolbyDecoder(Queue* q, std::shared_ptr<APAudioCodecInfo> const& info_, bool, unsigned long long layout)
    : BaseAudioDecoder(info_), out(q) {
    // A null info is refused here too, before its fields are read below.
    if (!info || (info->codecID != AV_CODEC_ID_AC3 && info->codecID != AV_CODEC_ID_EAC3)) {
        throw new Error("ERR_UNKNOWN_AUDIO_CODEC");
    }
    AVCodec const* codec = avcodec_find_decoder(static_cast<AVCodecID>(info->codecID));
    if (codec == nullptr) throw new Error("ERR_UNKNOWN_AUDIO_CODEC");
    ctx = avcodec_alloc_context3(codec);
    decoded = av_frame_alloc();
    packet = av_packet_alloc();
    if (ctx == nullptr || decoded == nullptr || packet == nullptr) throw new Error("p_outbuf calloc error!");
    ctx->sample_rate = static_cast<int>(info->sampleRate);
    ctx->block_align = static_cast<int>(info->block_align);
    av_channel_layout_uninit(&ctx->ch_layout);
    // The layout is a hint for opening the decoder: 0, or a mask FFmpeg rejects, falls back to
    // 5.1. The converters go by the layout of the decoded frames instead.
    if (layout == 0 || av_channel_layout_from_mask(&ctx->ch_layout, layout) != 0) {
        av_channel_layout_from_mask(&ctx->ch_layout, AV_CH_LAYOUT_5POINT1);
    }
    if (!info->extradata.empty()) {
        size_t const n = info->extradata.size();
        // FFmpeg wants extradata allocated with its own allocator and followed by zeroed padding,
        // because its bit readers may run past the end. The context then owns the buffer and frees
        // it with itself.
        ctx->extradata = static_cast<uint8_t*>(av_mallocz(n + AV_INPUT_BUFFER_PADDING_SIZE));
        if (ctx->extradata == nullptr) throw new Error("p_outbuf calloc error!");
        std::memcpy(ctx->extradata, info->extradata.bytes(), n);
        ctx->extradata_size = static_cast<int>(n);
    }
    int const err = avcodec_open2(ctx, codec, nullptr);
    if (err < 0) throw new Error("ddpi_udc_open error %d", err);
    previous = std::make_unique<quarlo::dolby_dec_mdat>();
    // emit_block rewrites the same few fields of this record for each block, so the bytes it never
    // touches stay zero instead of being indeterminate.
    std::memset(previous.get(), 0, sizeof(quarlo::dolby_dec_mdat));
    log("Initialized dolby decoder");
}

DolbyDecoder::~DolbyDecoder() {
    // Blocks in ready are owned by this object until Decode hands them out; with an output queue
    // the list stays empty.
    for (APFrame* f : ready) delete f;
    swr_free(&swrSix);
    swr_free(&swrStereo);
    av_packet_free(&packet);
    av_frame_free(&decoded);
    avcodec_free_context(&ctx);
}

// Sends one frame and drains the decoder before returning. A null or empty input feeds nothing, so
// without an output queue such calls can be used to fetch the blocks still waiting in ready.
APFrame* DolbyDecoder::Decode(APFrame* in) {
    if (in != nullptr && !in->data.empty()) {
        // Keeps just the identity and timing of the input, not its bytes; emit_block takes these
        // copies oldest first to stamp the blocks.
        auto copy = std::make_unique<APFrame>();
        copy->mediaIndex = in->mediaIndex;
        copy->mediaSubIndex = in->mediaSubIndex;
        copy->flags = in->flags;
        copy->pts = in->pts;
        copy->dts = in->dts;
        copy->opaque = in->opaque;
        inputs.push_back(std::move(copy));
        if (av_new_packet(packet, static_cast<int>(in->data.size())) < 0) throw new Error("p_outbuf calloc error!");
        std::memcpy(packet->data, in->data.bytes(), in->data.size());
        int const err = avcodec_send_packet(ctx, packet);
        // FFmpeg keeps its own reference to packet data it still needs, so the packet can be
        // released and reused at once.
        av_packet_unref(packet);
        if (err < 0) {
            // A refused packet yields no block, so its copy has to go or each later block would
            // take the timing of the input before it.
            inputs.pop_back();
            throw new Error("dolby decode error %d", err);
        }
        // Taken after the push, so an unchanged size after receive_blocks means no block used up a
        // copy.
        size_t const waiting = inputs.size();
        receive_blocks();
        // A frame the decoder skipped (it conceals damage) has no block: its
        // copy must not date the next one.
        if (inputs.size() == waiting && !inputs.empty()) inputs.pop_back();
    }
    if (out != nullptr || ready.empty()) return nullptr;
    APFrame* first = ready.front();
    ready.pop_front();
    return first;
}

// Loops because one packet may release more than one block. EAGAIN is the normal end: the decoder
// wants more input.
void DolbyDecoder::receive_blocks() {
    for (;;) {
        int const err = avcodec_receive_frame(ctx, decoded);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return;
        if (err < 0) {
            // The frame the decoder gave up on has no block.
            if (!inputs.empty()) inputs.pop_front();
            throw new Error("dolby decode error %d", err);
        }
        emit_block(*decoded);
        av_frame_unref(decoded);
    }
}

// Reuses the converter while the key matches. swr and key must be the pair belonging to one
// output, six-channel or stereo, as both are replaced together.
SwrContext* DolbyDecoder::converter_for(AVFrame const& f, int channels, SwrContext*& swr, uint64_t& key) {
    uint64_t const k = dolby_decoder_key(f);
    if (swr != nullptr && key == k) return swr;
    swr_free(&swr);
    AVChannelLayout outLayout;
    AVChannelLayout inLayout;
    av_channel_layout_default(&outLayout, channels);
    int err = av_channel_layout_copy(&inLayout, &f.ch_layout);
    if (err >= 0) {
        // Input and output rates are equal, so no resampling delay builds up and n samples in give
        // n out, which emit_block insists on.
        err = swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_S16, f.sample_rate, &inLayout,
                                  static_cast<AVSampleFormat>(f.format), f.sample_rate, 0, nullptr);
    }
    if (err >= 0) err = swr_init(swr);
    av_channel_layout_uninit(&outLayout);
    av_channel_layout_uninit(&inLayout);
    if (err < 0) {
        // With the converter freed and the key not yet updated, the next block builds a new one
        // instead of using a half-made one.
        swr_free(&swr);
        throw new Error("dolby decode error %d", err);
    }
    key = k;
    return swr;
}

void DolbyDecoder::emit_block(AVFrame const& f) {
    int const n = f.nb_samples;
    if (n <= 0) throw new Error("Timeslice complete but no valid data on DolbyDecoder output %d", 0);
    std::unique_ptr<APFrame> const source =
        inputs.empty() ? nullptr : std::move(inputs.front());
    // Removes the entry whose pointer was just moved out. A further block from the same packet
    // then finds the list empty and is dated from nextPts.
    if (!inputs.empty()) inputs.pop_front();

    auto make = [&](int channels, SwrContext*& swr, uint64_t& key) {
        auto frame = std::make_unique<APFrame>();
        if (source) {
            frame->mediaIndex = source->mediaIndex;
            frame->mediaSubIndex = source->mediaSubIndex;
            frame->flags = source->flags;
            frame->opaque = source->opaque;
        } else {
            frame->mediaIndex = static_cast<uint8_t>(info->mediaIndex);
        }
        // With an input at pts 1000 that yields two blocks of 1536 samples, the first gets 1000
        // and the second 2536.
        frame->pts = frame->dts = source ? source->pts : nextPts;
        frame->dur = static_cast<uint64_t>(n);
        SwrContext* conv = converter_for(f, channels, swr, key);
        // Two bytes per value: 1536 samples take 18432 bytes for six channels and 6144 for stereo.
        auto* dst = frame->data.alloc(static_cast<size_t>(n) * channels * 2);
        // Interleaved output needs a single plane, whatever the channel count.
        uint8_t* planes[1] = {dst};
        int const got = swr_convert(conv, planes, n, const_cast<uint8_t const**>(f.extended_data), n);
        if (got != n) throw new Error("Timeslice complete but no valid data on DolbyDecoder output %d", channels == 6 ? 0 : 1);
        return frame;
    };
    // Both outputs are converted from the same decoded frame, each with its own converter, so the
    // stereo is mixed from the source layout and not from the six-channel copy.
    std::unique_ptr<APFrame> six = make(6, swrSix, swrSixKey);
    std::unique_ptr<APFrame> stereo = make(2, swrStereo, swrStereoKey);

    sampleRate = f.sample_rate;
    samplesDecoded += static_cast<uint64_t>(n);
    nextPts = six->pts + n;

    quarlo::dolby_dec_mdat& md = *previous;
    // DolbyEncoder reads this kind from the record to tell decoded Dolby input from plain PCM.
    md.inputKind = quarlo::kDolbyInputDecoded;
    md.evolution = kDolbyDecoderEvolutionMode;
    md.pts = six->pts;
    md.samples = static_cast<uint64_t>(n);
    md.status = 0;
    six->ddmd.assign(reinterpret_cast<unsigned char const*>(&md), sizeof md);
    // The stereo frame travels inside the six-channel one, so a single queue entry carries the
    // pair and they cannot get out of step.
    six->dolby_alt = std::shared_ptr<APFrame>(stereo.release());

    if (out != nullptr) {
        out->Put(six.release(), 0);
    } else {
        ready.push_back(six.release());
    }
}

// ---- DolbyDecoderComponent ------------------------------------------------------

DolbyDecoderComponent::DolbyDecoderComponent(bool b, char const* name) : QuarloComponent(name), flag(b) {}

// The queue holds raw pointers that belong to whoever takes them out, so frames still in it are
// deleted here.
DolbyDecoderComponent::~DolbyDecoderComponent() {
    while (decoded.Count() > 0) delete static_cast<APFrame*>(decoded.Get(-1));
}

void DolbyDecoderComponent::Init() {
    // The mask is computed once: a track enabled after this call has no effect until Init runs
    // again.
    dolbyIndexMask = quarlo::dolby_media_index_mask(graph, dolbyTrackMask);
}

void DolbyDecoderComponent::SetInt(char const* key, long long value) {
    if (key == nullptr) return;
    ScopeLock guard(lock);
    if (std::strcmp(key, "enableDolby") == 0) {
        // Tracks add up and no value removes one; 0 enables track 0 and does not switch anything
        // off.
        dolbyTrackMask |= quarlo::dolby_track_bit(value);
    } else if (std::strcmp(key, "ignoreErrors") == 0) {
        ignoreErrors = value != 0;
    } else if (std::strcmp(key, "resetDolbyDecoderOnFlush") == 0) {
        resetOnFlush = value != 0;
    }
}

std::shared_ptr<APAudioCodecInfo> const& DolbyDecoderComponent::rated(std::shared_ptr<APAudioCodecInfo>& info,
                                                                      int rate) {
    if (info->sampleRate != static_cast<uint32_t>(rate)) {
        if (info->sampleRate != 0) dlog("Dolby sample rate changed %d->%d", static_cast<int>(info->sampleRate), rate);
        // The shared pointer is swapped for a changed copy, since sent messages point at the old
        // info. The infos start at rate 0, so a track's first block gets its real rate this way.
        info = std::make_shared<APAudioCodecInfo>(*info);
        info->sampleRate = static_cast<uint32_t>(rate);
    }
    return info;
}

void DolbyDecoderComponent::Consume(GraphMessage* m) {
    bool const dolby = m->IsAudio() && (m->ai->codecID == AV_CODEC_ID_AC3 || m->ai->codecID == AV_CODEC_ID_EAC3) &&
                       quarlo::dolby_mask_has(dolbyIndexMask, m->frame->mediaIndex);
    if (!dolby) {
        Put(m);
        return;
    }
    GraphMessage* copy = m->Copy();
    m->Decref();
    int const track = copy->frame->mediaIndex;
    auto& decoder = decoders[track];
    if (!decoder) {
        try {
            // If this throws, the map entry stays null and the track's next message tries again.
            decoder = std::make_shared<DolbyDecoder>(&decoded, copy->ai, false, 0);
        } catch (...) {
            copy->Decref();
            throw;
        }
        started[track] = -1;
        auto six = std::make_shared<APAudioCodecInfo>(*copy->ai);
        // Both infos describe raw PCM, so the compressed codec's id must not be carried over from
        // the input.
        six->codecID = 0;
        six->sampleFormat = 1;
        six->sampleRate = 0;
        six->channels = 6;
        auto stereo = std::make_shared<APAudioCodecInfo>(*six);
        stereo->channels = 2;
        sixInfo[track] = six;
        stereoInfo[track] = stereo;
    }
    try {
        decoder->Decode(copy->frame.get());
    } catch (Error* e) {
        elog("%s", e->what());
        // Errors are thrown as pointers, so the one caught is deleted here before the general one
        // replaces it.
        delete e;
        copy->Decref();
        throw new Error("Dolby decoding error");
    }
    // One input may give no block, one or several; each becomes a six-channel message followed by
    // its stereo message.
    while (decoded.Count() > 0) {
        auto* six = static_cast<APFrame*>(decoded.Get(-1));
        std::shared_ptr<APFrame> const stereo = six->dolby_alt;
        // Detached before sending, so the stereo frame goes out once, as its own message.
        six->dolby_alt.reset();
        six->flags |= AP_FRAME_DOLBY;
        GraphMessage* first = copy->CopyWithFrame(six);
        first->ai = rated(sixInfo[track], decoder->sample_rate());
        Put(first);
        if (stereo) {
            GraphMessage* second = copy->CopyWithFrame(nullptr);
            // The frame already has a shared owner, so it is attached as one; a second owner made
            // from the raw pointer would delete it twice.
            second->frame = stereo;
            second->ai = rated(stereoInfo[track], decoder->sample_rate());
            Put(second);
        }
    }
    copy->Decref();
}
