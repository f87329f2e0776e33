// The numbers and colours of the step screens and their drawn controls,
// without a toolkit: the widgets take every size, colour and gradient line
// from here.
#pragma once

#include <cstddef>
#include <vector>

namespace camdralox {

// Opacity of a disabled control.
inline constexpr double kDisabledControlAlpha = 0.3;
// How long a control takes to fade to its new opacity, in milliseconds.
inline constexpr int kControlFadeMs = 250;

// Blue rounded buttons: edge, fill, the gradient button's last colour.
inline constexpr char kDefaultButtonEdgeColor[] = "649FEF";
inline constexpr char kDefaultButtonFillColor[] = "72A9F5";
inline constexpr char kGradientButtonEndColor[] = "5B98EB";
inline constexpr double kButtonCornerRadius = 3.0;
inline constexpr double kButtonInteriorInset = 2.0;
// A pressed button is covered with black at this opacity.
inline constexpr double kPressedOverlayAlpha = 0.25;

// The background gradient of a step screen: from the first colour at the
// bottom to the last at the top.
inline constexpr char kGradientViewBottomColor[] = "B1B1B1";
inline constexpr char kGradientViewTopColor[] = "F9F9F9";
inline constexpr int kGradientViewAngle = 90;

// The loading overlay: its spinner's side, and how long the overlay stays
// in its superview after it starts to fade out, in milliseconds.
inline constexpr double kOverlaySpinnerSize = 40.0;
inline constexpr int kOverlayRemovalDelayMs = 500;

// A clickable label is as wide as its text plus this.
inline constexpr double kClickableLabelPadding = 10.0;

struct ScreenRect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(ScreenRect const&) const = default;
};

// A step screen's frame in a content view of width w and height h (y down):
// everything below the step header.
ScreenRect step_screen_frame(double width, double height);

// The spinner's frame inside an overlay of width w and height h: a square
// of kOverlaySpinnerSize in the middle.
ScreenRect overlay_spinner_frame(double width, double height);

// A clickable label's width for a text of the given width.
double clickable_label_width(double textWidth);

// The line a linear gradient follows over a w x h rectangle (y down) at an
// angle in degrees counter-clockwise from the x axis (90: bottom to top), from
// edge to edge through the middle.
struct GradientLine {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
GradientLine gradient_line(double width, double height, int angleDegrees);

// Evenly spaced stop positions for n colours (one colour: a single stop at 0).
std::vector<double> gradient_stops(std::size_t count);

}  // namespace camdralox
