/*
 * Turns raw audio messages into encoded ones while everything else passes through in place.
 * Consume sorts the messages: raw audio goes to encode_raw, which has prepare_encoder supply the
 * track's encoder, converts the samples in place, parks the message in pending_ and calls Encode.
 * Encode drains the encoder's queue through output_encoded, where the parked messages give up
 * their meta and flags, and output then slips in the held frames of delayed_ that come earlier.
 * Nearly all state sits in maps keyed by media index, and a changed time marker ends a track's
 * encoder. Flush, Cleanup and a discontinuity in Control end them all.
 */
#include "codecs/aenc_component.h"

#include "codecs/dolby_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/samplefmt.h>
}

#include "codecs/audio_encoder.h"
#include "codecs/decoders.h"
#include "core/exception.h"
#include "core/utils.h"
#include "graph/mediaindexprovider.h"
#include "media/aplofile.h"
#include "net/profile.h"

namespace {

// Bit 3 of a frame's flags: a mark hosts may set on the frames they feed.
constexpr uint8_t kHostMark = 1 << 3;
// The rate given to a ray whose own audio rate is below 1: its track is still encoded, from zeroed
// samples, and an encoder needs a usable rate.
constexpr int kSilenceKbps = 20;
// A gap in a track's audio up to this long inside one window is filled with
// silence (a window is a few seconds; its encoder holds at most 20).
constexpr int64_t kFilledGapSeconds = 10;
// The only rate the E-AC-3 encoder makes.
constexpr int kAencDolbyRate = 48000;

// 0 stands for "no capture time", so a missing, non-numeric or zero value is treated alike by
// output_encoded.
int64_t captured_of(Json::Value const& meta) {
    if (!meta.isObject()) return 0;
    Json::Value const& v = meta["captured"];
    return v.isNumeric() ? v.asInt64() : 0;
}

// The product is formed in 128 bits because a long stream's time multiplied by a sample rate can
// overflow 64. The division drops the fraction: 441 ticks at 44100 become 441 * 48000 / 44100 =
// 480 at 48000.
int64_t aenc_rescale(int64_t v, int64_t to, int64_t from) {
    return static_cast<int64_t>(static_cast<__int128>(v) * to / from);
}

}  // namespace

AudioEncoderComponent::AudioEncoderComponent(int codecId, int rayIndex, bool sixChannel, char const* name)
    : QuarloComponent(name), rayIndex_(rayIndex), codecId_(codecId), sixChannel_(sixChannel) {}

AudioEncoderComponent::~AudioEncoderComponent() {
    // After a failure Cleanup never ran: drop what is still held.
    for (auto& [track, msgs] : pending_) {
        for (GraphMessage* p : msgs) p->Decref();
    }
    for (auto& [track, set] : delayed_) {
        for (GraphMessage* d : set) d->Decref();
    }
    // The encoders were made with plain pointers to the queues, so they are dropped while the
    // queues still exist.
    encoders_.clear();
    // Frames in a queue are plain pointers that nobody else owns until output_encoded wraps them,
    // so the ones never taken are deleted here.
    for (auto& [track, q] : queues_) {
        while (q && q->Count() > 0) delete static_cast<APFrame*>(q->Get(-1));
    }
}

void AudioEncoderComponent::Init() {
    if (graph == nullptr) return;
    // Without output audio tracks meteredIndex_ stays -1, which meters every track. The primary
    // track is read once here, so "cms_primary_track" has to be set before Init to count.
    if (quarlo::output_audio_tracks_media_index_mask(graph->tracks_, graph->trackChanges_) != 0) {
        int primary = 0;
        {
            ScopeLock g(lock);
            primary = primaryTrack_;
        }
        meteredIndex_ = quarlo::output_audio_track_to_media_index(primary, graph->tracks_, graph->trackChanges_);
    }
}

void AudioEncoderComponent::SetStr(char const* key, char const* value) {
    if (key == nullptr || std::strcmp(key, "profileStr") != 0 || value == nullptr) return;
    ScopeLock g(lock);
    if (profileStr_.empty()) profileStr_ = value;
}

void AudioEncoderComponent::SetInt(char const* key, long long value) {
    if (key == nullptr || std::strcmp(key, "cms_primary_track") != 0) return;
    ScopeLock g(lock);
    primaryTrack_ = static_cast<int>(value);
}

bool AudioEncoderComponent::is_dolby_codec() const { return codecId_ == AV_CODEC_ID_EAC3; }

// The caller owns the result; new_encoder puts it straight into a shared_ptr.
BaseAudioEncoder* AudioEncoderComponent::NewDolbyEncoder(int mediaIndex, Queue* q,
                                                         std::shared_ptr<APAudioCodecInfo> const& ai, bool sixChannel,
                                                         std::string const& filename) {
    return new DolbyEncoder(mediaIndex, q, ai, sixChannel, filename);
}

void AudioEncoderComponent::Consume(GraphMessage* m) {
    bool const audio = m->IsAudio();
    // The time is kept together with its own rate, because the encoded frames it is compared with
    // may run at another one. It is noted first, since the flag may be cleared further down.
    if (audio && m->discont) discontTimes_.emplace_back(m->frame->pts, m->ai->sampleRate);

    if (audio && !m->IsEncoded()) {
        uint8_t const flags = m->frame->flags;
        // Each kind of encoder takes only its own raw audio: E-AC-3 wants frames with the Dolby
        // flag or the host mark, the other codecs want frames without the Dolby flag. What is not
        // wanted moves on for a later component.
        if (is_dolby_codec()) {
            if ((flags & (AP_FRAME_DOLBY | kHostMark)) == 0) {
                Put(m);
                return;
            }
            // The two-channel encoder leaves the Dolby PCM, flags and all,
            // for the six-channel one behind it.
            if (!sixChannel_) {
                Put(m->Copy());
                // The copy carries these marks onward. They are cleared on the original so that
                // the encoded frames made from it do not bring them a second time.
                m->discont = m->blackout = m->endVusk = m->startVusk = 0;
            }
        } else if ((flags & AP_FRAME_DOLBY) != 0) {
            Put(m);
            return;
        }
        encode_raw(m);
        return;
    }

    if (m->IsVideo() && m->tm) {
        // A picture of a new window ends the encoders of the old one before it is passed on, so
        // their last frames leave ahead of it. end_encoder only empties the map's values and
        // erases no entry, which keeps this loop valid.
        for (auto& [track, encoder] : encoders_) {
            if (encoder && markers_[track] != m->tm) end_encoder(track);
        }
        Put(m);
        return;
    }

    // Already encoded frames of a track that is also encoded here must wait, or they would
    // overtake output still inside the encoder. The map entry outlives its encoder, so frames
    // arriving between two windows are held as well.
    if (audio && encoders_.count(m->frame->mediaIndex) != 0) {
        delayed_[m->frame->mediaIndex].insert(m);
        return;
    }
    Put(m);
}

// Runs once, on the first raw message of a codec other than E-AC-3, since the profile needs that
// message's sample rate. Throws when no profile text was set or the ray does not exist.
void AudioEncoderComponent::choose_ray(GraphMessage const* m) {
    std::string profileStr;
    {
        ScopeLock g(lock);
        profileStr = profileStr_;
    }
    QZ_THROW_IF(profileStr.empty());
    if (rayIndex_ == -1) rayIndex_ = 0;
    auto profile = std::make_shared<Profile>(profileStr.c_str(), static_cast<int>(m->ai->sampleRate), true);
    if (rayIndex_ < 0 || rayIndex_ >= profile->ray_count) {
        throw new Error("[%s] Ray %d is not in the profile, which has %d rays", name.c_str(), rayIndex_,
                        profile->ray_count);
    }
    // Kept as a member because ray_ points into it.
    profile_ = profile;
    ray_ = profile_->rays[rayIndex_];
    if (ray_->aKbps < 1) {
        silence_ = true;
        ray_->aKbps = kSilenceKbps;
    }
}

// encoderInput_ must already hold the track's entry; prepare_encoder fills it before the first
// call.
std::shared_ptr<BaseAudioEncoder> AudioEncoderComponent::new_encoder(GraphMessage const* m, Queue* q) {
    int const track = m->frame->mediaIndex;
    // Every encoder of a track takes what its first one took, so that the
    // track's output stays as its description says.
    std::shared_ptr<APAudioCodecInfo> const& takes = encoderInput_[track];
    if (is_dolby_codec()) {
        std::string const filename = graph != nullptr ? graph->QueryStr("filename", "unknown") : "unknown";
        return std::shared_ptr<BaseAudioEncoder>(NewDolbyEncoder(track, q, takes, sixChannel_, filename));
    }
    int const srcChannels = takes->channels;
    // The output never has more channels than the input or than the ray allows: six channels with
    // a limit of 2 give 2, while mono stays mono.
    return std::make_shared<AudioEncoder>(static_cast<int>(takes->sampleRate), srcChannels,
                                          std::min(srcChannels, ray_->aMaxChannels), ray_->aKbps, track, q,
                                          static_cast<unsigned>(codecId_));
}

// Takes over the reference to m. Up to the push into pending_ each failure path releases it;
// afterwards output_encoded, Cleanup or the destructor does.
void AudioEncoderComponent::encode_raw(GraphMessage* m) {
    // Until the message is held as pending input its reference is ours to
    // release when no encoder can take it.
    try {
        // E-AC-3 never reads a ray, so for it ray_ stays null, silence_ stays false and no profile
        // is needed.
        if (!is_dolby_codec() && ray_ == nullptr) choose_ray(m);
        prepare_encoder(m);
    } catch (...) {
        m->Decref();
        throw;
    }
    int const track = m->frame->mediaIndex;
    APAudioCodecInfo const& takes = *encoderInput_[track];
    std::shared_ptr<AudioConverter>& converter = converters_[track];
    // A converter made for other input would misread these samples. Input
    // whose channels or rate changed is brought to what the encoder takes.
    if (!converter || !converter->Reads(*m->ai)) {
        std::shared_ptr<AudioConverter> next;
        try {
            // A null result means the samples already fit, so the message's own channel count is
            // the one to compare. The slot then stays null and the question is asked again for the
            // next message.
            next = MakeS16Converter(*m->ai, static_cast<int>(takes.sampleRate), takes.channels);
            if ((next ? next->output_channels() : m->ai->channels) != takes.channels) {
                throw new Error(
                    "[%s] Audio of track %d cannot be converted from %d channels to the %d its encoder takes",
                    name.c_str(), track, static_cast<int>(m->ai->channels), static_cast<int>(takes.channels));
            }
            // What the old converter still holds comes before these samples.
            encode_converter_tail(track, *encoders_[track]);
        } catch (...) {
            m->Decref();
            throw;
        }
        converter = next;
    }
    pending_[track].push_back(m);
    if (converter) {
        APFrame& f = *m->frame;
        if (m->ai->sampleRate != takes.sampleRate) {
            // Times follow the samples to the encoder's clock.
            f.pts = aenc_rescale(f.pts, takes.sampleRate, m->ai->sampleRate);
            f.dts = aenc_rescale(f.dts, takes.sampleRate, m->ai->sampleRate);
        }
        converter->Convert(&f);
        if (m->ai->sampleRate != takes.sampleRate) {
            // Renewed with each frame, so that a tail begins where the last converted frame ended:
            // pts 480000 with a duration of 1024 leaves 481024. The samples are dropped from the
            // copy.
            auto model = std::shared_ptr<APFrame>(f.ShallowCopy());
            model->data = APData();
            model->pts = model->dts = f.pts + static_cast<int64_t>(f.dur);
            model->dur = 0;
            tailModel_[track] = model;
        }
    }
    Encode(track, *encoders_[track], m);
}

void AudioEncoderComponent::prepare_encoder(GraphMessage const* m) {
    int const track = m->frame->mediaIndex;
    std::shared_ptr<BaseAudioEncoder> encoder = encoders_[track];
    // The window changed and no picture ended the encoder first. The queue and the converter stay
    // in use, so samples the converter still holds go into the new encoder.
    if (encoder && markers_[track] != m->tm) {
        // The flush has to come before markers_ changes, because output_encoded stamps each frame
        // with the marker stored there.
        Encode(track, *encoder, nullptr);
        size_t waiting = 0;
        for (auto const& [t, msgs] : pending_) waiting += msgs.size();
        dlog("finished audio encode. frameQ size: %d", static_cast<int>(waiting));
        encoders_[track].reset();
        given_.erase(track);
        encoder = new_encoder(m, queues_[track].get());
        encoders_[track] = encoder;
        markers_[track] = m->tm;
    } else if (!encoder) {
        auto q = std::make_shared<Queue>(-1);
        // The encoders take 16-bit samples: other formats are converted, keeping
        // the channels and the rate. E-AC-3 is made at 48 kHz only: sound at
        // another rate is brought to it (its times follow, as for any change
        // of rate), or it would play at the wrong speed.
        int const rate = is_dolby_codec() ? kAencDolbyRate : static_cast<int>(m->ai->sampleRate);
        std::shared_ptr<AudioConverter> const converter = MakeS16Converter(*m->ai, rate, m->ai->channels);
        converters_[track] = converter;
        auto takes = std::make_shared<APAudioCodecInfo>(*m->ai);
        takes->sampleRate = static_cast<uint32_t>(rate);
        if (converter) {
            takes->sampleFormat = AV_SAMPLE_FMT_S16;
            takes->channels = static_cast<uint8_t>(converter->output_channels());
        }
        encoderInput_[track] = takes;
        encoder = new_encoder(m, q.get());
        std::shared_ptr<APAudioCodecInfo> info(encoder->GetOutputCodecInfo());
        if (converter) {
            info->sampleFormat = AV_SAMPLE_FMT_S16;
            info->channels = static_cast<uint8_t>(encoder->destChannels);
        }
        // Stored only once the encoder and its output description exist. If making either throws,
        // the encoder slot is still null and the next message tries again.
        queues_[track] = q;
        encoders_[track] = encoder;
        outInfo_[track] = info;
        markers_[track] = m->tm;
    }
}

// One input may yield no encoded frame or several. Messages that yield none stay in pending_ until
// a later call produces output.
void AudioEncoderComponent::Encode(int track, BaseAudioEncoder& encoder, GraphMessage const* m) {
    if (m != nullptr) {
        APFrame* const f = m->frame.get();
        std::unique_ptr<APFrame> silent;
        if (silence_) {
            silent = std::make_unique<APFrame>();
            silent->mediaIndex = f->mediaIndex;
            silent->dts = f->dts;
            silent->pts = f->pts;
            silent->dur = f->dur;
            silent->flags = f->flags;
            silent->opaque = f->opaque;
            if (unsigned char* p = silent->data.alloc(f->data.size())) std::memset(p, 0, f->data.size());
        }
        if (meteredIndex_ == -1 || meteredIndex_ == f->mediaIndex) {
            size_t const n = f->data.size() / (2 * static_cast<size_t>(std::max(1, encoder.srcChannels)));
            auto const* s = reinterpret_cast<int16_t const*>(f->data.bytes());
            for (size_t i = 0; i < n; ++i) volumeSum_ += std::abs(static_cast<int>(s[i]));
            volumeCount_ += static_cast<int64_t>(n);
        }
        if (codecId_ == AV_CODEC_ID_FLAC) {
            // Samples moved to another rate reach the encoder late (a
            // converter holds some back): their times place no silence.
            auto const takes = encoderInput_.find(track);
            bool const fills = m->ai && takes != encoderInput_.end() && takes->second &&
                               m->ai->sampleRate == takes->second->sampleRate && tailModel_.count(track) == 0;
            // Has to run before f is encoded, as it may feed the encoder silence that belongs
            // ahead of f.
            note_given(track, encoder, *f, fills);
        }
        encoder.Encode(silent ? silent.get() : f);
    } else {
        encoder.Encode(nullptr);
    }
    // Shared by all frames of this drain, so that only the first one of a flush carries the
    // volume.
    bool meterReported = false;
    while (encoder.outQ->Count() > 0) {
        auto* encoded = static_cast<APFrame*>(encoder.outQ->Get(-1));
        if (encoded != nullptr) output_encoded(track, encoded, m == nullptr, meterReported);
    }
}

void AudioEncoderComponent::note_given(int track, BaseAudioEncoder& encoder, APFrame const& f, bool fills) {
    // The encoder puts the samples it is given one after the other from the
    // first one's time on. A gap in the track's times (a host that sent no
    // audio for a while) is filled with silence first, so that the audio
    // after it keeps its time beside the pictures; the window's slice then
    // holds the silence, and the census counts only the given samples.
    auto const samples = static_cast<int64_t>(f.data.size() / (2 * static_cast<size_t>(std::max(1, encoder.srcChannels))));
    Given& given = given_[track];
    // The first samples set the origin, so no silence is ever put before them.
    if (given.spans.empty()) given.next = f.pts;
    int64_t const gap = f.pts - given.next;
    int64_t const rate = encoderInput_[track] ? static_cast<int64_t>(encoderInput_[track]->sampleRate) : 48000;
    // With next at 2048 and a frame at 3072, 1024 ticks are filled. An overlap or a gap beyond the
    // limit is not: next then stays where it is and the samples are noted as following directly,
    // just as the encoder places them.
    if (fills && gap > 0 && gap <= kFilledGapSeconds * rate) {
        // Gaps shorter than a millisecond, under 48 ticks at 48000, are filled without a log line.
        if (gap * 1000 >= rate) {
            log("[%s] track %d has no audio from %lld to %lld: filled with silence", name.c_str(), track,
                static_cast<long long>(given.next), static_cast<long long>(f.pts));
        }
        APFrame fill;
        fill.mediaIndex = f.mediaIndex;
        fill.dts = fill.pts = given.next;
        fill.dur = static_cast<uint64_t>(gap);
        size_t const bytes = static_cast<size_t>(gap) * 2 * static_cast<size_t>(std::max(1, encoder.srcChannels));
        if (unsigned char* p = fill.data.alloc(bytes)) std::memset(p, 0, bytes);
        encoder.Encode(&fill);
        given.next = f.pts;
    }
    // Touching samples extend the last span; after a fill a new one starts. Two frames of 1024
    // from 0 give [0, 2048), and a third at 3072 adds [3072, 4096), which leaves the silence
    // outside both.
    if (!given.spans.empty() && given.spans.back().second == given.next) {
        given.spans.back().second += samples;
    } else {
        given.spans.emplace_back(given.next, given.next + samples);
    }
    given.next += samples;
}

// Takes ownership of encoded. The first frame to come out after some input absorbs every raw
// message waiting on the track; the ones after it find pending empty and fall back on the last
// timing and capture time seen.
void AudioEncoderComponent::output_encoded(int track, APFrame* encoded, bool flushing, bool& meterReported) {
    auto* out = new GraphMessage();
    out->frame.reset(encoded);
    try {
        bool absorbed = false;
        int64_t firstCaptured = 0;
        auto& pending = pending_[track];
        while (!pending.empty()) {
            GraphMessage* p = pending.front();
            pending.pop_front();
            Json::Value const meta = p->GetMeta();
            {
                ScopeLock g(out->lock);
                UpdateJSONDict(out->meta, meta);
            }
            out->discont |= p->discont;
            out->blackout |= p->blackout;
            out->endVusk |= p->endVusk;
            out->startVusk |= p->startVusk;
            lastTiming_ = p->GetTimingData();
            // The frame gets the timing of the oldest message it absorbs, while lastTiming_ moves
            // on to the newest for frames that absorb none.
            if (!absorbed) out->SetTimingData(lastTiming_);
            absorbed = true;
            int64_t const captured = captured_of(meta);
            if (captured > 0) lastCapture_ = captured;
            if (firstCaptured == 0) firstCaptured = captured;
            p->Decref();
        }
        if (!absorbed) out->SetTimingData(lastTiming_);
        {
            ScopeLock g(out->lock);
            // Fills in a capture time only where the merged meta has none, preferring the first
            // one found among the absorbed messages.
            if (captured_of(out->meta) == 0) {
                int64_t const captured = firstCaptured != 0 ? firstCaptured : lastCapture_;
                if (captured != 0) out->meta["captured"] = static_cast<Json::Int64>(captured);
            }
        }

        out->ai = outInfo_[track];
        QZ_ASSERT(out->ai);
        // A FLAC frame's time is its samples' time (the codec holds none
        // back): the slice writer counts the given ones among them, not the
        // silence the encoder filled the window's first and last frames with.
        auto const given = given_.find(track);
        if (codecId_ == AV_CODEC_ID_FLAC && given != given_.end() && (encoded->flags & AP_FRAME_DOLBY) == 0) {
            quarlo::census_mark_given(*encoded, given->second.spans);
        }
        out->tm = markers_[track];

        if (flushing && !meterReported && (meteredIndex_ == -1 || meteredIndex_ == track)) {
            meterReported = true;
            int const percent = TakeVolumePercent();
            {
                ScopeLock g(out->lock);
                // Other fields already present in "_status" are kept; only the volume is set.
                Json::Value status = out->meta.isObject() && out->meta["_status"].isObject() ? out->meta["_status"]
                                                                                            : Json::Value(Json::objectValue);
                status["vol"] = percent;
                out->meta["_status"] = status;
            }
            if (graph != nullptr) graph->SetInt("ustatus_vol", percent);
        }

        if ((encoded->flags & AP_FRAME_DOLBY) == 0 && !discontTimes_.empty()) {
            quarlo::Time const start = out->GetPts();
            quarlo::Time const end = start + out->GetDur();
            discontTimes_.remove_if([&](quarlo::Time const& t) { return t < end; });
            out->discont = 1;
        }
    } catch (...) {
        out->Decref();
        throw;
    }
    // Outside the try block, because Put passes the message on and it must not be released here
    // afterwards.
    output(out);
}

void AudioEncoderComponent::output(GraphMessage* out) {
    int const key = out->ai ? out->ai->mediaIndex : out->frame->mediaIndex;
    auto it = delayed_.find(key);
    if (it != delayed_.end()) {
        Delayed& held = it->second;
        quarlo::less<GraphMessage*> const before;
        // Held frames that sort before out leave first; the rest wait for a later output or for
        // release_delayed.
        while (!held.empty() && before(*held.begin(), out)) {
            GraphMessage* d = *held.begin();
            held.erase(held.begin());
            Put(d);
        }
    }
    Put(out);
}

// Maps the mean level from -96..0 dB to 0..100. A mean of 3276.7 is about -20 dB, so (96 - 20) /
// 96 gives 79. The floor of 0.1 keeps the logarithm finite for pure silence, which ends at 0.
int AudioEncoderComponent::TakeVolumePercent() {
    if (volumeCount_ == 0) return 0;
    double const mean = static_cast<double>(volumeSum_) / static_cast<double>(volumeCount_);
    volumeSum_ = volumeCount_ = 0;
    double const db = std::ceil(200.0 * std::log10(std::max(mean, 0.1) / 32767.0)) / 10.0;
    double const p = (db + 96.0) / 96.0 * 100.0;
    if (p <= 0) return 0;
    if (p > 100) return 100;
    return static_cast<int>(p + 0.5);
}

void AudioEncoderComponent::end_encoder(int track) {
    std::shared_ptr<BaseAudioEncoder> encoder = encoders_[track];
    if (!encoder) return;
    // The converter's last samples must go in before the null frame ends the encoder's input.
    encode_converter_tail(track, *encoder);
    Encode(track, *encoder, nullptr);
    encoders_[track].reset();
    queues_[track].reset();
    given_.erase(track);
}

void AudioEncoderComponent::encode_converter_tail(int track, BaseAudioEncoder& encoder) {
    auto const it = tailModel_.find(track);
    if (it == tailModel_.end()) return;
    std::shared_ptr<APFrame> const model = it->second;
    // Model and converter are both removed before any work, so a tail is encoded once only. The
    // local pointer keeps the converter alive for the loop below.
    tailModel_.erase(it);
    std::shared_ptr<AudioConverter> const converter = converters_[track];
    if (!converter) return;
    converters_[track].reset();
    // Its ai is left unset, which makes Encode skip gap filling for these late samples.
    auto* tail = new GraphMessage();
    try {
        tail->frame = std::shared_ptr<APFrame>(model->ShallowCopy());
        // A rate change holds back its last samples until its converter is
        // given no input.
        std::vector<unsigned char> held;
        for (;;) {
            APFrame more;
            converter->Convert(&more);
            if (more.data.empty()) break;
            held.insert(held.end(), more.data.bytes(), more.data.bytes() + more.data.size());
            tail->frame->dur += more.dur;
        }
        if (!held.empty()) {
            tail->frame->data.assign(held.data(), held.size());
            Encode(track, encoder, tail);
        }
    } catch (...) {
        tail->Decref();
        throw;
    }
    // The tail never enters pending_, so no output releases it and this method has to.
    tail->Decref();
}

void AudioEncoderComponent::release_delayed(int track) {
    auto it = delayed_.find(track);
    if (it == delayed_.end()) return;
    Delayed held;
    // Emptied before the messages are passed on; the set's own order then gives them out in
    // sequence.
    held.swap(it->second);
    for (GraphMessage* d : held) Put(d);
}

void AudioEncoderComponent::end_all() {
    for (auto& [track, encoder] : encoders_) {
        end_encoder(track);
        // Comes after the encoder's end, so that its last frames could still be merged with the
        // held ones. Frames are held only for tracks with an entry in encoders_, so this loop
        // reaches them all.
        release_delayed(track);
    }
}

void AudioEncoderComponent::Control(GraphMessage* m) {
    // The message is passed on only after the last encoded frames of what came before it.
    if (m->discont) Cleanup();
    Put(m);
}

void AudioEncoderComponent::Flush() { end_all(); }

void AudioEncoderComponent::Cleanup() {
    end_all();
    for (auto& [track, msgs] : pending_) {
        for (GraphMessage* p : msgs) p->Decref();
        // Cleared so that the destructor, or another Cleanup, does not release the same messages
        // again.
        msgs.clear();
    }
}
