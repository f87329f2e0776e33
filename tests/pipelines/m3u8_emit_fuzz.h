// One fuzz input for the HLS source's emission and the multi-file manifest:
// the bytes are read as a manifest's text, then cut into FLV tags (a 2-byte
// length before each) that go through the tag and script readers and then,
// as video, audio and script tags, through one emission pass. Shared by the
// libFuzzer target and the corpus regression tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/buffer.h"
#include "core/exception.h"
#include "graph/graph.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "pipelines/m3u8demux.h"
#include "pipelines/multifile.h"
#include "streams/tsconverter.h"

namespace m3u8_emit_fuzz {

inline void require(bool property) {
    if (!property) std::abort();
}

// A source with its three tracks as discovery leaves them, in a graph whose
// output queue is drained after each input.
struct Emitter {
    Emitter() : graph("m3u8_emit_fuzz") {
        demux = new M3u8Demux("http://127.0.0.1:1/p/index.m3u8", "", true);
        graph.AddComponent(demux, -1);
        demux->reader = std::make_shared<SliceReader>();
        demux->converter = std::make_shared<TsConverter>(demux->reader.get());
        demux->videoInfo = std::make_shared<APVideoCodecInfo>();
        demux->videoInfo->mediaIndex = 0;
        demux->audioInfo = std::make_shared<APAudioCodecInfo>();
        demux->audioInfo->mediaIndex = 1;
        demux->audioInfo->sampleRate = 48000;
        demux->captionInfo = std::make_shared<APCaptionInfo>();
        demux->captionInfo->mediaIndex = 2;
    }
    // Everything passed on so far, released.
    size_t drain() {
        size_t n = 0;
        while (auto* m = static_cast<GraphMessage*>(demux->outQ->Get(-1))) {
            if (m->frame) require(m->frame->data.size() <= (1u << 24));
            if (m->IsCaption()) require(m->frame->data.size() <= 93 && m->frame->data.size() % 3 == 0);
            m->Decref();
            ++n;
        }
        return n;
    }
    quarlo::GenericGraph graph;
    M3u8Demux* demux = nullptr;
};

inline std::shared_ptr<Buffer> tag_of(uint8_t const* p, size_t n) {
    auto b = std::make_shared<Buffer>(n);
    if (n > 0) std::memcpy(b->data, p, n);
    b->pts = quarlo::Time(n % 7 * 40, 1000);
    b->dts = b->pts;
    return b;
}

inline int run_one(uint8_t const* data, size_t size) {
    static Emitter* const emitter = new Emitter;  // one graph for all inputs
    M3u8Demux& d = *emitter->demux;
    try {
        auto const entries = MultiFileDemux::ParseManifest(std::string(reinterpret_cast<char const*>(data), size));
        for (auto const& e : entries) require(!e.component);
    } catch (Error* e) {
        delete e;
    }
    size_t pos = 0;
    while (pos + 2 <= size) {
        size_t const n = std::min<size_t>(static_cast<size_t>(data[pos]) << 8 | data[pos + 1], size - pos - 2);
        auto const tag = tag_of(data + pos + 2, n);
        pos += 2 + n;
        try {
            auto const payload = M3u8Demux::ParseFLVTag(tag);
            require(payload->size + 11 <= tag->size);
            require(payload->data >= tag->data && payload->data + payload->size <= tag->data + tag->size);
        } catch (Error* e) {
            delete e;
        }
        try {
            d.ParseScriptData(tag);
            require(d.ccLength >= 0 && d.ccLength <= 93);
        } catch (Error* e) {
            delete e;
        }
        BufferList* queue = n == 0 ? nullptr
                            : tag->data[0] == 9 ? d.converter->getVideoQ()
                            : tag->data[0] == 18 ? d.converter->getMetadataQ()
                                                 : d.converter->getAudioQ();
        if (queue != nullptr) queue->Append(tag);
    }
    try {
        d.SendFrames();
    } catch (Error* e) {
        delete e;
    }
    // What a failed pass left behind is dropped, as the failing graph would.
    for (BufferList* q : {d.converter->getVideoQ(), d.converter->getAudioQ(), d.converter->getMetadataQ()}) {
        while (q->Pop()) {
        }
    }
    for (GraphMessage* m : d.pending) m->Decref();
    d.pending.clear();
    d.scriptValues.clear();  // a failed pass leaves them; inputs must not add up
    emitter->drain();
    return 0;
}

}  // namespace m3u8_emit_fuzz
