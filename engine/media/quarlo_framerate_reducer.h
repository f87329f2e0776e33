// Frame by frame decision of which frames to drop so that a stream keeps a
// lower target rate: one frame per slot of the target rate's frame grid.
#pragma once

#include "core/quarlo_time.h"

namespace quarlo {

// Belongs to one component: no lock.
class FramerateReducer {
public:
    // fps must be above 0; history (users give about one second of frames)
    // is no longer needed by the grid and only kept.
    FramerateReducer(double fps, unsigned long history);
    ~FramerateReducer();

    // New target rate and history length; forgets every time seen. Whole
    // rates give frames of 1/fps s, any other rate 1001/(ceil(fps) * 1000) s.
    void reset(double fps, unsigned long history);

    // True when the frame at pts is to be dropped: when earlier frames hold
    // the slot of the target rate's frame grid at or before it and every slot
    // less than one frame after it. For a
    // kept frame, writes the time it should carry into correct_pts when given
    // (its own, or one frame after the last kept one where it would not
    // follow it); with bounds, a frame whose time falls outside [*pts_min,
    // *pts_max) is dropped. A jump of more than 1.89 frame durations from the
    // last frame restarts the grid at this frame.
    bool maybe_skip_frame(Time const& pts, Time* correct_pts, Time const* pts_min, Time const* pts_max);

    double fps() const { return fps_; }
    Time const& frame_duration() const { return frame_duration_; }

    FramerateReducer(FramerateReducer const&) = delete;
    FramerateReducer& operator=(FramerateReducer const&) = delete;

private:
    bool enabled_ = true;
    double fps_ = 0.0;
    unsigned long long max_history_ = 0;
    Time frame_duration_;
    bool started_ = false;
    bool hasSlot_ = false;
    long long lastSlot_ = 0;
    Time origin_;    // the grid's first slot
    Time last_;      // the last frame's time (as kept, when it was kept)
    Time lastKept_;  // the last kept frame's time
};

}  // namespace quarlo
