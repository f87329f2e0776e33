// Frame by frame decision of which frames to drop so that a stream keeps a
// lower target rate, with evenly spaced times for the frames it keeps.
#pragma once

#include "core/quarlo_time.h"
#include "media/quarlo_fixed_size_fifo.h"

namespace quarlo {

// Belongs to one component: no lock.
class FramerateReducer {
public:
    // fps must be above 0; history is the length of both time histories
    // (users give about one second of frames).
    FramerateReducer(double fps, unsigned long history);
    ~FramerateReducer();

    // New target rate and history length; forgets every time seen. Whole
    // rates give frames of 1/fps s, any other rate 1001/(ceil(fps) * 1000) s.
    void reset(double fps, unsigned long history);

    // True when the frame at pts is to be dropped. For a kept frame, writes
    // the time it should carry into correct_pts when given; with bounds, a
    // frame whose corrected time falls outside [*pts_min, *pts_max) is
    // dropped. A jump of more than 1.89 frame durations restarts the
    // reduction with this frame.
    bool maybe_skip_frame(Time const& pts, Time* correct_pts, Time const* pts_min, Time const* pts_max);

    double fps() const { return fps_; }
    Time const& frame_duration() const { return frame_duration_; }

    FramerateReducer(FramerateReducer const&) = delete;
    FramerateReducer& operator=(FramerateReducer const&) = delete;

private:
    bool enabled_ = true;
    double fps_ = 0.0;
    double fps_tolerance_ = 0.01;
    unsigned long long max_history_ = 0;
    Time frame_duration_;
    FixedSizeFifo<Time> input_history_;
    FixedSizeFifo<Time> output_history_;
};

}  // namespace quarlo
