/*
 * Brings raw audio to interleaved 16-bit stereo and, for tracks enabled for Dolby, also sends a
 * six-channel copy flagged AP_FRAME_DOLBY. Consume picks the path per message; converters and
 * descriptions are kept per media index, and track_state renews them when the input changes.
 * SetInt only gathers track bits, which Init turns into the index mask Consume reads, so tracks
 * must be enabled before Init.
 */
#include "codecs/dolby_conditioner.h"

#include <cstring>

#include "codecs/decoders.h"
#include "codecs/dolby_tracks.h"
#include "media/aplofile.h"

namespace {

constexpr uint8_t kConditionerHostMark = 8;

// Keeps the rate and all other fields of ai; sample format 1 is FFmpeg's interleaved signed
// 16-bit, which AudioConverter produces.
std::shared_ptr<APAudioCodecInfo> conditioner_info(APAudioCodecInfo const& ai, int channels) {
    auto info = std::make_shared<APAudioCodecInfo>(ai);
    info->channels = static_cast<uint8_t>(channels);
    info->sampleFormat = 1;
    return info;
}

// Both rates are the same, so a frame changes its sample format and channels but is not resampled.
std::shared_ptr<AudioConverter> conditioner_converter(APAudioCodecInfo const& ai, int channels) {
    int const rate = static_cast<int>(ai.sampleRate);
    return std::make_shared<AudioConverter>(rate, rate, static_cast<AVSampleFormat>(ai.sampleFormat), ai.channels,
                                            channels, -1);
}

}  // namespace

DolbyConditioner::DolbyConditioner(char const* name) : QuarloComponent(name) {}

DolbyConditioner::~DolbyConditioner() = default;

void DolbyConditioner::Init() {
    dolbyIndexMask = quarlo::dolby_media_index_mask(graph, dolbyTrackMask);
}

void DolbyConditioner::SetInt(char const* key, long long value) {
    if (key == nullptr || std::strcmp(key, "enableDolby") != 0) return;
    ScopeLock guard(lock);
    dolbyTrackMask |= quarlo::dolby_track_bit(value);
}

void DolbyConditioner::Consume(GraphMessage* m) {
    if (!m->IsAudio()) {
        Put(m);
        return;
    }
    int const b = m->frame->mediaIndex;
    // The order of these tests matters: an attached alternate is split off even when the audio is
    // compressed, and only raw PCM (codec 0) gets as far as the mask.
    if (m->frame->dolby_alt) {
        split_alternate(m);
    } else if (m->ai->codecID != 0) {
        Put(m);
    } else if ((m->frame->flags & AP_FRAME_DOLBY) != 0) {
        // The track brings its own Dolby PCM: it makes no more copies.
        if (b < 64) dolbyIndexMask &= ~(1ULL << b);
        Put(m);
    } else if (!quarlo::dolby_mask_has(dolbyIndexMask, b)) {
        plain_track(m);
    } else {
        dolby_track(m);
    }
}

void DolbyConditioner::split_alternate(GraphMessage* m) {
    int const b = m->frame->mediaIndex;
    auto& info = stereoInfo[b];
    if (!info) {
        info = std::make_shared<APAudioCodecInfo>(*m->ai);
        info->channels = 2;
    }
    std::shared_ptr<APFrame> const alt = m->frame->dolby_alt;
    GraphMessage* copy = m->Copy();
    copy->frame = alt;
    alt->dolby_alt.reset();
    copy->ai = info;
    // Other holders of this frame must not see its alternate vanish, so a shared frame is replaced
    // by a copy of its own first.
    if (m->frame.use_count() > 1) m->frame = std::shared_ptr<APFrame>(m->frame->ShallowCopy());
    m->frame->dolby_alt.reset();
    Put(m);
    Put(copy);
}

void DolbyConditioner::track_state(GraphMessage const* m, bool dolby) {
    int const b = m->frame->mediaIndex;
    APAudioCodecInfo const& ai = *m->ai;
    // The descriptions, made on the track's first frame, say the rate of
    // the samples they go with.
    auto const info = stereoInfo.find(b);
    // A new rate brings new description objects instead of edits to the old ones, which messages
    // already sent may still hold.
    if (info == stereoInfo.end() || info->second->sampleRate != ai.sampleRate) {
        stereoInfo[b] = conditioner_info(ai, 2);
        if (dolby) sixInfo[b] = conditioner_info(ai, 6);
    }
    // A converter made for other input would misread these samples.
    if (stereoConverter[b] && !stereoConverter[b]->Reads(ai)) stereoConverter[b].reset();
    if (sixConverter[b] && !sixConverter[b]->Reads(ai)) sixConverter[b].reset();
    // An empty converter tells the callers that the samples already fit: 16-bit interleaved 5.1
    // input gets a stereo converter here but no six-channel one below.
    if (!stereoConverter[b] && !(ai.channels == 2 && ai.sampleFormat == 1)) {
        stereoConverter[b] = conditioner_converter(ai, 2);
    }
    if (dolby && !sixConverter[b] && !(ai.channels == 6 && ai.sampleFormat == 1)) {
        sixConverter[b] = conditioner_converter(ai, 6);
    }
}

void DolbyConditioner::plain_track(GraphMessage* m) {
    // Marked frames leave with their samples, description and mark unchanged.
    if ((m->frame->flags & kConditionerHostMark) != 0) {
        Put(m);
        return;
    }
    int const b = m->frame->mediaIndex;
    track_state(m, false);
    if (auto const& conv = stereoConverter[b]) {
        if (m->frame.use_count() > 1) m->frame = std::shared_ptr<APFrame>(m->frame->ShallowCopy());
        conv->Convert(m->frame.get());
        m->ai = stereoInfo[b];
    }
    Put(m);
}

void DolbyConditioner::dolby_track(GraphMessage* m) {
    int const b = m->frame->mediaIndex;
    track_state(m, true);
    // The copy is taken before the stereo conversion below, which replaces the samples in place;
    // afterwards the six channels could only be made from two.
    GraphMessage* copy = m->Copy();
    if (auto const& conv = sixConverter[b]) {
        conv->Convert(copy->frame.get());
        copy->ai = sixInfo[b];
    }
    // Other flag bits survive: with only the host mark set, the copy ends with just AP_FRAME_DOLBY
    // and the stereo frame with 0.
    copy->frame->flags = static_cast<uint8_t>((copy->frame->flags & ~(AP_FRAME_DOLBY | kConditionerHostMark)) |
                                              AP_FRAME_DOLBY);
    Put(copy);
    if (m->frame.use_count() > 1) m->frame = std::shared_ptr<APFrame>(m->frame->ShallowCopy());
    if (auto const& conv = stereoConverter[b]) {
        conv->Convert(m->frame.get());
        m->ai = stereoInfo[b];
    }
    m->frame->flags = static_cast<uint8_t>(m->frame->flags & ~(AP_FRAME_DOLBY | kConditionerHostMark));
    Put(m);
}
