// One fuzz input for the compressed live input: the first byte picks the
// path. Even: the rest is an FLV byte stream pushed through LiveFLVSendData
// in pieces (the second byte sets their size) into the push's demuxer.
// Odd: the second byte picks the codecs, the rest is packets (a track byte,
// a 16-bit big-endian length, the bytes) for QZSendEncodedFrame. Shared by
// the libFuzzer target and the corpus regression test.
#pragma once

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/pixfmt.h>
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include "api/quarlo_handle.h"
#include "api/quarlo_job.h"
#include "api/quarlo_live_job.h"
#include "pipelines/frame_buffer_graph.h"
#include "pipelines/live_flv_graph.h"

namespace live_input_fuzz {

// A failed property is a finding: stop so that the fuzzer keeps the input.
inline void require(bool property) {
    if (!property) std::abort();
}

// The push's graph with nothing after the demuxer.
class StreamOnlyGraph : public LiveFLVGraph {
public:
    StreamOnlyGraph() : LiveFLVGraph(nullptr) {}

protected:
    void AddProcessing(quarlo::GraphChain&) override {}
};

// A live graph of raw frames whose chain is one component that passes on.
class FramesOnlyGraph : public FrameBufferGraph {
public:
    using FrameBufferGraph::FrameBufferGraph;
    void BuildGraph() override { AddComponent(new QuarloComponent("Sink"), -1, new Queue(GetQueueSize())); }
};

inline void run_stream(uint8_t const* data, size_t size) {
    int const piece = 1 + (size > 0 ? data[0] : 0) * 128 % LiveFLVGraph::kBlockData;
    if (size > 0) {
        ++data;
        --size;
    }
    auto* handle = new _QuarloHandle();
    _QuarloJob* job = new _QuarloJob(handle);
    job->graph = new StreamOnlyGraph();
    job->live = true;
    require(QZUpload(job) == 0);
    // Once the stream has failed, the push takes nothing more and the close
    // gives the job's failure.
    int pushed = 0;
    while (size > 0 && pushed == 0) {
        int const n = static_cast<int>(std::min<size_t>(size, static_cast<size_t>(piece)));
        pushed = LiveFLVSendData(&job, const_cast<uint8_t*>(data), n);
        require(pushed == 0 || pushed == 7);
        data += n;
        size -= static_cast<size_t>(n);
    }
    int const closed = LiveFLVClose(&job);
    require(closed == 0 || closed == 7);
    require(pushed == 0 || closed == 7);
}

struct Codecs {
    int video;
    int audio;
    int sampleFormat;
};
inline Codecs const kCodecs[] = {
    {AV_CODEC_ID_H264, AV_CODEC_ID_AAC, AV_SAMPLE_FMT_FLTP},
    {AV_CODEC_ID_HEVC, AV_CODEC_ID_MP3, AV_SAMPLE_FMT_FLTP},
    {AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_FLAC, AV_SAMPLE_FMT_S16},
    {AV_CODEC_ID_H264, AV_CODEC_ID_PCM_S16LE, AV_SAMPLE_FMT_S16},
    {AV_CODEC_ID_H264, AV_CODEC_ID_AC3, AV_SAMPLE_FMT_FLTP},
};

inline void run_packets(uint8_t const* data, size_t size) {
    if (size == 0) return;
    Codecs const& codecs = kCodecs[data[0] % (sizeof kCodecs / sizeof kCodecs[0])];
    int const channels = 1 + (data[0] >> 4) % 2;
    ++data;
    --size;
    auto previous = quarlo::capi::set_live_graph_maker(
        [](std::shared_ptr<QuarloAPI> client, quarlo::AudioGain& gain) -> FrameBufferGraph* {
            return new FramesOnlyGraph(std::move(client), gain);
        });
    auto* handle = new _QuarloHandle();
    auto* job = new _QuarloJob(handle);
    int const video = QZSetEncodedVideoInfo(job, codecs.video, 64, 36, AV_PIX_FMT_YUV420P, 0, nullptr);
    int const audio = QZSetEncodedAudioInfo(job, codecs.audio, codecs.sampleFormat, 48000, channels, 0, nullptr);
    quarlo::capi::set_live_graph_maker(std::move(previous));
    require(video >= 0 && audio >= 0);
    require(QZUpload(job) == 0);
    int64_t pts = 0;
    while (size >= 3) {
        int const which = data[0] % 3;
        size_t const len = std::min<size_t>(size - 3, (size_t{data[1]} << 8) | data[2]);
        int const track = which == 0 ? video : which == 1 ? audio : 99;
        int const rc = QZSendEncodedFrame(job, track, const_cast<uint8_t*>(data + 3), static_cast<int>(len), pts);
        require(rc == 0 || rc == 7 || rc == 8 || (rc == 4 && (len == 0 || track == 99)));
        pts += 3000;
        data += 3 + len;
        size -= 3 + len;
    }
    require(QZEndOfData(job) == 0);
    QZWaitForUpload(job);
    QZCloseJob(job);
    QZClose(handle);
}

inline int run_one(uint8_t const* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] % 2 == 0) {
        run_stream(data + 1, size - 1);
    } else {
        run_packets(data + 1, size - 1);
    }
    return 0;
}

}  // namespace live_input_fuzz
