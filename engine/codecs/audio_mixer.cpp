/*
 * Lays the samples of several mono inputs side by side in interleaved frames of 1024 samples and
 * folds finished frames to stereo. Init gives the inputs a column (their slot) and a row of
 * weights, so it has to run before Consume. Consume brings samples to the output's format and
 * rate, and place writes them at that input's own running position, into frames that output_for
 * finds or creates. A frame waits in pending until every column has reached its end;
 * release_complete then sends it through finish. Cleanup empties the converters and sends what is
 * left.
 */
#include "codecs/audio_mixer.h"

#include <algorithm>
#include <cstring>

#include "codecs/audio_mix.h"
#include "codecs/decoders.h"
#include "core/exception.h"
#include "core/utils.h"
#include "media/aplofile.h"

namespace {

// (left, right) weights in thousandths of each channel position.
void audio_mixer_weights(int position, int64_t& left, int64_t& right) {
    // 707 thousandths is about 1/sqrt(2), so a centred input keeps its power when split over two
    // speakers: a sample of 10000 at position 2 adds 7070 to both sides.
    switch (position) {
        case 0: left = 1000; right = 0; break;
        case 1: left = 0; right = 1000; break;
        case 2: left = 707; right = 707; break;
        case 3: left = 100; right = 100; break;
        case 4:
        case 6: left = 500; right = 0; break;
        case 5:
        case 7: left = 0; right = 500; break;
        // An input at an unlisted position is silent but still occupies a column, so frames wait
        // for its samples too.
        default: left = 0; right = 0; break;
    }
}

}  // namespace

AudioMixer::AudioMixer(int, quarlo::AMix const& mix, char const* name) : QuarloComponent(name) {
    std::fill(std::begin(channelPosition), std::end(channelPosition), -1);
    std::fill(std::begin(slot), std::end(slot), -1);
    std::fill(std::begin(position), std::end(position), 0);
    for (auto const& [track, channel] : mix.trackToChannel) {
        // Both arrays filled from this map have 64 entries; a track outside them is dropped
        // without an error.
        if (track < 0 || track > 63) continue;
        channelPosition[track] = channel;
        mixedTracks.insert(track);
    }
    for (auto& row : weights) row[0] = row[1] = 0;
}

AudioMixer::~AudioMixer() {
    for (auto& [start, p] : pending) p.message->Decref();
}

void AudioMixer::Init() {
    // weights has kMaxInputs rows, so this has to be checked before the loop below fills them.
    if (mixedTracks.size() > static_cast<size_t>(kMaxInputs)) {
        QZ_FAIL("AudioMixer: %d mixed tracks, at most %d can be mixed", static_cast<int>(mixedTracks.size()),
                kMaxInputs);
    }
    std::fill(std::begin(slot), std::end(slot), -1);
    std::fill(std::begin(position), std::end(position), 0);
    for (auto& c : converters) c.reset();
    inputCount = 0;
    inputMask = 0;
    int newAudioTrack = -1;
    // Columns follow ascending track numbers: mixed tracks 2 and 5 get slots 0 and 1. From here on
    // slot, position, converters and inputMask are indexed by media index, not by audio track
    // number.
    for (int track = 0; track < 64; ++track) {
        if (mixedTracks.count(track) == 0) continue;
        int const index = quarlo::audio_track_to_media_index(track, graph->tracks_);
        if (index < 0 || index > 63) QZ_FAIL("AudioMixer: mixed audio track %d does not exist", track);
        slot[index] = inputCount;
        audio_mixer_weights(channelPosition[track], weights[inputCount][0], weights[inputCount][1]);
        inputMask |= 1ULL << index;
        ++inputCount;
        // The last assignment stays, so the output takes over the media index of the
        // highest-numbered mixed track.
        newAudioTrack = index;
    }
    QZ_THROW_IF(newAudioTrack == -1);
    outInfo = std::make_shared<APAudioCodecInfo>();
    outInfo->mediaIndex = static_cast<uint8_t>(newAudioTrack);
    outInfo->codecID = 0;
    outInfo->sampleFormat = 1;
    outInfo->channels = 2;
    outInfo->sampleRate = static_cast<uint32_t>(graph->QueryInt("sampleRate"));
    // The inputs folded into the output no longer count as output tracks.
    for (int index = 0; index < 64; ++index) {
        if (index != newAudioTrack && (inputMask >> index & 1) != 0) {
            graph->trackChanges_.note_subtrack(index, MediaIndexProvider::E_AUDIO_TRACK);
        }
    }
}

void AudioMixer::Consume(GraphMessage* m) {
    // The index is compared with 64 before the shift, because shifting a 64-bit mask by 64 or more
    // is undefined.
    bool const mixed = m->IsAudio() && (m->frame->flags & (AP_FRAME_DOLBY | 8)) == 0 && m->ai->codecID == 0 &&
                       m->frame->mediaIndex < 64 && (inputMask >> m->frame->mediaIndex & 1) != 0;
    if (!mixed) {
        Put(m);
        return;
    }
    if (m->ai->channels != 1) {
        Put(m);
        QZ_FAIL("mixed tracks must be mono");
    }
    int const index = m->frame->mediaIndex;
    APAudioCodecInfo const& in = *m->ai;
    if (in.sampleFormat != outInfo->sampleFormat || in.sampleRate != outInfo->sampleRate) {
        // Until its samples are placed the message is ours to release when
        // no converter can read it.
        try {
            // Convert rewrites the frame it is given, so a frame with other holders is first
            // replaced by a copy.
            if (m->frame.use_count() > 1) m->frame = std::shared_ptr<APFrame>(m->frame->ShallowCopy());
            int const bytes = BytesPerAudioSample(in.sampleFormat);
            // The input is mono, so bytes divided by sample size is the length in samples: 4096
            // bytes of a 4-byte format make 1024.
            if (bytes > 0) m->frame->dur = m->frame->data.size() / static_cast<size_t>(bytes);
            // A converter made for other input would misread these samples;
            // the samples the old one still holds go first.
            if (converters[index] && !converters[index]->Reads(in)) {
                drain_converter(index);
                converters[index].reset();
            }
            if (!converters[index]) {
                converters[index] = std::make_shared<AudioConverter>(
                    static_cast<int>(in.sampleRate), static_cast<int>(outInfo->sampleRate),
                    static_cast<AVSampleFormat>(in.sampleFormat), 1, 1, -1);
            }
            converters[index]->Convert(m->frame.get());
        } catch (...) {
            m->Decref();
            throw;
        }
    } else if (converters[index]) {
        // Back at the output's format: what the old converter holds comes
        // before these samples.
        drain_converter(index);
        converters[index].reset();
    }
    // Column -1 would make place write in front of the frame's data.
    QZ_THROW_IF(slot[index] == -1);
    place(index, reinterpret_cast<int16_t const*>(m->frame->data.bytes()),
          static_cast<int64_t>(m->frame->data.size() / 2), m->GetMeta());
    m->Decref();
    release_complete();
}

// Splits the run at frame ends: at position 1000, 100 samples become 24 for the frame starting at
// 0 and 76 for the one at 1024. Since inputs advance without gaps from 0, frames start at
// multiples of 1024.
void AudioMixer::place(int index, int16_t const* samples, int64_t remaining, Json::Value const& meta) {
    int const column = slot[index];
    while (remaining > 0) {
        Pending& p = output_for(position[index]);
        GraphMessage* out = p.message;
        int64_t const start = out->frame->pts;
        {
            ScopeLock guard(out->lock);
            UpdateJSONDict(out->meta, meta);
        }
        int64_t const offset = position[index] - start;
        int64_t const n = std::min<int64_t>({remaining, kFrameSamples, kFrameSamples - offset});
        auto* dst = reinterpret_cast<int16_t*>(out->frame->data.bytes());
        // With three inputs, sample 10 of column 1 lands at index 10 * 3 + 1 = 31.
        for (int64_t i = 0; i < n; ++i) dst[(offset + i) * inputCount + column] = samples[i];
        samples += n;
        remaining -= n;
        position[index] += n;
        out->frame->dur = std::max<uint64_t>(out->frame->dur, static_cast<uint64_t>(offset + n));
        // An input writes forward without gaps, so reaching the frame's end means its whole column
        // is filled.
        if (position[index] == start + kFrameSamples) p.complete |= 1ULL << column;
    }
}

AudioMixer::Pending& AudioMixer::output_for(int64_t p) {
    auto exact = pending.find(p);
    if (exact != pending.end()) return exact->second;
    // The frame before the first one starting after p is the only one that can hold p: with frames
    // at 0 and 1024, p = 1500 steps back to 1024, which reaches to 2047.
    auto it = pending.upper_bound(p);
    if (it != pending.begin()) {
        --it;
        if (p <= it->first + kFrameSamples - 1) return it->second;
    }
    auto* out = new GraphMessage();
    out->frame = std::make_shared<APFrame>();
    out->frame->pts = p;
    out->frame->dts = p;
    out->frame->dur = 0;
    out->frame->mediaIndex = outInfo->mediaIndex;
    size_t const bytes = inputCount == 1 ? 4096 : static_cast<size_t>(2048) * static_cast<size_t>(inputCount);
    // Zeroed because an input that ends early leaves its remaining samples unwritten, and they
    // have to mix as silence.
    std::memset(out->frame->data.alloc(bytes), 0, bytes);
    out->ai = outInfo;
    return pending[p] = Pending{out, 0};
}

void AudioMixer::finish(GraphMessage* out, int samples) {
    APFrame& f = *out->frame;
    f.dts = f.pts;
    f.dur = static_cast<uint64_t>(samples);
    APData stereo;
    auto* dst = reinterpret_cast<int16_t*>(stereo.alloc(static_cast<size_t>(samples) * 4));
    if (samples > 0) {
        // weights is stored row after row with two columns, which is the matrix layout DownMix
        // reads; rows past inputCount are not used.
        DownMix(reinterpret_cast<int16_t const*>(f.data.bytes()), dst, inputCount, samples, &weights[0][0]);
    }
    f.data = stereo;
    Put(out);
}

void AudioMixer::release_complete() {
    // One bit per column, so three inputs need 0b111.
    uint64_t const all = inputCount >= 64 ? ~0ULL : (1ULL << inputCount) - 1;
    for (auto it = pending.begin(); it != pending.end();) {
        if (it->second.complete != all) {
            ++it;
            continue;
        }
        GraphMessage* out = it->second.message;
        // Taken out of the map before it is sent, so the destructor cannot release a message that
        // has already been handed on. The map is ordered by start, so frames leave in time order.
        it = pending.erase(it);
        finish(out, kFrameSamples);
    }
}

void AudioMixer::drain_converter(int index) {
    if (!converters[index] || slot[index] == -1) return;
    for (;;) {
        // An empty frame asks the converter for samples it held back; the loop ends once nothing
        // comes out.
        APFrame tail;
        converters[index]->Convert(&tail);
        if (tail.data.empty()) break;
        place(index, reinterpret_cast<int16_t const*>(tail.data.bytes()), static_cast<int64_t>(tail.data.size() / 2),
              Json::Value());
    }
}

void AudioMixer::Cleanup() {
    // A rate change holds back its last samples until its converter is
    // given no input: they end their input's run.
    for (int index = 0; index < 64; ++index) drain_converter(index);
    int64_t furthest = 0;
    for (int64_t p : position) furthest = std::max(furthest, p);
    for (auto& [start, p] : pending) {
        // With the furthest input at 2500, the frame at 1024 goes out whole and the one at 2048
        // with 452 samples. Shorter inputs are silent up to there. Draining has to come first
        // because it still moves the positions.
        int64_t const samples = std::clamp<int64_t>(furthest - start, 0, kFrameSamples);
        if (samples == 0) {
            p.message->Decref();
        } else {
            finish(p.message, static_cast<int>(samples));
        }
    }
    pending.clear();
}
