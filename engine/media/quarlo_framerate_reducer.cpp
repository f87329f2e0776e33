#include "media/quarlo_framerate_reducer.h"

#include <cmath>

#include "media/quarlo_seconds.h"

namespace quarlo {

namespace {

// Largest step between neighbouring input frames, in frame durations, that
// still counts as the same run of frames.
constexpr double kMaxStep = 1.89;

}  // namespace

FramerateReducer::FramerateReducer(double fps, unsigned long history) { reset(fps, history); }

FramerateReducer::~FramerateReducer() = default;

void FramerateReducer::reset(double fps, unsigned long history) {
    fps_ = fps;
    max_history_ = history;
    started_ = false;
    hasSlot_ = false;
    double whole = std::ceil(fps);
    if (whole != fps) {
        // NTSC-style rates: 29.97 -> 1001/30000 s, 23.976 -> 1001/24000 s.
        frame_duration_ = Time(1001, static_cast<long long>(whole) * 1000);
    } else {
        frame_duration_ = Time(1000, static_cast<long long>(fps * 1000.0));
    }
}

bool FramerateReducer::maybe_skip_frame(Time const& pts, Time* correct_pts, Time const* pts_min,
                                        Time const* pts_max) {
    if (!enabled_) return false;
    double const D = seconds(frame_duration_);

    // Each frame takes the slot of the target rate's grid at or before it
    // or, when a frame before it holds that one, the next free slot if that
    // lies less than one frame after it; otherwise it is dropped. Every kept
    // frame has a slot of its own, so the output never runs faster than the
    // target, and a stream at or below the target rate whose times jitter by
    // up to half a frame (the grid starts at a frame that jitters too) keeps
    // every frame: frame i finds slot i free, less than a frame after it.
    // (With the nearest slot instead, a frame a little past the middle of a
    // slot took the next one, and a neighbour a little early found none.)
    double const gap = started_ ? seconds(pts - last_) : 0.0;
    last_ = pts;
    if (!started_ || std::fabs(gap) > kMaxStep * D) {
        // A gap or a step back: start afresh from this frame.
        started_ = true;
        origin_ = pts;
        hasSlot_ = false;
    }
    double const at = seconds(pts - origin_) / D;  // in frames from the grid's start
    auto slot = static_cast<long long>(std::floor(at + 1e-9));
    if (hasSlot_ && slot <= lastSlot_) {
        slot = lastSlot_ + 1;
        if (static_cast<double>(slot) - at >= 1.0 - 1e-9) return true;
    }

    // The kept frame keeps its time unless it would not follow the last one.
    Time corrected = pts;
    if (hasSlot_ && !(lastKept_ < corrected)) corrected = lastKept_ + frame_duration_;
    if ((pts_max != nullptr && !(corrected < *pts_max)) || (pts_min != nullptr && corrected < *pts_min)) return true;

    hasSlot_ = true;
    lastSlot_ = slot;
    lastKept_ = corrected;
    last_ = corrected;
    if (correct_pts != nullptr) *correct_pts = corrected;
    return false;
}

}  // namespace quarlo
