// Windows, messages and slice streams for the slice writer and reader tests:
// one video (0, H.264), audio (1, 48 kHz), text caption (2) and CEA-608 (3)
// track; frames join the slicing tests' census, so leaks show.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/mem.h"
#include "dralox2_test_support.h"
#include "media/aplofile.h"
#include "slicing/dralox2.h"
#include "slicing/sswriter.h"

namespace sstest {

using slicetest::kAudio;
using slicetest::kCc;
using slicetest::kText;
using slicetest::kVideo;

struct Tracks {
    std::shared_ptr<APAudioCodecInfo> ai = graphtest::audio_info(kAudio);
    std::shared_ptr<APVideoCodecInfo> vi = [] {
        auto v = graphtest::video_info(kVideo);
        v->codecID = AV_CODEC_ID_H264;
        return v;
    }();
    std::shared_ptr<APCaptionInfo> text = [] {
        auto c = std::make_shared<APCaptionInfo>();
        c->mediaIndex = kText;
        c->subtype = 2;
        return c;
    }();
    std::shared_ptr<APCaptionInfo> cc = [] {
        auto c = std::make_shared<APCaptionInfo>();
        c->mediaIndex = kCc;
        c->subtype = 1;
        return c;
    }();
};

inline std::shared_ptr<APTimeMarker> marker(int64_t start, int64_t end, int64_t number, int64_t offset = 0) {
    auto tm = std::make_shared<APTimeMarker>();
    tm->start = start;
    tm->end = end;
    tm->sliceNumber = number;
    tm->offset = offset;
    return tm;
}

// A message of track at pts in window tm; video frames are key frames.
inline GraphMessage* msg(Tracks const& t, int track, int64_t pts, int64_t dur, std::shared_ptr<APTimeMarker> const& tm,
                         std::string const& payload = "payload!") {
    auto* m = new GraphMessage();
    m->ai = t.ai;
    auto f = std::make_shared<APFrame>();
    f->mediaIndex = static_cast<uint8_t>(track);
    f->pts = f->dts = pts;
    f->dur = static_cast<uint64_t>(dur);
    if (!payload.empty()) f->data.assign(payload.data(), payload.size());
    f->popref_ = std::make_shared<quarlo::Population::Ref>(slicetest::census(), "sswriter test", false);
    m->frame = f;
    m->tm = tm;
    if (track == kVideo) {
        m->vi = t.vi;
        f->flags = AP_FRAME_KEY;
    }
    if (track == kText) m->ci = t.text;
    if (track == kCc) m->ci = t.cc;
    return m;
}

// Audio (1024 ticks a frame) and video (1600) from 0 to end in time order,
// audio first at equal times, without audio in [gapFrom, gapFrom + 20000)
// (gapFrom -1: none): the window that gap falls in is malformed.
inline std::vector<std::pair<int64_t, int>> av_schedule(int64_t end, int64_t gapFrom) {
    std::vector<std::pair<int64_t, int>> ms;
    for (int64_t a = 0; a < end; a += 1024) {
        if (gapFrom < 0 || a < gapFrom || a >= gapFrom + 20000) ms.emplace_back(a, kAudio);
    }
    for (int64_t v = 0; v < end; v += 1600) ms.emplace_back(v, kVideo);
    std::sort(ms.begin(), ms.end(), [](auto const& a, auto const& b) {
        return a.first != b.first ? a.first < b.first : a.second > b.second;
    });
    return ms;
}

// Keeps every message the writer passes on.
class WriterProbe : public SSWriter {
public:
    ~WriterProbe() override {
        for (GraphMessage* m : out) m->Decref();
    }
    void Put(GraphMessage* m) override { out.push_back(m); }
    std::vector<GraphMessage*> slices() const {
        std::vector<GraphMessage*> r;
        for (GraphMessage* m : out) {
            if (m->slice) r.push_back(m);
        }
        return r;
    }
    std::vector<GraphMessage*> out;
};

// A slicing component that hands what it passes on to the writer, the way
// the writer's thread would dispatch it.
class IntoWriter : public Dralox2 {
public:
    explicit IntoWriter(SSWriter& w) : writer(w) {}
    void Put(GraphMessage* m) override {
        if (m->flush) {
            writer.Flush();
            writer.Put(m);
        } else if (m->control) {
            writer.Control(m);
        } else {
            writer.Consume(m);
        }
    }
    SSWriter& writer;
};

// The stream of a slice message.
inline std::vector<unsigned char> bytes_of(GraphMessage const* slice) {
    unsigned char* p = slice->slice->AllData();
    std::vector<unsigned char> b(p, p + slice->slice->totalBytes);
    QuarloFree(p);
    return b;
}

inline std::vector<std::shared_ptr<APBase>> records_of(std::vector<unsigned char> const& b) {
    APMemoryReader r(b.data(), static_cast<unsigned>(b.size()), false);
    std::vector<std::shared_ptr<APBase>> out;
    while (APBase* o = r.NextObject()) out.emplace_back(o);
    return out;
}

}  // namespace sstest
