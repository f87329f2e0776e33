// One fuzz input for the caption file readers: the TTML converter on the
// bytes as a document, and the SCC source on them as a .scc, .sc2 and .ccp
// file (read from memory). Bad input must end in an Error, never a crash.
// Shared by the libFuzzer targets and the corpus regression test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "captions/scc_captions.h"
#include "captions/ttml_convert.h"
#include "graph/graph.h"
#include "media/aplofile.h"

namespace caption_files_fuzz {

inline int run_ttml(uint8_t const* data, size_t size) {
    TTMLConvert c(size > 0 ? 1920 : 0, 1080);
    try {
        c.Convert(reinterpret_cast<char const*>(data), size, size % 2 ? "en" : "");
    } catch (Error* e) {
        delete e;
    }
    for (int i = 0; i < c.NumTracks(); ++i) {
        while (auto f = c.PopFrontFrame608(i)) {
            if (f->data.size() < 12 || f->data.size() > 9 + 3 * 31) std::abort();
        }
        while (auto f = c.PopFrontFrameText(i)) {
            // One WebVTT cue: settings line, then text without a blank line or "-->".
            std::string const cue(reinterpret_cast<char const*>(f->data.bytes()), f->data.size());
            std::string const text = cue.substr(cue.find('\n') + 1);
            if (text.find("\n\n") != std::string::npos || text.find("-->") != std::string::npos) std::abort();
        }
        if (c.GetPercentConverted(i) < 0 || c.GetPercentConverted(i) > 100) std::abort();
    }
    return 0;
}

inline int run_scc(uint8_t const* data, size_t size) {
    for (char const* name : {"in.scc", "in.sc2", "in.ccp"}) {
        quarlo::GenericGraph graph("fuzz");
        auto* c = new SCCCaptions();
        graph.AddComponent(c);
        FILE* f = size > 0 ? fmemopen(const_cast<uint8_t*>(data), size, "rb") : nullptr;
        if (f == nullptr) return 0;
        try {
            c->Read(f, name);
        } catch (Error* e) {
            delete e;
        }
        std::fclose(f);
        for (auto const& frame : c->frames()) {
            if (frame->data.size() != 12) std::abort();
        }
    }
    return 0;
}

}  // namespace caption_files_fuzz
