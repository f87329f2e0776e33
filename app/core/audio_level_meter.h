// The level meter's rule, without a toolkit: two columns of 22 bars, one per
// audio channel, lit from the bottom up as the level rises, green, then
// yellow, then red. The widget only paints what this computes.
#pragma once

#include <array>
#include <vector>

#include "app_common.h"

namespace camdralox {

inline constexpr int kMeterBarCount = 22;
inline constexpr char kMeterGoodColor[] = "8AB236";
inline constexpr char kMeterWarnColor[] = "F7C709";
inline constexpr char kMeterBadColor[] = "E21C00";
// Bars 0 to 16 light green, 17 to 19 yellow, 20 and 21 red.
inline constexpr int kMeterFirstWarnBar = 17;
inline constexpr int kMeterFirstBadBar = 20;

enum class MeterBarColor { Idle, Good, Warn, Bad };

// A rectangle with y counted from the bottom edge (y grows upwards).
struct MeterRect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(MeterRect const&) const = default;
};

struct MeterBarFrames {
    std::array<MeterRect, kMeterBarCount> left{}, right{};
};

// The bars' frames in a meter of width w and height h: bar height
// (h - 2) / 22 - 2, bar width w / 2 - 6, bar n at y 2 + n (height + 2), the
// left column at x 2, the right one at x width + 4. A meter too small for
// bars gives empty ones.
MeterBarFrames meter_bar_frames(double width, double height);

// How many bars a linear level lights: level x 22 in single precision,
// truncated; silence, negative and not-a-number levels light none, a level of
// 1.0 or more all of them.
int meter_lit_count(float level);

// The colour of bar `index` when `litCount` bars are lit.
MeterBarColor meter_bar_color(int index, int litCount);

// The colour of every bar after a list of levels. An empty list changes
// nothing (returns false). A list of one level (a one-channel source) lights
// the left column and leaves the right one idle; levels past the second are
// not shown.
struct MeterState {
    std::array<MeterBarColor, kMeterBarCount> left{}, right{};
    bool update(std::vector<float> const& levels);
};

RgbColor meter_color_value(MeterBarColor color);

}  // namespace camdralox
