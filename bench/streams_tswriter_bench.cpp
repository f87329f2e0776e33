// The TS segment writer on one live-sized ray: 4 s of 1080p30 H.264 (made
// by the ffmpeg tool at start-up), 48 kHz AAC and an ID3 tag written as one
// segment, clear and in the FairPlay manner (every sample encrypted first,
// as the FairPlay output does); a plain memcpy of the same bytes is the
// reference.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "streams/fpencryptor.h"
#include "streams/tswriter.h"

namespace {

// Prepares one set of encoded samples, then times how fast they become a transport stream segment
// and how fast a bare copy of them runs. The samples are built once, on the first call of
// tsbench_ray, and are only read afterwards, so every benchmark works on the same bytes. Each
// timed pass makes a new writer, declares its streams, opens the segment, interleaves audio and
// video by time and finishes the segment. Throughput is counted in source bytes, which makes the
// writer's figures comparable with the copy's. A file that cannot be opened reads as empty.
std::vector<uint8_t> tsbench_read(std::string const& path) {
    std::vector<uint8_t> out;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
        fclose(f);
    }
    return out;
}

// One ray's samples: access units in Annex B (parameter sets in key frames)
// and ADTS frames.
struct Ray {
    std::vector<std::vector<uint8_t>> video, audio;
    size_t bytes = 0;

    Ray() {
        std::string v = "/tmp/tsbench_1080p.h264", a = "/tmp/tsbench_48k.aac";
        // The splitting below relies on aud=1 for its delimiters, and -bf 0 rules out B-frames, so
        // decode order equals display order and one time can serve as both pts and dts.
        std::string run = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 4 -c:v libx264 -preset ultrafast "
                          "-b:v 6M -bf 0 -g 60 -x264-params aud=1 -f h264 " + v +
                          " && ffmpeg -v error -y -f lavfi -i sine=sample_rate=48000 -ac 2 -t 4 -c:a aac -b:a 128k -f adts " + a;
        // A failed command leaves both lists empty and bytes at 0; tsbench_segment notices this by
        // the picture count.
        if (system(run.c_str()) != 0) return;
        auto h = tsbench_read(v);
        // Access units begin at the delimiters x264 wrote (aud=1).
        std::vector<size_t> starts;
        // The bound i + 5 keeps h[i + 4] inside the buffer, also when the file is empty or shorter
        // than five bytes.
        for (size_t i = 0; i + 5 <= h.size(); ++i)
            if (h[i] == 0 && h[i + 1] == 0 && h[i + 2] == 0 && h[i + 3] == 1 && h[i + 4] == 0x09) starts.push_back(i);
        // Each unit runs up to the next delimiter and the last one to the end of the file, so
        // start codes and parameter sets stay inside their unit.
        for (size_t k = 0; k < starts.size(); ++k)
            video.emplace_back(h.begin() + starts[k], k + 1 < starts.size() ? h.begin() + starts[k + 1] : h.end());
        auto s = tsbench_read(a);
        for (size_t at = 0; at + 7 <= s.size();) {
            // The ADTS frame length has 13 bits spread over bytes 3 to 5 and includes the header.
            // With low bits 0 in byte 3, then 0x2E and 0x7F, it is 46 * 8 + 3 = 371 bytes.
            size_t len = (size_t(s[at + 3] & 3) << 11) | (size_t(s[at + 4]) << 3) | (s[at + 5] >> 5);
            // A length below the 7-byte header would stall or misplace the walk, and one past the
            // end means a cut frame; both end the list at the last whole frame.
            if (len < 7 || at + len > s.size()) break;
            audio.emplace_back(s.begin() + at, s.begin() + at + len);
            at += len;
        }
        for (auto const& u : video) bytes += u.size();
        for (auto const& f : audio) bytes += f.size();
    }
};

Ray const& tsbench_ray() {
    // A function-local static is built on first use, so ffmpeg runs once per process and, as
    // callers fetch the ray before their loops, outside the timed part.
    static Ray r;
    return r;
}

unsigned char const kTsBenchKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
unsigned char const kTsBenchIv[16] = {};

void tsbench_segment(benchmark::State& state, bool fairplay) {
    Ray const& ray = tsbench_ray();
    // Four seconds at 30 pictures per second should give about 120 access units; far fewer means
    // the tool failed or the stream was not split.
    if (ray.video.size() < 100) {
        state.SkipWithError("ffmpeg could not make the 1080p ray");
        return;
    }
    // Encryption needs writable bytes while the ray is shared and const, so samples are copied
    // here first. Reusing one vector saves an allocation for most samples.
    std::vector<uint8_t> scratch;
    size_t out = 0;
    for (auto _ : state) {
        TSWriter w(7, 0, 0);
        w.AddAudio(48000, 2, 2, fairplay);
        // 0x1B is the stream type of clear H.264 and 0xDB that of sample-encrypted H.264, so the
        // type has to follow the fairplay flag.
        w.m_video = w.m_muxer.AddStream(0xE0, fairplay ? 0xDB : 0x1B, TSWriter::kVideoPid);
        w.AddMetadata();
        w.StartSegment();
        w.WriteMetadata("asset_a_00000007", 0, 0x54585858, nullptr);
        FairPlayEncryptor fp(kTsBenchKey, kTsBenchIv);
        size_t a = 0;
        for (size_t v = 0; v < ray.video.size(); ++v) {
            // Times are in 90 kHz ticks: a picture at 30 per second lasts 3000, and an AAC frame
            // of 1024 samples at 48 kHz lasts 1920.
            long long t = 3000LL * static_cast<long long>(v);
            // Audio due by the picture's time goes first. At v = 2, t is 6000, so frames 2 (3840)
            // and 3 (5760) are written, while frame 4 (7680) waits for the next picture.
            for (; a < ray.audio.size() && static_cast<long long>(a * 1920) <= t; ++a) {
                auto const& f = ray.audio[a];
                if (fairplay) {
                    scratch.assign(f.begin(), f.end());
                    fp.m_aac.Encrypt(scratch.data(), static_cast<unsigned>(scratch.size()));
                    w.WriteAudioBlock(scratch.data(), static_cast<int>(scratch.size()), a * 1920LL);
                } else {
                    w.WriteAudioBlock(f.data(), static_cast<int>(f.size()), a * 1920LL);
                }
            }
            auto const& u = ray.video[v];
            if (fairplay) {
                scratch.assign(u.begin(), u.end());
                auto enc = fp.m_h264.Encrypt(scratch.data(), static_cast<unsigned>(scratch.size()));
                // Data and size come from the returned buffer, not from scratch, because encrypted
                // H.264 can differ in length from its input.
                w.WriteVideoFrame(enc->data, static_cast<int>(enc->size), t, t);
            } else {
                w.WriteVideoFrame(u.data(), static_cast<int>(u.size()), t, t);
            }
        }
        auto segment = w.FinishSegment(false);
        out = segment->size;
        benchmark::DoNotOptimize(segment->data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(ray.bytes));
    state.counters["segment_bytes"] = static_cast<double>(out);
}

void BM_TSWriterClear(benchmark::State& state) { tsbench_segment(state, false); }
void BM_TSWriterFairPlay(benchmark::State& state) { tsbench_segment(state, true); }

// memcpy of the ray's samples into one buffer: the floor of any writer.
void BM_MemcpySameBytes(benchmark::State& state) {
    Ray const& ray = tsbench_ray();
    // The extra byte keeps the buffer non-empty even when the ray holds no samples.
    std::vector<uint8_t> dst(ray.bytes + 1);
    for (auto _ : state) {
        size_t at = 0;
        for (auto const& u : ray.video) memcpy(dst.data() + at, u.data(), u.size()), at += u.size();
        for (auto const& f : ray.audio) memcpy(dst.data() + at, f.data(), f.size()), at += f.size();
        benchmark::DoNotOptimize(dst.data());
        // Makes the compiler treat the copied bytes as observed, so it cannot drop the copies.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(ray.bytes));
}

}  // namespace

BENCHMARK(BM_MemcpySameBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TSWriterClear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TSWriterFairPlay)->Unit(benchmark::kMillisecond);
