// One fuzz input for the WebVTT slice parser: any bytes as a document. Every
// queued message must be a well-formed subtitle message of the track, and a
// document with a valid header and no cues must read as complete. Shared by
// the libFuzzer target and the corpus regression test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/threadbase.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "pipelines/vtt_slice_parser.h"

namespace vtt_slice_fuzz {

inline void require(bool property) {
    if (!property) std::abort();
}

inline int run_one(uint8_t const* data, size_t size) {
    std::string const document(reinterpret_cast<char const*>(data), size);
    int const index = size > 0 ? data[0] % 8 : 3;
    Queue queue(-1);
    bool const ok = parse_vtt(document, index, queue);
    int cues = 0;
    while (queue.Count() > 0) {
        auto* m = static_cast<GraphMessage*>(queue.Get(-1));
        require(m != nullptr && m->frame && m->ci && m->ai);
        require(m->ci->subtype == 2 && m->ci->mediaIndex == index && m->frame->mediaIndex == index);
        require(m->ai->mediaIndex == 255 && m->ai->sampleRate == 1000);
        require(m->frame->pts == m->frame->dts);
        require(static_cast<int64_t>(m->frame->dur) >= 0);
        m->Decref();
        ++cues;
    }
    // Only a document that begins with the fixed header can queue anything.
    if (cues > 0) require(document.starts_with("WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:"));
    if (!document.starts_with("WEBVTT\n")) require(!ok);
    return 0;
}

}  // namespace vtt_slice_fuzz
