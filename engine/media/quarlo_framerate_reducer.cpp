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

FramerateReducer::~FramerateReducer() {
    input_history_.clear();
    output_history_.clear();
}

void FramerateReducer::reset(double fps, unsigned long history) {
    fps_ = fps;
    fps_tolerance_ = 0.01;
    max_history_ = history;
    input_history_.reset(history);
    output_history_.reset(history);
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

    double gap = input_history_.empty() ? 0.0 : seconds(pts - input_history_.back());
    input_history_.push(pts);
    if (std::fabs(gap) > kMaxStep * D) {
        // A gap or a step back: start afresh from this frame.
        input_history_.clear();
        output_history_.clear();
        input_history_.push(pts);
    }

    // The output rate if this frame were kept.
    auto k = static_cast<double>(output_history_.count());
    Time oldest = output_history_.empty() ? pts : output_history_.front();
    Time newest = output_history_.empty() ? pts : output_history_.back();
    double s = seconds(pts - oldest);
    double r = (k + 1.0) / (s + D + D / (k + 1.0));
    if (r - fps_ > fps_tolerance_) return true;

    if (correct_pts == nullptr) {
        output_history_.push(pts);
        return false;
    }

    // A frame that follows the last kept one by less than about half a frame
    // (or precedes it) is moved one frame after it.
    Time corrected = (k > 0 && D > kMaxStep * seconds(pts - newest)) ? newest + frame_duration_ : pts;
    if ((pts_max != nullptr && !(corrected < *pts_max)) || (pts_min != nullptr && corrected < *pts_min)) return true;

    if (!input_history_.empty()) input_history_.back() = corrected;
    output_history_.push(corrected);
    *correct_pts = corrected;
    return false;
}

}  // namespace quarlo
