/*
 * Computes where the meter's bars sit and which colour each one shows. A level becomes a count of
 * lit bars, the count and a bar's index give a colour class, and MeterState keeps the classes of
 * both columns between updates. The geometry is independent of the levels.
 */
#include "audio_level_meter.h"

#include <cmath>

namespace camdralox {

MeterBarFrames meter_bar_frames(double width, double height) {
    MeterBarFrames frames;
    // With height 442 a bar is 440 / 22 - 2 = 18 high, so bars start at 2, 22, 42 and the last one
    // ends at 440, 2 below the top.
    double const barHeight = (height - 2) / kMeterBarCount - 2;
    double const barWidth = width * 0.5 - 6;
    // Written as negated comparisons so that not-a-number sizes are turned away too.
    if (!(barHeight > 0) || !(barWidth > 0)) return frames;
    for (int n = 0; n < kMeterBarCount; ++n) {
        double const y = 2 + n * (barHeight + 2);
        frames.left[static_cast<size_t>(n)] = {2, y, barWidth, barHeight};
        frames.right[static_cast<size_t>(n)] = {barWidth + 4, y, barWidth, barHeight};
    }
    return frames;
}

int meter_lit_count(float level) {
    float const scaled = level * static_cast<float>(kMeterBarCount);
    if (!(scaled > 0)) return 0;  // silence, negative, not a number
    // Clamped before the cast, since converting an infinite or huge float to int is undefined.
    if (scaled >= static_cast<float>(kMeterBarCount)) return kMeterBarCount;
    return static_cast<int>(scaled);
}

MeterBarColor meter_bar_color(int index, int litCount) {
    // Colour follows a bar's position, not the level: with 21 lit, bars 17 to 19 stay yellow, 20
    // is red and 21 idle.
    if (index >= litCount) return MeterBarColor::Idle;
    if (index < kMeterFirstWarnBar) return MeterBarColor::Good;
    if (index < kMeterFirstBadBar) return MeterBarColor::Warn;
    return MeterBarColor::Bad;
}

bool MeterState::update(std::vector<float> const& levels) {
    if (levels.empty()) return false;
    int const leftCount = meter_lit_count(levels[0]);
    int const rightCount = levels.size() > 1 ? meter_lit_count(levels[1]) : 0;
    for (int i = 0; i < kMeterBarCount; ++i) {
        left[static_cast<size_t>(i)] = meter_bar_color(i, leftCount);
        right[static_cast<size_t>(i)] = meter_bar_color(i, rightCount);
    }
    return true;
}

RgbColor meter_color_value(MeterBarColor color) {
    switch (color) {
    case MeterBarColor::Good:
        return *AppCommon::colorFromHexString(kMeterGoodColor);
    case MeterBarColor::Warn:
        return *AppCommon::colorFromHexString(kMeterWarnColor);
    case MeterBarColor::Bad:
        return *AppCommon::colorFromHexString(kMeterBadColor);
    case MeterBarColor::Idle:
        break;
    }
    return {0.5, 0.5, 0.5, 1.0};  // the platform's grey
}

}  // namespace camdralox
