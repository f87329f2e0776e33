// The slice writer and reader on a live-sized window: three H.264 rays of
// 120 frames each at ladder bit rates, 48 kHz AAC and CEA-608 captions in
// one 4-second slice, written and read back; a plain memcpy of the same
// bytes is the reference for the reader.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/exception.h"
#include "core/mem.h"
#include "core/monoclock.h"
#include "graph/mediaindexprovider.h"
#include "media/aplofile.h"
#include "slicing/ssreader.h"
#include "slicing/sswriter.h"

namespace {

// Builds one synthetic 4.096-second window of video, audio and caption frames, then times writing
// it into a slice and reading that slice back. The window is a static that all runs share; each
// write wraps its frames in new messages, passes them to the writer in time order and calls
// Cleanup to finish the slice. The read and memcpy benchmarks first make their input with
// write_once, outside the timed loop, so both work on bytes from the real writer. Small subclasses
// of the writer and reader override Put to catch the output without a graph.
constexpr int64_t kWindow = 196608;
constexpr int kRays = 3;
constexpr int kFrames = 120;
// Media indexes are consecutive: the rays take 0 to 2, audio 3 and captions 4.
constexpr int kAudioIndex = kRays;
constexpr int kCaptionIndex = kRays + 1;

// One window's messages; their frames are shared, so a run only makes the
// envelopes again.
struct Window {
    std::shared_ptr<APTimeMarker> tm = std::make_shared<APTimeMarker>();
    std::shared_ptr<APAudioCodecInfo> ai = std::make_shared<APAudioCodecInfo>();
    std::shared_ptr<APCaptionInfo> ci = std::make_shared<APCaptionInfo>();
    std::vector<std::shared_ptr<APVideoCodecInfo>> vis;
    struct Item {
        std::shared_ptr<APFrame> frame;
        int kind;  // 0 video (ray in vi), 1 audio, 2 caption
        int ray;
    };
    std::vector<Item> items;

    Window() {
        tm->start = 0;
        tm->end = kWindow;
        tm->sliceNumber = 0;
        ai->mediaIndex = kAudioIndex;
        ai->codecID = AV_CODEC_ID_AAC;
        ai->sampleRate = 48000;
        ai->channels = 2;
        ci->mediaIndex = kCaptionIndex;
        ci->subtype = 1;
        int const bitrates[kRays] = {6000000, 3000000, 1200000};
        int const widths[kRays] = {1920, 1280, 640};
        for (int r = 0; r < kRays; ++r) {
            auto vi = std::make_shared<APVideoCodecInfo>();
            vi->mediaIndex = static_cast<uint8_t>(r);
            vi->codecID = AV_CODEC_ID_H264;
            vi->width = static_cast<uint16_t>(widths[r]);
            // Gives 1080, 720 and 360 lines.
            vi->height = static_cast<uint16_t>(widths[r] * 9 / 16);
            vis.push_back(vi);
        }
        // Time order: each picture of every ray, the audio and captions in between.
        int64_t audio = 0;
        for (int i = 0; i < kFrames; ++i) {
            // Multiplying before dividing keeps rounding from adding up: the exact step is 1638.4
            // ticks, so picture 1 is at 1638 and picture 5 at exactly 8192.
            int64_t const pts = static_cast<int64_t>(i) * kWindow / kFrames;
            for (int r = 0; r < kRays; ++r) {
                // A key frame every second at four times the average size.
                size_t const average = static_cast<size_t>(bitrates[r]) / 8 / 30;
                // At 6 Mbit/s the average is 25000 bytes, so a key frame takes 100000 and the
                // others 22500. Thirty pictures then come to 752500 bytes, close to the 750000 the
                // bit rate calls for.
                size_t const n = i % 30 == 0 ? 4 * average : average * 27 / 30;
                auto f = std::make_shared<APFrame>();
                f->mediaIndex = static_cast<uint8_t>(r);
                f->flags = i % 30 == 0 ? AP_FRAME_KEY : 0;
                f->pts = f->dts = pts;
                f->dur = static_cast<uint64_t>(kWindow / kFrames);
                std::memset(f->data.alloc(n), 0x40 + r, n);
                items.push_back({f, 0, r});
            }
            auto cc = std::make_shared<APFrame>();
            cc->mediaIndex = kCaptionIndex;
            cc->pts = cc->dts = pts;
            unsigned char const pairs[] = {0xFC, 0xC1, 0xC2, 0xFC, 0x80, 0x80};
            cc->data.assign(pairs, sizeof pairs);
            items.push_back({cc, 2, 0});
            // audio carries over between pictures, so each block is added once, with the picture
            // whose span it starts in. Picture 0 gets the blocks at 0 and 1024, picture 2 only the
            // one at 4096. The window holds 196608 / 1024 = 192 blocks.
            for (; audio < pts + kWindow / kFrames && audio < kWindow; audio += 1024) {
                auto a = std::make_shared<APFrame>();
                a->mediaIndex = kAudioIndex;
                a->flags = AP_FRAME_KEY;
                a->pts = a->dts = audio;
                a->dur = 1024;
                // 384 bytes per 1024 samples at 48 kHz is 144 kbit/s.
                std::memset(a->data.alloc(384), 0x21, 384);
                items.push_back({a, 1, 0});
            }
        }
    }

    // Every message carries the audio info and time marker, whatever its kind; vi and ci are added
    // only for video and captions. The frame is shared with the window, so a consumer that altered
    // it would change the input of later runs.
    GraphMessage* message(Item const& item) const {
        auto* m = new GraphMessage();
        m->ai = ai;
        m->tm = tm;
        m->frame = item.frame;
        if (item.kind == 0) m->vi = vis[static_cast<size_t>(item.ray)];
        if (item.kind == 2) m->ci = ci;
        return m;
    }
};

class KeepingWriter : public SSWriter {
public:
    ~KeepingWriter() override {
        if (slice != nullptr) slice->Decref();
    }
    // Takes over the message's reference and keeps only the newest, releasing the one before; the
    // destructor releases the last.
    void Put(GraphMessage* m) override {
        if (slice != nullptr) slice->Decref();
        slice = m;
    }
    GraphMessage* slice = nullptr;
};

// Counts and releases each message at once, so the read benchmark does not pile up output.
class DiscardingReader : public SSReader {
public:
    using SSReader::SSReader;
    void Put(GraphMessage* m) override {
        ++messages;
        m->Decref();
    }
    int64_t messages = 0;
};

Window const& window() {
    static Window w;
    return w;
}

// Cleanup has to run before the slice is read, and must have put one, since the pointer is used
// without a null check. AllData's buffer is released here with QuarloFree, so the bytes are copied
// into the vector first.
std::vector<unsigned char> write_once() {
    KeepingWriter writer;
    for (auto const& item : window().items) writer.Consume(window().message(item));
    writer.Cleanup();
    unsigned char* p = writer.slice->slice->AllData();
    std::vector<unsigned char> bytes(p, p + writer.slice->slice->totalBytes);
    QuarloFree(p);
    return bytes;
}

void BM_WriteSlice(benchmark::State& state) {
    SetLogLevel(3);
    for (auto _ : state) {
        // A new writer each time starts from empty state; its construction and destruction, and
        // the making of the messages, are part of the measured time.
        KeepingWriter writer;
        for (auto const& item : window().items) writer.Consume(window().message(item));
        writer.Cleanup();
        benchmark::DoNotOptimize(writer.slice);
    }
    state.SetItemsProcessed(state.iterations());  // slices
    state.counters["cores"] = CountCores();
}
BENCHMARK(BM_WriteSlice)->Unit(benchmark::kMillisecond);

void BM_ReadSlice(benchmark::State& state) {
    SetLogLevel(3);
    std::vector<unsigned char> const bytes = write_once();
    for (auto _ : state) {
        // Provider and reader are made anew so that each pass parses the slice from its first
        // byte. Main is called directly on the benchmark's thread, and bytes outlives every reader
        // that points into it.
        MediaIndexProvider provider(&log);
        DiscardingReader reader(provider, bytes.data(), bytes.size(), "SSReader");
        reader.Main();
        benchmark::DoNotOptimize(reader.messages);
    }
    // Counted in slice bytes, as in BM_MemcpySlice, so the two rates can be compared directly.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
    state.counters["slice_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_ReadSlice)->Unit(benchmark::kMillisecond);

// The reference: copying the same bytes once.
void BM_MemcpySlice(benchmark::State& state) {
    std::vector<unsigned char> const bytes = write_once();
    // Sized before the loop, which leaves allocation out of the reference time.
    std::vector<unsigned char> copy(bytes.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_MemcpySlice)->Unit(benchmark::kMillisecond);

}  // namespace
