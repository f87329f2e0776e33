// The step header's geometry without a toolkit: the arrow tabs' frames, where
// each step sits (each tip covering the start of the next), which steps may
// be clicked, and the user name's place at the right end.
#pragma once

#include <vector>

#include "qz_controls_geometry.h"

namespace camdralox {

// How far a step's tip reaches over the next step.
inline constexpr double kStepOverlap = 20.0;
inline constexpr double kStepHeight = 30.0;
// The arrow tip's width, and where the name starts in the tab.
inline constexpr double kStepTipWidth = 30.0;
// The user name keeps this distance from the header's right edge.
inline constexpr double kHeaderUserRightMargin = 10.0;

// A step view's frames for a name of the given text width: the view, the
// body, the tip and the label (all inside the view).
struct StepViewFrames {
    ScreenRect view, leftAndCenter, right, label;
};
StepViewFrames step_view_frames(double textWidth);

// The x of each step: 0 for the first, S - 20 for step i, S growing by the
// step's width - 20 x i after each.
std::vector<double> step_positions(std::vector<double> const& widths);

// Which steps are clickable: with the flag and an active step above 0, the
// steps before the active one; none otherwise.
std::vector<bool> clickable_steps(int count, int activeIndex, bool previousClickable);

// The user name's x in a header of the given width.
double header_user_x(double headerWidth, double labelWidth);

}  // namespace camdralox
