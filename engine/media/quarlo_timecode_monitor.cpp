/*
 * Stores each capture time beside its timecode, converted to a time at the estimated rate, and
 * compares newest minus oldest of both; the two fifos are pushed together, so they cover the same
 * frames.
 */
#include "media/quarlo_timecode_monitor.h"

#include "core/exception.h"
#include "core/timecode.h"
#include "media/quarlo_seconds.h"

namespace quarlo {

namespace {

// Newest minus oldest in seconds; 0 with fewer than two times.
double span(FixedSizeFifo<Time> const& times) {
    if (times.count() < 2) return 0.0;
    return seconds(times.back() - times.front());
}

}  // namespace

TimecodeMonitor::TimecodeMonitor(unsigned long n) : capture_times_(n), timecode_times_(n), estimator_(60) {}

void TimecodeMonitor::push(Time const& capture, long long timecode) {
    estimator_.push(capture.get(48000));
    double rate = estimator_.estimate_fps();
    if (rate == 0.0) return;
    capture_times_.push(capture);
    timecode_times_.push(Time(tc_to_time(timecode, capture.base(), rate), capture.base()));
}

double TimecodeMonitor::rate_of_change() const {
    double dt = span(capture_times_);
    QZ_ASSERT(dt >= 0.0);
    double dtc = span(timecode_times_);
    return dt > 0.0 ? dtc / dt : 0.0;
}

bool TimecodeMonitor::straddling_24hr_mark(double seconds) const {
    // Timecodes running from 86399 s to 1 s span -86398, which gives 2 here; without a wrap the
    // sum is at least 86400.
    double a = span(timecode_times_) + 86400.0;
    return a >= 0.0 && a <= seconds;
}

}  // namespace quarlo
