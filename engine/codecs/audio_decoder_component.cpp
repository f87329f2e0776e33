#include "codecs/audio_decoder_component.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

#include "codecs/decoders.h"
#include "codecs/silent_aac.h"
#include "core/exception.h"
#include "codecs/dolby_tracks.h"
#include "media/aplofile.h"
#include "media/audio_trim.h"

namespace {
constexpr uint8_t kAudioDecoderHostMark = 8;
// A container's rounding of times (Matroska and FLV count milliseconds).
constexpr int64_t kRoundingUs = 2000;
// The longest gap filled with silence (about a minute at 48 kHz); a longer
// one is cut on.
constexpr long long kMaxFilledFrames = 3000;
// The longest overlap of sound over the sound before it that is cut off;
// a longer step back keeps its time.
constexpr int64_t kMaxOverlapMs = 500;
constexpr char const* kOverlapped = "left out where they lay over the sound before them";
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
    fill_trailing();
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

void AudioDecoderComponent::Consume(GraphMessage* m) {
    bool const qualifies = m->IsAudio() && (m->frame->flags & (AP_FRAME_DOLBY | kAudioDecoderHostMark)) == 0 &&
                           m->ai->codecID != 0;
    if (!qualifies) {
        // Where the media begins, for sound that begins after it.
        // Where the media begins, for sound that begins after it, and where
        // it ends, for sound that ends before it.
        if (m->IsVideo() && m->frame && m->ai && m->ai->sampleRate != 0 && !quarlo::edit_cut(*m->frame)) {
            quarlo::Time const t(m->frame->pts, m->ai->sampleRate);
            if (!audioSeen && (!firstPicture || t < *firstPicture)) firstPicture = t;
            quarlo::Time const end(m->frame->pts + static_cast<int64_t>(m->frame->dur), m->ai->sampleRate);
            if (!picturesEnd || *picturesEnd < end) picturesEnd = end;
            if (!lastPicture || *lastPicture < t) lastPicture = t;
        }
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
        fill_leading(m);
    }
    audioSeen = true;
    {
        LastSound& last = lastSound[a];
        last.bytes.assign(m->frame->data.bytes(), m->frame->data.bytes() + m->frame->data.size());
        last.ai = m->ai;
        last.vi = m->vi;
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
        // The decoder reports the source damaged here: the frame is lost,
        // with its span, in both modes (passed on, a player would hear
        // nothing there or lose its way in the frames after it). The frames
        // after it keep their times; as a validator, the gap it leaves is
        // filled like any other.
        lose_undecodable(*decoder, *m);
        m->Decref();
        return;
    }
    if (decoded == nullptr) {
        if (validator) {
            if (decoder->last_block_failed()) {
                lose_undecodable(*decoder, *m);
                m->Decref();
                return;
            }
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
void AudioDecoderComponent::lose_undecodable(AudioDecoder& decoder, GraphMessage const& m) {
    decoder.restart_time();
    // Nor is that gap filled with silence: the census names it lost.
    decodedEnd.erase(m.frame->mediaIndex);
    if (graph == nullptr || !graph->census_.declared(m.frame->mediaIndex)) return;
    int64_t const rate = m.ai->sampleRate;
    // What the source counted read of it (not the samples it marked to drop).
    int64_t const samples = quarlo::census_audio_samples(*m.frame);
    int64_t const from = m.frame->pts + quarlo::census_skipped(*m.frame);
    if (samples <= 0 || rate <= 0) return;
    // Read by nobody yet where its length was left to the decoder.
    if (quarlo::census_at_decoder(*m.frame)) {
        graph->census_.add_audio_in(m.frame->mediaIndex, samples, rate, quarlo::Time(from, rate));
    }
    graph->census_.add_audio_lost(m.frame->mediaIndex, samples, rate, "could not be decoded", quarlo::Time(from, rate),
                                  quarlo::Time(from + samples, rate));
}

// Where the track goes on: a frame within a container's rounding of where
// the one before ended is moved to follow on from it; any other keeps its
// time. A gap in the source stays a gap: filled with silent frames where
// the sound is AAC-LC, so that the slices keep continuous sound over it,
// and otherwise cut on (a discontinuity: the slicer ends the window before
// it and starts the next after it). A step back keeps its time too.
void AudioDecoderComponent::follow_on(GraphMessage* m) {
    int const a = m->frame->mediaIndex;
    APFrame& f = *m->frame;
    Moves& run = moves[a];
    int64_t& next = nextPts[a];
    int64_t const rate = m->ai->sampleRate;
    int64_t const rounding = std::max<int64_t>(1, rate * kRoundingUs / 1000000);
    if (next != -1 && next != f.pts && f.pts - next <= rounding && next - f.pts <= rounding) {
        if (run.frames++ == 0) {
            log("TRAK[%d] Calculated pts different than demuxer pts: framePTS %lld vs nextPTS %lld duration %lld new "
                "nextPTS %lld",
                a, static_cast<long long>(f.pts), static_cast<long long>(next), static_cast<long long>(f.dur),
                static_cast<long long>(next + static_cast<int64_t>(f.dur)));
        }
        run.by = next - f.pts;
        f.SetPts(next);
    } else if (next != -1 && f.pts > next) {
        end_moved_run(a, run);
        if (m->discont == 0) fill_gap(m, next);
    } else if (next != -1 && f.pts < next) {
        end_moved_run(a, run);
        log("TRAK[%d] a frame at %lld begins %lld ticks before the one before it ended: its time is kept", a,
            static_cast<long long>(f.pts), static_cast<long long>(next - f.pts));
    } else if (next == f.pts) {
        end_moved_run(a, run);
    }
    next = f.pts + static_cast<int64_t>(f.dur);
}

bool AudioDecoderComponent::leading_silence(GraphMessage const& m) {
    APAudioCodecInfo const& ai = *m.ai;
    APFrame const& f = *m.frame;
    int const rate = static_cast<int>(ai.sampleRate);
    int const channels = std::max<int>(ai.channels, 1);
    if (ai.codecID == AV_CODEC_ID_AAC &&
        quarlo::aac_object_type(ai.extradata.bytes(), ai.extradata.size(), f.data.bytes(), f.data.size()) == 2) {
        return !quarlo::silent_aac_frame(rate, channels).empty();
    }
    return !quarlo::silence_before(static_cast<int>(ai.codecID), rate, channels, ai.extradata.bytes(),
                                   ai.extradata.size(), f.data.bytes(), f.data.size())
                .bytes.empty();
}

void AudioDecoderComponent::fill_gap(GraphMessage* m, int64_t from, bool leading) {
    int const a = m->frame->mediaIndex;
    APFrame const& f = *m->frame;
    APAudioCodecInfo const& ai = *m->ai;
    int64_t const rate = ai.sampleRate;
    int64_t end = f.pts;  // where the silence ends
    int64_t gap = end - from;
    bool const lc = ai.codecID == AV_CODEC_ID_AAC &&
                    quarlo::aac_object_type(ai.extradata.bytes(), ai.extradata.size(), f.data.bytes(), f.data.size()) == 2;
    int const channels = std::max<int>(ai.channels, 1);
    std::vector<uint8_t> silent;
    // One codec frame in the track's ticks (1024 samples of AAC).
    int64_t frame = 0;
    if (lc) {
        silent = quarlo::silent_aac_frame(static_cast<int>(rate), channels);
        frame = rate > 0 ? 1024 : 0;
    } else if (leading) {
        // Before the sound begins there is nothing to cut on to: the
        // windows there must carry the track too, so other codecs get
        // silence of their own kind as well, made for what comes after it.
        quarlo::SilentFrame const made =
            quarlo::silence_before(static_cast<int>(ai.codecID), static_cast<int>(rate), channels, ai.extradata.bytes(),
                                   ai.extradata.size(), f.data.bytes(), f.data.size());
        silent = made.bytes;
        frame = made.samples;
        end += made.endShift;
        gap = end - from;
        if (!silent.empty() && made.firstGives > 0 && gap > 0) {
            // The first frame no longer starts the decoder: it gives the
            // samples its block shares with the made one before it, and is
            // timed where they lie (the source's samples in it, none it
            // would give as the first, keep their time).
            if (m->frame.use_count() > 1) m->frame = std::shared_ptr<APFrame>(m->frame->ShallowCopy());
            APFrame& first = *m->frame;
            int64_t const own = first.pts;
            int64_t const ownEnd = own + static_cast<int64_t>(first.dur);
            first.pts = first.dts = end;
            first.dur = static_cast<uint64_t>(made.firstGives);
            quarlo::census_mark_given(first, {{own, ownEnd}});
        }
    }
    long long const count = frame > 0 && gap > 0 ? (gap + frame / 2) / frame : 0;
    bool const adts = f.data.size() >= 7 && f.data.bytes()[0] == 0xFF && (f.data.bytes()[1] & 0xF6) == 0xF0;
    if (lc && !silent.empty() && adts) silent = quarlo::with_adts_header(silent, f.data.bytes(), f.data.size());
    if (silent.empty() || count > kMaxFilledFrames) {
        log("TRAK[%d] the source has no sound from %lld to %lld: the slices are cut on there", a,
            static_cast<long long>(from), static_cast<long long>(f.pts));
        m->discont = 1;
        return;
    }
    if (count == 0) return;
    if (gap * 1000 >= rate * 100) {
        log("TRAK[%d] the source has no sound from %lld to %lld: filled with silence", a, static_cast<long long>(from),
            static_cast<long long>(f.pts));
    }
    // Silent frames end where the sound goes on; the first begins within
    // half a frame of where the gap does.
    for (long long i = count; i > 0; --i) put_silent_frame(a, m->ai, m->vi, silent, end - i * frame, frame);
}

void AudioDecoderComponent::put_silent_frame(int a, std::shared_ptr<APAudioCodecInfo> const& ai,
                                             std::shared_ptr<APVideoCodecInfo> const& vi,
                                             std::vector<uint8_t> const& bytes, int64_t pts, int64_t dur) {
    auto fill = std::make_shared<APFrame>();
    fill->mediaIndex = static_cast<uint8_t>(a);
    fill->flags = AP_FRAME_KEY;
    fill->pts = fill->dts = pts;
    fill->dur = static_cast<uint64_t>(dur);
    fill->data.assign(bytes.data(), bytes.size());
    // No media the source gave: the census counts none of it out.
    quarlo::census_mark_given(*fill, {});
    auto* out = new GraphMessage();
    out->frame = fill;
    out->ai = ai;
    out->vi = vi;
    Put(out);
}

// Sound that ends before the pictures do (a source whose audio stops
// early) is silent after it, as before sound that begins late: the windows
// up to where the pictures end carry the track too. Compressed sound that
// passes on as it is gets silence of its own kind after its last frame;
// where none can be made, the graph is told to have it decoded (as for
// late sound), and decoded sound gets decoded silence, counted read.
void AudioDecoderComponent::fill_trailing() {
    if (!picturesEnd || !lastPicture) return;
    for (auto const& [a, last] : lastSound) {
        if (!last.ai || last.ai->sampleRate == 0) continue;
        int64_t const inRate = last.ai->sampleRate;
        int const channels = std::max<int>(last.ai->channels, 1);
        quarlo::SilentFrame made = quarlo::silence_after(static_cast<int>(last.ai->codecID), static_cast<int>(inRate),
                                                         channels, last.ai->extradata.bytes(),
                                                         last.ai->extradata.size(), last.bytes.data(), last.bytes.size());
        auto const info = outInfo.find(a);
        int64_t const rate = validator || info == outInfo.end() ? inRate : info->second->sampleRate;
        int64_t from = -1;
        if (validator) {
            if (auto const next = nextPts.find(a); next != nextPts.end()) from = next->second;
        } else if (auto const end = decodedEnd.find(a); end != decodedEnd.end() && rate > 0) {
            from = end->second.get(rate);
        }
        // Only where a picture begins after the sound has ended: a window
        // starts at a picture, so every one before holds sound already
        // (tracks cut at the same time, by a trim, end within a picture).
        int64_t const to = picturesEnd->get(rate);
        int64_t const gap = to - from;
        if (from < 0 || lastPicture->get(rate) <= from || gap > kMaxFilledFrames * 1024) continue;
        log("TRAK[%d] the sound ends %.3f s before the pictures: silence after it", a,
            static_cast<double>(gap) / static_cast<double>(rate));
        if (!validator) {
            if (made.bytes.empty() && graph != nullptr) {
                log("TRAK[%d] no silence of this sound's kind can be made: it is to be decoded", a);
                graph->SetInt("force_resample", 1);
            }
            if (info != outInfo.end()) put_silence(a, info->second, from, to);
            continue;
        }
        if (made.bytes.empty() || made.samples <= 0) {
            log("TRAK[%d] no silence of this sound's kind can be made: the windows after it carry no sound", a);
            continue;
        }
        bool const adts = last.bytes.size() >= 7 && last.bytes[0] == 0xFF && (last.bytes[1] & 0xF6) == 0xF0;
        if (last.ai->codecID == AV_CODEC_ID_AAC && adts) {
            made.bytes = quarlo::with_adts_header(made.bytes, last.bytes.data(), last.bytes.size());
        }
        // Silent frames begin where the sound ends; the last ends within a
        // frame of where the pictures do, never after it (a window of
        // silence alone would follow them where a window ends there).
        long long const count = gap / made.samples;
        for (long long i = 0; i < count; ++i) {
            put_silent_frame(a, last.ai, last.vi, made.bytes, from + i * made.samples, made.samples);
        }
    }
}

// Whether the first samples of a decoded frame can be cut off: samples side
// by side, or one block's planes one after the other.
bool AudioDecoderComponent::can_trim(APFrame const& f, AudioDecoder const& decoder, int format) {
    return av_sample_fmt_is_planar(static_cast<AVSampleFormat>(format)) == 0 || decoder.last_blocks() == 1 ||
           f.dur == 0;
}

// Cuts the first n samples off decoded frame f (fewer than it holds); what
// is left keeps its own time.
void AudioDecoderComponent::trim_front(APFrame& f, int64_t n, int format) {
    auto const fmt = static_cast<AVSampleFormat>(format);
    auto const samples = static_cast<size_t>(f.dur);
    size_t const cut = static_cast<size_t>(n);
    size_t const size = f.data.size();
    std::vector<uint8_t> kept;
    if (av_sample_fmt_is_planar(fmt) != 0) {
        // Each plane holds every sample of one channel.
        size_t const bytes = static_cast<size_t>(std::max(1, av_get_bytes_per_sample(fmt)));
        size_t const planes = samples > 0 ? size / (samples * bytes) : 0;
        for (size_t c = 0; c < planes; ++c) {
            uint8_t const* p = f.data.bytes() + c * samples * bytes;
            kept.insert(kept.end(), p + cut * bytes, p + samples * bytes);
        }
    } else {
        size_t const frame = samples > 0 ? size / samples : 0;
        kept.assign(f.data.bytes() + cut * frame, f.data.bytes() + size);
    }
    f.data.assign(kept.data(), kept.size());
    f.pts += n;
    f.dts = f.pts;
    f.dur -= static_cast<uint64_t>(n);
}

// Sound that begins after the pictures do (a source whose audio starts
// late) is silent before it: the slices of those windows hold that silence,
// as they hold a gap's. The pictures wait for it (the track synchroniser
// behind holds them until every track has something).
void AudioDecoderComponent::fill_leading(GraphMessage* m) {
    if (!firstPicture || m->ai->sampleRate == 0) return;
    int64_t const rate = m->ai->sampleRate;
    int64_t const from = firstPicture->get(rate);
    int64_t const gap = m->frame->pts - from;
    if (gap <= std::max<int64_t>(1, rate * kRoundingUs / 1000000) || gap > kMaxFilledFrames * 1024) return;
    log("TRAK[%d] the sound begins %.3f s after the pictures: silence before it", static_cast<int>(m->frame->mediaIndex),
        static_cast<double>(gap) / static_cast<double>(rate));
    if (validator) {
        fill_gap(m, from, true);
        return;
    }
    // Compressed sound that would pass on as it is (when nothing else asks
    // for it decoded) needs silence of its own kind before it: where none
    // can be made, the graph is told to have it decoded (the file job's
    // analysis run asks its graph so), and the windows before it carry
    // decoded silence, as here.
    if (m->ai->codecID != 0 && graph != nullptr && !leading_silence(*m)) {
        log("TRAK[%d] no silence of this sound's kind can be made: it is to be decoded", static_cast<int>(m->frame->mediaIndex));
        graph->SetInt("force_resample", 1);
    }
    // Up to where the decoded sound begins (past what the decoder drops at
    // its start, Opus's pre-skip, or a first Vorbis packet that gives
    // nothing), as a gap in the sound is filled: the stages behind put the
    // samples they are given one after the other.
    decodedEnd[m->frame->mediaIndex] = quarlo::Time(from, rate);
}

// Decoded sound: silence in the decoder's format, counted as read (the job's
// own media, as the slices hold it).
void AudioDecoderComponent::put_silence(int a, std::shared_ptr<APAudioCodecInfo> const& info, int64_t from,
                                        int64_t to) {
    int64_t const rate = info->sampleRate;
    int const channels = std::max(1, info->channels > 0 ? static_cast<int>(info->channels) : decoders[a]->channels());
    int const bytes = std::max(1, BytesPerAudioSample(info->sampleFormat));
    // Silence is zero in every sample format but unsigned 8-bit.
    auto const format = static_cast<AVSampleFormat>(info->sampleFormat);
    int const zero = format == AV_SAMPLE_FMT_U8 || format == AV_SAMPLE_FMT_U8P ? 0x80 : 0;
    for (int64_t at = from; at < to;) {
        int64_t const n = std::min<int64_t>(1024, to - at);
        auto fill = std::make_shared<APFrame>();
        fill->mediaIndex = static_cast<uint8_t>(a);
        fill->flags = AP_FRAME_KEY;
        fill->pts = fill->dts = at;
        fill->dur = static_cast<uint64_t>(n);
        size_t const size = static_cast<size_t>(n) * static_cast<size_t>(channels) * static_cast<size_t>(bytes);
        if (unsigned char* p = fill->data.alloc(size)) std::memset(p, zero, size);
        if (graph != nullptr && graph->census_.declared(fill->mediaIndex)) {
            graph->census_.add_audio_in(fill->mediaIndex, n, rate, quarlo::Time(at, rate));
        }
        auto* out = new GraphMessage();
        out->frame = fill;
        out->ai = info;
        Put(out);
        at += n;
    }
}

void AudioDecoderComponent::validate(GraphMessage* m, APFrame* decoded, bool dolbyCopy) {
    int const a = m->frame->mediaIndex;
    if (m->frame.use_count() > 1) m->frame = std::shared_ptr<APFrame>(m->frame->ShallowCopy());
    APFrame& f = *m->frame;
    Moves& run = moves[a];
    // Padding the container marks at the frame's end is no part of it.
    auto const discard = static_cast<uint64_t>(quarlo::audio_trim(f).discardTicks);
    // What the library decoder left out of the frame's start on its own
    // (Opus's pre-skip, at its first frame) is still in the frame that
    // passes on: the frame lasts it too.
    auto const dropped = static_cast<uint64_t>(decoders[a]->last_start_dropped());
    uint64_t const heard = decoded->dur > discard ? decoded->dur - discard : decoded->dur;
    uint64_t const whole = heard + dropped;
    if (f.dur != 0 && f.dur != whole) {
        if (run.durations++ == 0) {
            log("Calculated duration different than demuxer duration: %lld vs %lld", static_cast<long long>(f.dur),
                static_cast<long long>(whole));
        }
    } else if (f.dur != 0) {
        end_duration_run(a, run);
    }
    // A packet whose container did not say how long it lasts was counted in
    // by nobody yet: it is read now, as long as it decodes.
    if (quarlo::census_at_decoder(f) && graph != nullptr && graph->census_.declared(a) && m->ai->sampleRate != 0) {
        int64_t const skip =
            std::min<int64_t>(std::max<int64_t>(quarlo::audio_trim(f).skipTicks, static_cast<int64_t>(dropped)),
                              static_cast<int64_t>(whole));
        graph->census_.add_audio_in(a, static_cast<int64_t>(whole) - skip, m->ai->sampleRate,
                                    quarlo::Time(f.pts + skip, m->ai->sampleRate));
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
    AudioDecoder const& decoder = *decoders[a];
    if (info->channels == 0) {
        int const channels = decoder.channels();
        log("Missing channel count %d setting to decoder value %d\n", info->channels, channels);
        info->channels = static_cast<uint8_t>(channels);
    }
    // A stream that changed its rate, channels or sample format mid-way is
    // described as it now is, and its times count ticks of its rate: the
    // components behind convert it as it is, at its own time.
    int const rate = decoder.out_rate();
    int const channels = decoder.channels();
    int const format = decoder.sample_format();
    if ((rate > 0 && static_cast<uint32_t>(rate) != info->sampleRate) || (channels > 0 && channels != info->channels) ||
        format != info->sampleFormat) {
        log("TRAK[%d] the audio is now %d Hz, %d channels (was %u Hz, %d channels)", a, rate, channels,
            info->sampleRate, info->channels);
        auto next = std::make_shared<APAudioCodecInfo>(*info);
        if (rate > 0) next->sampleRate = static_cast<uint32_t>(rate);
        if (channels > 0) next->channels = static_cast<uint8_t>(channels);
        next->sampleFormat = static_cast<uint16_t>(format);
        info = next;
    }
    if (m->ai->sampleRate != 0 && info->sampleRate != m->ai->sampleRate) {
        decoded->pts = av_rescale(decoded->pts, info->sampleRate, m->ai->sampleRate);
        decoded->dts = decoded->pts;
    }
    // A gap in the source's sound (a pause, clips joined apart) is silence
    // at its own time, so that what follows keeps its time: the stages
    // behind put the samples they are given one after the other. A gap too
    // long to fill (over about a minute), or one the source's damage left
    // (the slices are cut there), is left as it is. Sound that begins over
    // the end of the sound before it (clips joined where the next begins a
    // little early) cannot be heard twice at once: the samples that lie
    // over it are left out, the others keep their time.
    int64_t over = 0;
    if (int64_t const rate = info->sampleRate; rate > 0) {
        int64_t const end = decoded->pts + static_cast<int64_t>(decoded->dur);
        auto const last = decodedEnd.find(a);
        if (last != decodedEnd.end() && m->discont == 0) {
            int64_t const from = last->second.get(rate);
            int64_t const gap = decoded->pts - from;
            int64_t const rounding = std::max<int64_t>(1, rate * kRoundingUs / 1000000);
            if (gap > rounding && gap <= kMaxFilledFrames * 1024) {
                if (gap * 1000 >= rate * 100) {
                    log("TRAK[%d] the source has no sound from %lld to %lld: filled with silence", a,
                        static_cast<long long>(from), static_cast<long long>(decoded->pts));
                }
                put_silence(a, info, from, decoded->pts);
            } else if (-gap > rounding && -gap <= rate * kMaxOverlapMs / 1000 &&
                       can_trim(*decoded, decoder, info->sampleFormat)) {
                over = std::min<int64_t>(-gap, static_cast<int64_t>(decoded->dur));
            }
        }
        if (over == 0 || last == decodedEnd.end() || end > last->second.get(rate)) decodedEnd[a] = quarlo::Time(end, rate);
    }
    // A packet whose container did not say how long it lasts was counted in
    // by nobody yet: it is read now, as it decoded.
    if (quarlo::census_at_decoder(*m->frame) && graph != nullptr && graph->census_.declared(a) && info->sampleRate != 0) {
        graph->census_.add_audio_in(a, static_cast<int64_t>(decoded->dur), info->sampleRate,
                                    quarlo::Time(decoded->pts, info->sampleRate));
    }
    if (over > 0) {
        log("TRAK[%d] %lld samples at %lld begin before the sound before them ended: %s", a,
            static_cast<long long>(over), static_cast<long long>(decoded->pts), kOverlapped);
        if (graph != nullptr && graph->census_.declared(a)) {
            graph->census_.add_audio_left_out(a, over, info->sampleRate, kOverlapped,
                                              quarlo::Time(decoded->pts, info->sampleRate));
        }
        if (over >= static_cast<int64_t>(decoded->dur)) {
            delete decoded;
            m->Decref();
            return;
        }
        trim_front(*decoded, over, info->sampleFormat);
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
