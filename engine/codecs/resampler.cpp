#include "codecs/resampler.h"

#include <algorithm>
#include <vector>

#include "codecs/decoders.h"
#include "core/exception.h"

namespace {

// Rates the loudness analysis measures as they are.
bool analysable_rate(uint32_t rate) {
    static constexpr uint32_t kRates[] = {8000, 11025, 12000, 16000, 22050, 32000, 44100, 48000};
    return std::find(std::begin(kRates), std::end(kRates), rate) != std::end(kRates);
}

long long converter_layout(int channels) {
    if (channels == 1) return 0x4;
    if (channels == 2) return 0x3;
    if (channels > 8) return 0xFF;
    return -1;
}

// Samples per frame when the resampler frames its output.
constexpr int64_t kResamplerFrame = 1024;

int64_t rescale(int64_t v, int64_t to, int64_t from) { return static_cast<int64_t>(static_cast<__int128>(v) * to / from); }

}  // namespace

Resampler::Resampler(int target)
    : QuarloComponent("Resampler"), framed(target > 0), targetRate(target > 0 ? target : 0) {}

Resampler::~Resampler() {
    for (auto* map : {&states, &dolbyStates}) {
        for (auto& [index, st] : *map) {
            if (st.model != nullptr) st.model->Decref();
        }
    }
}

bool Resampler::QueryInt(char const* key, long long& out) {
    if (std::string(key) == "sampleRate" && targetRate != 0) {
        out = targetRate;
        return true;
    }
    return false;
}

void Resampler::Consume(GraphMessage* m) {
    if (!m->frame) {
        log("Resampler: missing frame");
    } else if (m->IsAudio() && m->ai->codecID == 0 &&
               (m->ai->sampleRate != static_cast<uint32_t>(targetRate) || framing(m))) {
        convert(m);
        if (framed) return;
    } else if (targetRate != 0 && m->ai) {
        if (!framed && m->IsAudio() && m->ai->codecID == 0) end_conversion(m);
        retime(m);
    }
    Put(m);
}

void Resampler::end_conversion(GraphMessage const* m) {
    auto& map = (m->frame->flags & AP_FRAME_DOLBY) != 0 ? dolbyStates : states;
    auto const it = map.find(m->frame->mediaIndex);
    if (it == map.end() || !it->second.converter) return;
    State& st = it->second;
    if (st.nextPts != -1) send_tail(st, m);
    st.converter.reset();
    st.nextPts = st.lastPts = st.lastEnd = -1;
}

bool Resampler::framing(GraphMessage const* m) const {
    if (!framed) return false;
    auto const& map = (m->frame->flags & AP_FRAME_DOLBY) != 0 ? dolbyStates : states;
    auto const it = map.find(m->frame->mediaIndex);
    return it != map.end() && it->second.converter;
}

void Resampler::Flush() { send_all_held(); }

void Resampler::Cleanup() {
    if (framed) {
        drain_converters();
    } else {
        send_tails();
    }
    send_all_held();
}

void Resampler::send_tails() {
    for (auto* map : {&states, &dolbyStates}) {
        for (auto& [index, st] : *map) {
            if (!st.converter || st.nextPts == -1) continue;
            // No message of the track is left to copy: the samples leave in
            // a message of their own.
            auto* model = new GraphMessage();
            model->frame = std::make_shared<APFrame>();
            model->frame->mediaIndex = static_cast<uint8_t>(index);
            model->frame->flags = map == &dolbyStates ? AP_FRAME_DOLBY : 0;
            try {
                send_tail(st, model);
            } catch (...) {
                model->Decref();
                throw;
            }
            model->Decref();
            st.converter.reset();
            st.nextPts = st.lastPts = st.lastEnd = -1;
        }
    }
}

void Resampler::drain_converters() {
    for (auto* map : {&states, &dolbyStates}) {
        for (auto& [index, st] : *map) {
            if (!st.converter || st.model == nullptr) continue;
            drain_tail(st);
            size_t const sampleBytes = 2u * st.info->channels;
            while (st.held.size() >= kResamplerFrame * sampleBytes) send_held(st, kResamplerFrame);
        }
    }
}

int64_t Resampler::drain_tail(State& st) {
    // A rate change holds back its last samples until the converter is
    // given no input; they follow the held ones.
    int64_t samples = 0;
    for (;;) {
        APFrame tail;
        st.converter->Convert(&tail);
        if (tail.data.empty()) break;
        st.held.insert(st.held.end(), tail.data.bytes(), tail.data.bytes() + tail.data.size());
        samples += static_cast<int64_t>(tail.dur);
    }
    return samples;
}

void Resampler::send_tail(State& st, GraphMessage const* m) {
    int64_t const samples = drain_tail(st);
    if (samples == 0) return;
    APFrame* f = m->frame->ShallowCopy();
    f->data.assign(st.held.data(), st.held.size());
    st.held.clear();
    f->SetPts(st.nextPts);
    f->dts = st.nextPts;
    f->dur = static_cast<uint64_t>(samples);
    GraphMessage* out = m->CopyWithFrame(f);
    // The flags and the new description belong to the message itself.
    out->ClearFlags();
    out->ai = st.info;
    st.nextPts += samples;
    Put(out);
}

void Resampler::send_all_held() {
    for (auto* map : {&states, &dolbyStates}) {
        for (auto& [index, st] : *map) {
            if (st.info) send_held(st, st.held.size() / (2u * st.info->channels));
        }
    }
}

void Resampler::send_held(State& st, size_t samples) {
    if (samples == 0 || st.model == nullptr) return;
    size_t const bytes = samples * 2u * st.info->channels;
    APFrame* f = st.model->frame->ShallowCopy();
    unsigned char* p = f->data.alloc(bytes);
    std::copy(st.held.begin(), st.held.begin() + static_cast<long>(bytes), p);
    f->SetPts(st.heldPts);
    f->dts = st.heldPts;
    f->dur = samples;
    GraphMessage* out = st.model->CopyWithFrame(f);
    // The flags went out with the first frame made of the message.
    st.model->discont = st.model->blackout = st.model->endVusk = st.model->startVusk = 0;
    st.held.erase(st.held.begin(), st.held.begin() + static_cast<long>(bytes));
    st.heldPts += static_cast<int64_t>(samples);
    Put(out);
}

void Resampler::frame_out(State& st, GraphMessage* m) {
    APFrame const& f = *m->frame;
    size_t const sampleBytes = 2u * st.info->channels;
    // Samples that do not follow the held ones (a jump in time) start a
    // new run; the held ones leave first.
    if (!st.held.empty() && st.heldPts + static_cast<int64_t>(st.held.size() / sampleBytes) != f.pts) {
        send_held(st, st.held.size() / sampleBytes);
    }
    if (st.held.empty()) {
        // A run starts on the frame grid: silence fills up to its first sample.
        int64_t const grid = f.pts >= 0 ? f.pts / kResamplerFrame * kResamplerFrame
                                         : -((-f.pts + kResamplerFrame - 1) / kResamplerFrame) * kResamplerFrame;
        st.held.assign(static_cast<size_t>(f.pts - grid) * sampleBytes, 0);
        st.heldPts = grid;
    }
    // Flags of a message that made no frame go with the next frame.
    if (st.model != nullptr) {
        m->CopyFlags(st.model);
        st.model->Decref();
    }
    st.model = m;
    st.held.insert(st.held.end(), f.data.bytes(), f.data.bytes() + f.data.size());
    while (st.held.size() >= kResamplerFrame * sampleBytes) send_held(st, kResamplerFrame);
}

void Resampler::convert(GraphMessage* m) {
    // Until the framing takes it, the message is ours to release when it
    // cannot be converted.
    State* st = nullptr;
    try {
        st = &convert_in_place(m);
    } catch (...) {
        m->Decref();
        throw;
    }
    if (framed) frame_out(*st, m);
}

Resampler::State& Resampler::convert_in_place(GraphMessage* m) {
    APAudioCodecInfo const& ai = *m->ai;
    QZ_THROW_IF(ai.sampleRate == 0 || ai.channels == 0);
    bool const dolby = (m->frame->flags & AP_FRAME_DOLBY) != 0;
    int const limit = dolby ? 6 : 2;
    State& st = (dolby ? dolbyStates : states)[m->frame->mediaIndex];
    // Input that does not follow on from the last (a gap in the source, a
    // restarted clock; more than a container's rounding away) starts a new
    // run at its own time: the converter's last samples end the old run
    // where it ended, and are not moved over the gap.
    int64_t const p = m->frame->pts;
    int64_t const r = ai.sampleRate;
    int64_t const lastEnd = st.lastEnd == -1 ? p : rescale(st.lastEnd, r, st.lastRate);
    bool const gap = st.converter && std::llabs(p - lastEnd) > std::max<int64_t>(1, r * 2 / 1000);
    // A converter made for other input would misread these samples. The old
    // one's last samples join the held ones when framing, else they leave
    // ahead of this message.
    if (st.converter && (gap || !st.converter->Reads(ai))) {
        if (framed && st.model != nullptr && st.nextPts != -1) {
            st.nextPts += drain_tail(st);
            if (gap) send_held(st, st.held.size() / (2u * st.info->channels));
        }
        if (!framed && st.nextPts != -1) send_tail(st, m);
        st.converter.reset();
        if (gap) st.nextPts = -1;
    }
    if (!st.converter) {
        auto info = std::make_shared<APAudioCodecInfo>(ai);
        if (targetRate == 0 && !analysable_rate(ai.sampleRate)) {
            log("Analyzer resampling %d -> 48000 for ReplayGain", static_cast<int>(ai.sampleRate));
            targetRate = 48000;
            if (graph != nullptr) graph->SetInt("force_resample", 1);
        }
        int const rate = static_cast<int>(ai.sampleRate);
        st.converter = std::make_shared<AudioConverter>(rate, targetRate != 0 ? targetRate : rate,
                                                        static_cast<AVSampleFormat>(ai.sampleFormat), ai.channels,
                                                        std::min<int>(ai.channels, limit),
                                                        converter_layout(ai.channels));
        info->sampleFormat = 1;
        info->channels = static_cast<uint8_t>(st.converter->output_channels());
        if (targetRate != 0) info->sampleRate = static_cast<uint32_t>(targetRate);
        if (framed && st.info && st.info->channels != info->channels && !st.held.empty()) {
            // Held samples take the new channel count, so that the frame
            // they begin stays whole and on the grid.
            AudioConverter remix(targetRate, targetRate, AV_SAMPLE_FMT_S16, st.info->channels, info->channels, -1);
            APFrame held;
            held.data.assign(st.held.data(), st.held.size());
            remix.Convert(&held);
            st.held.assign(held.data.bytes(), held.data.bytes() + held.data.size());
        }
        st.info = info;
    }
    // A shared frame record is not changed under other holders.
    if (m->frame.use_count() > 1) m->frame = std::shared_ptr<APFrame>(m->frame->ShallowCopy());
    APFrame& f = *m->frame;
    int64_t const inDur = static_cast<int64_t>(f.dur);
    st.converter->Convert(&f);

    // Within a run the output follows on from the converter's first input;
    // a run starts at its input's time.
    int64_t newPts = st.nextPts;
    if (st.nextPts == -1) newPts = rescale(p, st.info->sampleRate, r);
    st.lastPts = p;
    st.lastEnd = p + inDur;
    st.lastRate = r;
    st.nextPts = newPts + static_cast<int64_t>(f.dur);
    f.SetPts(newPts);
    f.dts = newPts;

    m->ai = st.info;
    if (!sharedInfo) sharedInfo = st.info;
    return st;
}

void Resampler::retime(GraphMessage* m) {
    APAudioCodecInfo const& ai = *m->ai;
    bool const audio = m->IsAudio();
    if (audio || ai.sampleRate == static_cast<uint32_t>(targetRate)) {
        if (ai.sampleRate != static_cast<uint32_t>(targetRate)) {
            log("Not resampling sample from track %d", static_cast<int>(m->frame->mediaIndex));
        }
        return;
    }
    if (ai.sampleRate == 0) return;
    if (!sharedInfo) {
        auto info = std::make_shared<APAudioCodecInfo>(ai);
        info->sampleFormat = 1;
        info->channels = static_cast<uint8_t>(std::min<int>(info->channels, 2));
        info->sampleRate = static_cast<uint32_t>(targetRate);
        sharedInfo = info;
    }
    if (m->frame.use_count() > 1) m->frame = std::shared_ptr<APFrame>(m->frame->ShallowCopy());
    APFrame& f = *m->frame;
    f.SetPts(rescale(f.pts, targetRate, ai.sampleRate));
    f.dts = rescale(f.dts, targetRate, ai.sampleRate);
    f.dur = static_cast<uint64_t>(rescale(static_cast<int64_t>(f.dur), targetRate, ai.sampleRate));
    m->ai = sharedInfo;
}
