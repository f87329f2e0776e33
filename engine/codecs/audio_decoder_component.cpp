#include "codecs/audio_decoder_component.h"

#include <cstring>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "codecs/decoders.h"
#include "core/exception.h"
#include "codecs/dolby_tracks.h"
#include "media/aplofile.h"

namespace {
constexpr uint8_t kAudioDecoderHostMark = 8;
}  // namespace

AudioDecoderComponent::AudioDecoderComponent(bool validator_, char const* name)
    : QuarloComponent(name), validator(validator_) {}

AudioDecoderComponent::~AudioDecoderComponent() = default;

void AudioDecoderComponent::Init() {
    dolbyIndexMask = quarlo::dolby_media_index_mask(graph, dolbyTrackMask);
}

void AudioDecoderComponent::SetInt(char const* key, long long value) {
    if (key == nullptr) return;
    ScopeLock guard(lock);
    if (std::strcmp(key, "enableDolby") == 0) {
        dolbyTrackMask |= quarlo::dolby_track_bit(value);
    } else if (std::strcmp(key, "ignoreErrors") == 0) {
        ignoreErrors = value != 0;
    } else if (std::strcmp(key, "resetAudioDecoderOnFlush") == 0) {
        resetOnFlush = true;
    }
}

void AudioDecoderComponent::Flush() {
    if (!resetOnFlush) return;
    for (auto& [index, decoder] : decoders) decoder->restart_time();
}

void AudioDecoderComponent::Consume(GraphMessage* m) {
    bool const qualifies = m->IsAudio() && (m->frame->flags & (AP_FRAME_DOLBY | kAudioDecoderHostMark)) == 0 &&
                           m->ai->codecID != 0;
    if (!qualifies) {
        Put(m);
        return;
    }
    int const a = m->frame->mediaIndex;
    auto& decoder = decoders[a];
    if (!decoder) {
        try {
            decoder = std::make_shared<AudioDecoder>(m->ai, ignoreErrors, 0);
        } catch (...) {
            decoders.erase(a);
            Put(m);  // not lost: the graph fails behind it
            throw;
        }
        auto info = std::make_shared<APAudioCodecInfo>(*m->ai);
        info->codecID = 0;
        info->sampleFormat = static_cast<uint16_t>(decoder->sample_format());
        outInfo[a] = info;
        nextPts[a] = -1;
    }
    APFrame* decoded = nullptr;
    try {
        decoded = decoder->Decode(m->frame.get());
    } catch (Error* e) {
        int const before = errorCount++;
        if (before >= kToleratedErrors) {
            delete e;
            if (validator) {
                Put(m);
            } else {
                m->Decref();
            }
            throw new Error("Too many audio errors, the file is likely corrupt.");
        }
        log("Audio decoding error %d of %d tolerated: %s", errorCount, kToleratedErrors, e->what());
        delete e;
        if (validator) {
            Put(m);
        } else {
            m->Decref();
        }
        return;
    }
    if (decoded == nullptr) {
        if (validator) {
            Put(m);
        } else {
            m->Decref();
        }
        return;
    }
    int const codec = m->ai->codecID;
    bool const dolbyCopy = quarlo::dolby_mask_has(dolbyIndexMask, a) && codec != AV_CODEC_ID_AC3 && codec != AV_CODEC_ID_EAC3 &&
                           m->ai->channels >= 6;
    if (validator) {
        validate(m, decoded, dolbyCopy);
    } else {
        replace(m, decoded, dolbyCopy);
    }
}

void AudioDecoderComponent::validate(GraphMessage* m, APFrame* decoded, bool dolbyCopy) {
    int const a = m->frame->mediaIndex;
    if (m->frame.use_count() > 1) m->frame = std::shared_ptr<APFrame>(m->frame->ShallowCopy());
    APFrame& f = *m->frame;
    if (f.dur != 0 && f.dur != decoded->dur) {
        log("Calculated duration different than demuxer duration: %lld vs %lld", static_cast<long long>(f.dur),
            static_cast<long long>(decoded->dur));
    }
    f.dur = decoded->dur;
    int64_t& next = nextPts[a];
    if (next != -1 && next != f.pts) {
        int64_t const rate = m->ai->sampleRate;
        int64_t const d = f.pts - next;
        if (rate > 0 && d > rate * 500 / 1000) {
            log("TRAK[%d] Gap detected, %lldms, will be retained", a, static_cast<long long>(d * 1000 / rate));
        } else {
            log("TRAK[%d] Calculated pts different than demuxer pts: framePTS %lld vs nextPTS %lld duration %lld new "
                "nextPTS %lld",
                a, static_cast<long long>(f.pts), static_cast<long long>(next), static_cast<long long>(f.dur),
                static_cast<long long>(next + static_cast<int64_t>(f.dur)));
            f.SetPts(next);
        }
    }
    next = f.pts + static_cast<int64_t>(f.dur);
    if (dolbyCopy) {
        decoded->flags |= AP_FRAME_DOLBY;
        GraphMessage* copy = m->CopyWithFrame(decoded);
        copy->ai = outInfo[a];
        Put(copy);
    } else {
        delete decoded;
    }
    Put(m);
}

void AudioDecoderComponent::replace(GraphMessage* m, APFrame* decoded, bool dolbyCopy) {
    int const a = m->frame->mediaIndex;
    auto& info = outInfo[a];
    if (info->channels == 0) {
        int const channels = decoders[a]->channels();
        log("Missing channel count %d setting to decoder value %d\n", info->channels, channels);
        info->channels = static_cast<uint8_t>(channels);
    }
    m->ai = info;
    m->frame.reset(decoded);
    if (dolbyCopy) {
        GraphMessage* copy = m->Copy();
        copy->frame->flags |= AP_FRAME_DOLBY;
        Put(copy);
    }
    Put(m);
}
