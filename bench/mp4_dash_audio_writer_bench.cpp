// The DASH writers of one live slice: 4 s of 48 kHz stereo AAC (made by the
// ffmpeg tool at start-up) written as four 'cenc' tracks (the primary and
// three alternates), and eight WebVTT subtitle indexes with two cues a
// second each; one iteration is one slice. The same slice in the clear and a
// memcpy of the same audio bytes are the references.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "captions/transcode_command.h"
#include "graph/graph.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "mp4/dash_audio_writer.h"
#include "mp4/dash_vtt_writer.h"

namespace {

constexpr int kDashAudioBenchTracks = 4;
constexpr int kDashAudioBenchVttIndexes = 8;
constexpr int64_t kDashAudioBenchRate = 48000;
// 4 s at 48000 ticks per second is 192000 ticks. An AAC frame covers 1024 of them, so a slice
// takes 188 frames, the last one reaching past the end.
constexpr int64_t kDashAudioBenchSlice = 4 * kDashAudioBenchRate;
constexpr char kDashAudioBenchKey[] = "2b7e151628aed2a6abf7158809cf4f3c";
constexpr char kDashAudioBenchKid[] = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

// Holds the encoded audio, split into frames once and then only read, so that every writer and the
// memcpy reference work on the same bytes.
struct DashAudioBenchMedia {
    std::vector<std::vector<uint8_t>> frames;  // ADTS frames
    std::vector<uint8_t> asc;
    size_t bytes = 0;

    DashAudioBenchMedia() {
        std::string path = "/tmp/dashaudio_bench_" + std::to_string(getpid()) + ".aac";
        // Slightly more than 4 s is requested, so that the splitting loop below can stop at the
        // slice length and not at the end of the data.
        std::string run = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000:duration=4.2 -ac 2 -c:a aac "
                          "-b:a 128k -f adts " + path;
        // On failure frames stays empty, which dashaudiobench_slice detects and reports.
        if (system(run.c_str()) != 0) return;
        std::vector<uint8_t> s;
        if (FILE* f = fopen(path.c_str(), "rb")) {
            uint8_t buf[65536];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.insert(s.end(), buf, buf + n);
            fclose(f);
        }
        std::remove(path.c_str());
        // An ADTS header has at least 7 bytes, so no header is read unless that many remain.
        for (size_t at = 0; at + 7 <= s.size() && int64_t(frames.size()) * 1024 < kDashAudioBenchSlice;) {
            // The 13-bit frame length, header included, is spread over three bytes: 2 bits, 8 bits
            // and 3 bits. With 0, 46 and 5 in those parts the length is 46 * 8 + 5 = 373.
            size_t len = (size_t(s[at + 3] & 3) << 11) | (size_t(s[at + 4]) << 3) | (s[at + 5] >> 5);
            // A length below 7 cannot be a frame, and a zero would keep the loop in place forever.
            // A frame running past the end of the data is dropped.
            if (len < 7 || at + len > s.size()) break;
            frames.emplace_back(s.begin() + long(at), s.begin() + long(at + len));
            bytes += len;
            at += len;
        }
        if (!frames.empty()) {
            auto const& f = frames[0];
            // Builds the two-byte AudioSpecificConfig from the first header, where the object type
            // is stored minus one and the channel count straddles two bytes. For AAC-LC (2), 48
            // kHz (index 3) and stereo (2) the result is 0x11 0x90.
            unsigned object = ((f[2] >> 6) & 3) + 1, index = (f[2] >> 2) & 15, channels = ((f[2] & 1) << 2) | (f[3] >> 6);
            asc = {uint8_t(object << 3 | index >> 1), uint8_t((index & 1) << 7 | channels << 3)};
        }
    }
};

DashAudioBenchMedia const& dashaudiobench_media() {
    static DashAudioBenchMedia m;
    return m;
}

// Gives the graph a component that can answer a query for sampleRate. For other keys it returns
// false and leaves out unchanged.
class DashAudioBenchRate : public QuarloComponent {
public:
    DashAudioBenchRate() : QuarloComponent("dash_audio_bench_rate") {}
    bool QueryInt(char const* key, long long& out) override {
        if (!strcmp(key, "sampleRate")) return out = kDashAudioBenchRate, true;
        return false;
    }
};

// The info and marker objects are shared between messages, while the frame object is new each
// time. The payload is handed over through shallow_ref, so callers pass memory that outlives the
// messages: the static media, or the cue text declared before the timed loop.
GraphMessage* dashaudiobench_message(std::shared_ptr<APAudioCodecInfo> const& ai, std::shared_ptr<APCaptionInfo> const& ci,
                                     std::shared_ptr<APTimeMarker> const& tm, int index, uint8_t const* data, size_t size,
                                     int64_t pts, uint64_t dur) {
    auto* m = new GraphMessage();
    m->ai = ai;
    m->ci = ci;
    m->tm = tm;
    auto f = std::make_shared<APFrame>();
    f->mediaIndex = uint8_t(index);
    f->pts = f->dts = pts;
    f->dur = dur;
    f->data.shallow_ref(const_cast<uint8_t*>(data), size);
    m->frame = f;
    return m;
}

// protect false: the same slice in the clear, to show what encryption costs.
void dashaudiobench_slice(benchmark::State& state, bool protect) {
    DashAudioBenchMedia const& media = dashaudiobench_media();
    // One missing frame is tolerated: 187 frames give 191488 ticks, above the limit of 190976,
    // while 186 give 190464 and the benchmark is skipped.
    if (int64_t(media.frames.size()) * 1024 < kDashAudioBenchSlice - 1024) {
        state.SkipWithError("ffmpeg could not make 4 s of AAC");
        return;
    }
    quarlo::GenericGraph graph("dash_audio_bench");
    graph.AddComponent(new DashAudioBenchRate());
    auto tm = std::make_shared<APTimeMarker>();
    tm->start = 10 * kDashAudioBenchSlice;
    tm->end = tm->start + kDashAudioBenchSlice;
    std::shared_ptr<APAudioCodecInfo> audio[kDashAudioBenchTracks];
    for (int t = 0; t < kDashAudioBenchTracks; ++t) {
        audio[t] = std::make_shared<APAudioCodecInfo>();
        // Audio tracks take media indexes 1 to 4 and subtitles 8 to 15, so the two ranges do not
        // meet.
        audio[t]->mediaIndex = uint8_t(1 + t);
        audio[t]->codecID = AV_CODEC_ID_AAC;
        audio[t]->sampleRate = kDashAudioBenchRate;
        audio[t]->channels = 2;
        audio[t]->extradata.assign(media.asc.data(), media.asc.size());
    }
    std::shared_ptr<APCaptionInfo> subtitles[kDashAudioBenchVttIndexes];
    for (int i = 0; i < kDashAudioBenchVttIndexes; ++i) {
        subtitles[i] = std::make_shared<APCaptionInfo>();
        subtitles[i]->mediaIndex = uint8_t(8 + i);
        subtitles[i]->subtype = 2;
    }
    std::string const cueText = "Two lines of a subtitle\nas a live channel shows them";
    TranscodeCommand cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.dashKeys = kDashAudioBenchKey;
    cmd.dashKeyIds = kDashAudioBenchKid;
    // The keys are set in both variants; this flag alone separates the clear run from the
    // encrypted one.
    cmd.dashClear = !protect;
    size_t out = 0;
    for (auto _ : state) {
        ++cmd.sliceNumber;
        std::vector<std::unique_ptr<DashAudioWriter>> writers;
        for (int t = 0; t < kDashAudioBenchTracks; ++t) {
            // t - 1 is -1 for the primary track and 0, 1 and 2 for the three alternates.
            writers.push_back(std::make_unique<DashAudioWriter>(&cmd, 0, cmd.dashKeys, cmd.dashKeyIds, t - 1, "DashAudioWriter"));
            writers.back()->graph = &graph;
            writers.back()->SyncInit();
        }
        DashVTTWriter vtt(&cmd);
        vtt.graph = &graph;
        vtt.SyncInit();
        // Frames go in interleaved: all four tracks receive frame k before any receives frame k +
        // 1. Each track gets the same bytes.
        for (size_t k = 0; k < media.frames.size(); ++k) {
            auto const& frame = media.frames[k];
            int64_t pts = int64_t(k) * 1024;
            for (int t = 0; t < kDashAudioBenchTracks; ++t)
                writers[size_t(t)]->SyncedGraphMessageReady(dashaudiobench_message(
                    audio[t], nullptr, tm, audio[t]->mediaIndex, frame.data(), frame.size(), pts, 1024));
        }
        // Steps of 24000 ticks give 8 cue times per slice, and with 8 indexes 64 cues. A cue lasts
        // 16000 ticks, a third of a second, which leaves a gap before the next.
        for (int64_t at = 0; at < kDashAudioBenchSlice; at += kDashAudioBenchRate / 2)
            for (int i = 0; i < kDashAudioBenchVttIndexes; ++i)
                vtt.SyncedGraphMessageReady(dashaudiobench_message(audio[0], subtitles[i], tm, subtitles[i]->mediaIndex,
                                                                   reinterpret_cast<uint8_t const*>(cueText.data()),
                                                                   cueText.size(), at, kDashAudioBenchRate / 3));
        // The writers are finished before the segment lengths are read from cmd below.
        for (auto& w : writers) w->SyncCleanup();
        vtt.SyncCleanup();
        out = 0;
        for (int s = 0; s < kDashAudioBenchTracks; ++s) out += size_t(cmd.dashAudioMediaLens[s]);
        benchmark::DoNotOptimize(cmd.dashAudioMedia[0]);
        // A fresh record per slice, as hosts hand one to each request.
        cleanup(cmd);
        // The slice number is carried across the memset so that it keeps rising from one iteration
        // to the next. The memset also wipes the keys and the clear flag, which is why they are
        // set again.
        uint32_t slice = cmd.sliceNumber;
        memset(&cmd, 0, sizeof cmd);
        cmd.dashKeys = kDashAudioBenchKey;
        cmd.dashKeyIds = kDashAudioBenchKid;
        cmd.sliceNumber = slice;
        cmd.dashClear = !protect;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));  // slices
    // Counts the audio bytes fed in, times four tracks. The memcpy reference counts the same
    // amount, so the throughputs can be compared; subtitle bytes are left out.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(media.bytes) * kDashAudioBenchTracks);
    state.counters["audio_segment_bytes"] = double(out);
}

void BM_DashAudioSliceFourCencAacEightVtt(benchmark::State& state) { dashaudiobench_slice(state, true); }
void BM_DashAudioSliceFourClearAacEightVtt(benchmark::State& state) { dashaudiobench_slice(state, false); }

// memcpy of the four tracks' frames into one buffer: the floor of any writer.
void BM_DashAudioMemcpySameBytes(benchmark::State& state) {
    DashAudioBenchMedia const& media = dashaudiobench_media();
    // Sized for exactly four copies of all frames, so at ends at the buffer's size and no copy
    // runs past it.
    std::vector<uint8_t> dst(media.bytes * kDashAudioBenchTracks);
    for (auto _ : state) {
        size_t at = 0;
        for (int t = 0; t < kDashAudioBenchTracks; ++t) {
            for (auto const& f : media.frames) {
                memcpy(dst.data() + at, f.data(), f.size());
                at += f.size();
            }
        }
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(dst.size()));
}

BENCHMARK(BM_DashAudioSliceFourCencAacEightVtt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DashAudioSliceFourClearAacEightVtt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DashAudioMemcpySameBytes)->Unit(benchmark::kMicrosecond);

}  // namespace
