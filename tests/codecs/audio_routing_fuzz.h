// One fuzz input for the routing texts: the bytes are read both by the
// routing grammar and by the mix-matrix builder. Either refuses (a failed
// parse, an Error) or yields a result within the language's limits. Shared
// by the libFuzzer target and the corpus regression test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "codecs/audio_mix.h"
#include "codecs/audio_routing.h"
#include "core/exception.h"

namespace audio_routing_fuzz {

// A failed property is a finding: stop so that the fuzzer keeps the input.
inline void require(bool property) {
    if (!property) std::abort();
}

inline void check_routing(std::string const& text) {
    using namespace quarlo::audio;
    audio_routing_data_t d;
    if (!parse_audio_routing(text, d)) return;
    require(d.codec == "aac" || d.codec == "dolby" || d.codec == "both");
    require(d.layout == "mono" || d.layout == "stereo" || d.layout == "5.1");
    require(!d.channels.empty());
    for (auto const& c : d.channels) {
        require(c.channel <= 5 && !c.sources.empty());
        for (auto const& s : c.sources) require(s.channel < 16 && s.level <= 1000);
    }
    AudioRouteAggregator agg;
    require(agg.addRoutingDataForOutputTrack(d, 30) == 0 && agg.aac.size() == 31 && agg.dolby.size() == 31);
    require(agg.dolby[30].codec.empty() || agg.dolby[30].layout == "5.1");
}

inline void check_layout(std::string const& text) {
    int channels = -1;
    int64_t* m = nullptr;
    try {
        m = GetCustomLayout(text.c_str(), &channels);
    } catch (Error* e) {
        delete e;
        return;
    }
    require(m != nullptr && (channels == 1 || channels == 2 || channels == 6));
    // Every row is addressable: all 16 rows of the matrix are there.
    int16_t in[16] = {};
    int16_t out[6];
    DownMixToChannels(in, out, 16, 1, m, channels);
    std::free(m);
}

inline int run_one(uint8_t const* data, size_t size) {
    std::string const text(reinterpret_cast<char const*>(data), size);
    check_routing(text);
    // The matrix builder reads a C text: up to the first NUL.
    check_layout(std::string(text.c_str()));
    return 0;
}

}  // namespace audio_routing_fuzz
