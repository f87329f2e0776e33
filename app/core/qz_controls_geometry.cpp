#include "qz_controls_geometry.h"

#include <cmath>

#include "app_controller.h"

namespace camdralox {

ScreenRect step_screen_frame(double width, double height) {
    double const h = height - kProgressHeaderHeight;
    return {0, kProgressHeaderHeight, width < 0 ? 0 : width, h < 0 ? 0 : h};
}

ScreenRect overlay_spinner_frame(double width, double height) {
    double const half = kOverlaySpinnerSize / 2;
    return {width / 2 - half, height / 2 - half, kOverlaySpinnerSize, kOverlaySpinnerSize};
}

double clickable_label_width(double textWidth) { return textWidth + kClickableLabelPadding; }

GradientLine gradient_line(double width, double height, int angleDegrees) {
    double const pi = std::acos(-1.0);
    double const a = (angleDegrees % 360) * pi / 180.0;
    // Direction in y-down coordinates: counter-clockwise on screen.
    double const dx = std::cos(a), dy = -std::sin(a);
    double const half = (std::fabs(width * dx) + std::fabs(height * dy)) / 2;
    double const cx = width / 2, cy = height / 2;
    return {cx - half * dx, cy - half * dy, cx + half * dx, cy + half * dy};
}

std::vector<double> gradient_stops(size_t count) {
    std::vector<double> stops;
    for (size_t i = 0; i < count; ++i) {
        stops.push_back(count == 1 ? 0.0 : static_cast<double>(i) / static_cast<double>(count - 1));
    }
    return stops;
}

}  // namespace camdralox
