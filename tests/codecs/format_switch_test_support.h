// Known samples for tracks that change their sample format mid-stream: a
// ramp whose values survive a float round trip exactly, as 16-bit
// interleaved or as float planar bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "media/aplofile.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace format_switch {

// Sample i of channel c; distinct per channel so a swapped or shifted plane shows.
inline int16_t ramp_value(int i, int c) { return static_cast<int16_t>((i % 1000) * 16 + c * 3000 - 8000); }

// n samples per channel from sample `from`, interleaved 16-bit.
inline std::vector<int16_t> ramp(int channels, int from, int n) {
    std::vector<int16_t> s(static_cast<size_t>(n) * channels);
    for (int i = 0; i < n; ++i) {
        for (int c = 0; c < channels; ++c) s[static_cast<size_t>(i) * channels + c] = ramp_value(from + i, c);
    }
    return s;
}

// The same ramp as bytes of the given format (AV_SAMPLE_FMT_S16 or AV_SAMPLE_FMT_FLTP).
inline std::vector<uint8_t> ramp_bytes(int format, int channels, int from, int n) {
    std::vector<int16_t> const s = ramp(channels, from, n);
    std::vector<uint8_t> b;
    if (format == AV_SAMPLE_FMT_S16) {
        b.resize(s.size() * 2);
        std::memcpy(b.data(), s.data(), b.size());
        return b;
    }
    std::vector<float> planes(s.size());
    for (int c = 0; c < channels; ++c) {
        for (int i = 0; i < n; ++i) {
            planes[static_cast<size_t>(c) * n + i] = s[static_cast<size_t>(i) * channels + c] / 32768.0f;
        }
    }
    b.resize(planes.size() * 4);
    std::memcpy(b.data(), planes.data(), b.size());
    return b;
}

inline std::vector<int16_t> samples_of(APData const& d) {
    auto const* p = reinterpret_cast<int16_t const*>(d.bytes());
    return std::vector<int16_t>(p, p + d.size() / 2);
}

// The format orders a test runs: planar float then 16-bit, and back.
struct Switch {
    int first;
    int second;
};
inline constexpr Switch kSwitches[] = {{AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_S16}, {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_FLTP}};

}  // namespace format_switch
