// The per-job audio gain table: one gain in decibels for each of 31 audio
// tracks and 2 sub-tracks, set by the host from JSON text or entry by entry.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace quarlo {

class AudioGain {
public:
    static constexpr unsigned long kTracks = 31;
    static constexpr unsigned long kSubTracks = 2;

    // All entries 0 dB.
    AudioGain();
    // All entries 0 dB, then filled from the text: a number (or boolean) for
    // every entry, or an array of tracks, each a number for both sub-tracks
    // or a [sub-track 0, sub-track 1] pair. A text that does not parse is
    // reported on standard error and leaves the table at 0; a pair element
    // that is text raises the JSON library's conversion error. Null: all 0.
    explicit AudioGain(char const* json);

    // The entry, or -1.0 for a track above 30 or a sub-track above 1.
    double getGain(unsigned long track, unsigned long sub_track) const;
    // 0 when set; -1 (nothing changed) for a track above 30 or a sub-track
    // above 1.
    int setGain(double gain, unsigned long track, unsigned long sub_track);
    // "[[g00,g01],[g10,g11],...]", 31 pairs, numbers as a stream writes them.
    std::string gainStr() const;

    // Other threads may read and store entries while a job runs: use
    // getGain and setGain then, which load and store each entry whole.
    double gains[kTracks][kSubTracks];
};

// A 16-bit sample times a gain factor, truncated toward zero and limited to
// -32767..32767. A product that is not a number (silence times the infinite
// factor of a huge gain) is 0.
inline int16_t gain_sample(int16_t s, double factor) {
    double const v = s * factor;
    if (std::isnan(v)) return 0;
    return static_cast<int16_t>(std::clamp(v, -32767.0, 32767.0));
}

}  // namespace quarlo
