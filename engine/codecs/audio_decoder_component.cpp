#include "codecs/audio_decoder_component.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "codecs/decoders.h"
#include "core/exception.h"
#include "codecs/dolby_tracks.h"
#include "media/aplofile.h"
#include "media/audio_trim.h"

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

void AudioDecoderComponent::Cleanup() {
    for (auto& [a, run] : moves) {
        end_moved_run(a, run);
        end_duration_run(a, run);
    }
}

void AudioDecoderComponent::end_moved_run(int a, Moves& run) {
    if (run.frames > 1) {
        log("TRAK[%d] %lld frames in a row were moved to follow on (the last by %lld)", a, run.frames,
            static_cast<long long>(run.by));
    }
    run.frames = 0;
}

void AudioDecoderComponent::end_duration_run(int a, Moves& run) {
    if (run.durations > 1) log("TRAK[%d] %lld frames in a row took the decoder's duration", a, run.durations);
    run.durations = 0;
}

bool AudioDecoderComponent::lost_before(GraphMessage const* m, int64_t next) {
    // Media lost before a frame that carries a discontinuity (damaged input
    // left out) is a real gap, however short: closed, it would put this
    // track ahead of the others by the gap from there on. Less than 10 ms
    // (no audio frame is that short) is the container's rounding of times
    // (FLV counts milliseconds): that is closed as ever.
    int64_t const rate = m->ai ? m->ai->sampleRate : 0;
    return m->discont != 0 && next != -1 && rate > 0 && m->frame->pts - next > rate / 100;
}

bool AudioDecoderComponent::keeps_time(int a, int64_t pts, int64_t next, int64_t rate) {
    if (next == -1 || rate <= 0) return true;
    int64_t const d = pts - next;
    int64_t const half = rate * 500 / 1000;
    if (d > half) {
        end_moved_run(a, moves[a]);
        log("TRAK[%d] Gap detected, %lldms, will be retained", a, static_cast<long long>(d * 1000 / rate));
        return true;
    }
    if (d < -half) {
        // Moving it on would put this track behind every other one by the
        // whole jump, and its frames after the jump with it.
        end_moved_run(a, moves[a]);
        log("TRAK[%d] Time went back %lldms: the source restarted its clock, times kept", a,
            static_cast<long long>(-d * 1000 / rate));
        return true;
    }
    return false;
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
    if (!validator) {
        // The decoder counts its output on from the first input: a gap or a
        // restarted clock in the input must restart that count.
        int64_t& last = nextPts[a];
        if ((lost_before(m, last) || keeps_time(a, m->frame->pts, last, m->ai->sampleRate)) && last != -1) {
            decoder->restart_time();
        }
        last = m->frame->pts + static_cast<int64_t>(m->frame->dur);
    }
    APFrame* decoded = nullptr;
    try {
        if (validator && !quarlo::audio_trim(*m->frame).empty()) {
            // The compressed frame passes on whole: its duration is checked
            // against all of it, not against what is left once the samples
            // marked to drop are gone.
            APFrame whole(*m->frame);
            whole.props = Json::Value();
            decoded = decoder->Decode(&whole);
        } else {
            decoded = decoder->Decode(m->frame.get());
        }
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
            // It passes on as the source holds it, in its place: the frames
            // after it follow it, not the one before it (moved back on top
            // of it they would be written twice over the same time, and the
            // track would end early by its length).
            if (m->frame.use_count() > 1) m->frame = std::shared_ptr<APFrame>(m->frame->ShallowCopy());
            follow_on(m);
            Put(m);
        } else {
            lose_undecodable(*decoder, *m);
            m->Decref();
        }
        return;
    }
    if (decoded == nullptr) {
        if (validator) {
            Put(m);
        } else {
            // Errors are ignored, not the sound they cost.
            if (decoder->last_block_failed()) lose_undecodable(*decoder, *m);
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

// A frame the decoder refused is lost to the job, and the census says so.
// Its span is a gap: the output after it takes its time from its own input,
// not from where the last good frame ended (that would put the rest of the
// track early by this frame's length).
void AudioDecoderComponent::lose_undecodable(AudioDecoder& decoder, GraphMessage const& m) const {
    decoder.restart_time();
    if (graph == nullptr || !graph->census_.declared(m.frame->mediaIndex)) return;
    int64_t const rate = m.ai->sampleRate;
    auto const dur = static_cast<int64_t>(std::min<uint64_t>(m.frame->dur, INT64_MAX));
    graph->census_.add_audio_lost(m.frame->mediaIndex, dur, rate, "could not be decoded", quarlo::Time(m.frame->pts, rate),
                                  quarlo::Time(m.frame->pts + dur, rate));
}

// Where the track goes on: a frame close to where the one before ended is
// moved to follow on from it; a gap or a restarted clock keeps its time.
void AudioDecoderComponent::follow_on(GraphMessage* m) {
    int const a = m->frame->mediaIndex;
    APFrame& f = *m->frame;
    Moves& run = moves[a];
    int64_t& next = nextPts[a];
    if (next != -1 && next != f.pts && lost_before(m, next)) {
        end_moved_run(a, run);
    } else if (next != -1 && next != f.pts && !keeps_time(a, f.pts, next, m->ai->sampleRate)) {
        if (run.frames++ == 0) {
            log("TRAK[%d] Calculated pts different than demuxer pts: framePTS %lld vs nextPTS %lld duration %lld new "
                "nextPTS %lld",
                a, static_cast<long long>(f.pts), static_cast<long long>(next), static_cast<long long>(f.dur),
                static_cast<long long>(next + static_cast<int64_t>(f.dur)));
        }
        run.by = next - f.pts;
        f.SetPts(next);
    } else if (next == f.pts) {
        end_moved_run(a, run);
    }
    next = f.pts + static_cast<int64_t>(f.dur);
}

void AudioDecoderComponent::validate(GraphMessage* m, APFrame* decoded, bool dolbyCopy) {
    int const a = m->frame->mediaIndex;
    if (m->frame.use_count() > 1) m->frame = std::shared_ptr<APFrame>(m->frame->ShallowCopy());
    APFrame& f = *m->frame;
    Moves& run = moves[a];
    // Padding the container marks at the frame's end is no part of it.
    auto const discard = static_cast<uint64_t>(quarlo::audio_trim(f).discardTicks);
    uint64_t const whole = decoded->dur > discard ? decoded->dur - discard : decoded->dur;
    if (f.dur != 0 && f.dur != whole) {
        if (run.durations++ == 0) {
            log("Calculated duration different than demuxer duration: %lld vs %lld", static_cast<long long>(f.dur),
                static_cast<long long>(whole));
        }
    } else if (f.dur != 0) {
        end_duration_run(a, run);
    }
    f.dur = whole;
    follow_on(m);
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
