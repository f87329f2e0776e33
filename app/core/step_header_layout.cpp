#include "step_header_layout.h"

namespace camdralox {

StepViewFrames step_view_frames(double textWidth) {
    double const w = textWidth;
    return {{0, 0, w + 2 * kStepTipWidth, kStepHeight},
            {0, 0, w + kStepTipWidth, kStepHeight},
            {w + kStepTipWidth, 0, kStepTipWidth, kStepHeight},
            {kStepTipWidth, 0, w + 5, kStepHeight}};
}

std::vector<double> step_positions(std::vector<double> const& widths) {
    std::vector<double> xs;
    double s = 0;
    for (size_t i = 0; i < widths.size(); ++i) {
        xs.push_back(i == 0 ? 0 : s - kStepOverlap);
        s += widths[i] - kStepOverlap * static_cast<double>(i);
    }
    return xs;
}

std::vector<bool> clickable_steps(int count, int activeIndex, bool previousClickable) {
    std::vector<bool> out(static_cast<size_t>(count < 0 ? 0 : count), false);
    if (!previousClickable || activeIndex <= 0) return out;
    for (int i = 0; i < activeIndex && i < count; ++i) out[static_cast<size_t>(i)] = true;
    return out;
}

double header_user_x(double headerWidth, double labelWidth) {
    return headerWidth - (labelWidth + kHeaderUserRightMargin);
}

}  // namespace camdralox
