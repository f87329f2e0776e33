// One fuzz input for the caption data parser: the bytes are parsed with
// document collection on (so the CEA-608 decoder and scrapers run too),
// under a data-channel mask taken from the input, and scanned for MPEG-2
// caption user data; properties that must hold for any input are checked.
// Shared by the libFuzzer target and the corpus regression test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <vector>

#include "captions/caption.h"
#include "captions/captionparser.h"
#include "media/aplofile.h"

namespace caption_parser_fuzz {

// A failed property is a finding: stop so that the fuzzer keeps the input.
inline void require(bool property) {
    if (!property) std::abort();
}

inline void parse(uint8_t const* data, size_t size) {
    CaptionParser parser;
    parser.collect = true;
    parser.dataChannelMask = size > 0 ? data[size - 1] & 15u : 15u;
    // The same bytes twice, as consecutive pictures a second apart.
    for (long long pts : {0LL, 48000LL}) {
        parser.ParseCaptions(data, size, pts);
        std::vector<quarlo::cc_data_pkt_t> triplets;
        unsigned long const n = parser.get(triplets, -1);
        require(n == triplets.size() && n == parser.count());
        for (auto const& cc : triplets) require(cc.marker_bits() == 0x1F && cc.valid() == 1 && cc.type() < 2);

        // The engine's own frame form reads back to the same (non-null) triplets.
        std::vector<quarlo::cc_data_pkt_t> kept;
        for (auto const& cc : triplets) {
            if (((cc.cc_data_1 | cc.cc_data_2) & 0x7f) != 0 && kept.size() < 31) kept.push_back(cc);
        }
        APFrame model;
        unsigned char const* bytes = kept.empty() ? nullptr : &kept.front().header;
        APFrame* frame = quarlo::make_cc_frame(model, pts, bytes, static_cast<int>(kept.size()));
        // One reader for every input: with all channels in its mask its state
        // does not decide what it stores, and a parser is costly to build.
        static CaptionParser back;
        back.ParseCaptions(frame->data.bytes(), frame->data.size(), pts);
        std::vector<quarlo::cc_data_pkt_t> again;
        back.pull(again, -1);
        require(again.size() == kept.size());
        for (size_t i = 0; i < kept.size(); ++i) {
            require(again[i].header == kept[i].header && again[i].cc_data_1 == kept[i].cc_data_1 &&
                    again[i].cc_data_2 == kept[i].cc_data_2);
        }
        delete frame;
        require(parser.pull(triplets, -1) == n && parser.count() == 0);
    }
    require(parser.GetCaptionChannels() < 16);
    require(parser.GetCurrentChannel() >= 0 && parser.GetCurrentChannel() < 4);

    // Whatever the decoder made of it prints.
    std::list<quarlo::Caption> cues;
    for (int cc = 1; cc <= 4; ++cc) {
        parser.doc.renderer().get_final_transcript(cc, cues, 6, false);
        std::list<quarlo::Caption> window;
        parser.doc.renderer().pull(cc, window, quarlo::Time(2));
        require(!window.empty());
    }
    unsigned long long number = 0;
    for (auto const& c : cues) {
        require(!c.to_vtt().empty() && !c.to_srt(++number).empty() && !c.to_ttml(number).empty());
    }
}

inline void scan(uint8_t const* data, size_t size) {
    char const* begin = reinterpret_cast<char const*>(data);
    char const* at = begin;
    size_t left = size;
    while (true) {
        char* found = reinterpret_cast<char*>(1);
        unsigned long const n = ScanForMP2Captions(at, left, &found);
        if (n == 0) {
            require(found == nullptr);
            break;
        }
        require(n % 3 == 0 && found >= at && found + n <= begin + size);
        left -= static_cast<size_t>(found - at);
        at = found;
    }
}

inline int run_one(uint8_t const* data, size_t size) {
    parse(data, size);
    scan(data, size);
    return 0;
}

}  // namespace caption_parser_fuzz
