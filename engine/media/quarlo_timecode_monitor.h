// Compares how fast the timecode advances with how fast the capture clock
// advances, and tells when the timecode has just wrapped at midnight.
#pragma once

#include "core/quarlo_time.h"
#include "media/quarlo_fixed_size_fifo.h"
#include "media/quarlo_framerate_estimator.h"

namespace quarlo {

// Belongs to one component: no lock.
class TimecodeMonitor {
public:
    // Keeps the last n frames.
    explicit TimecodeMonitor(unsigned long n);

    // One frame: its capture time and its packed timecode. Frames are
    // recorded from the second one on, once the capture times give a rate.
    void push(Time const& capture, long long timecode);
    // Timecode seconds elapsed per capture second over the kept frames; 0
    // when the capture clock has not advanced.
    double rate_of_change() const;
    // The timecode wrapped past midnight within the given seconds: the kept
    // timecodes run backward by nearly one day.
    bool straddling_24hr_mark(double seconds) const;

private:
    FixedSizeFifo<Time> capture_times_;
    FixedSizeFifo<Time> timecode_times_;
    FramerateEstimator estimator_;
};

}  // namespace quarlo
