// The spans of media time in which a graph lost input frames.
#pragma once

#include <list>

#include "core/quarlo_time.h"
#include "core/threadbase.h"

namespace quarlo {

struct Timespan {
    Time start;
    Time end;
};

// Spans in arrival order, oldest first. Every operation takes the lock.
class Framedrops {
public:
    Framedrops() = default;
    ~Framedrops();

    void reset();
    // Opens the span [t, t].
    void started_dropping_frames(Time const& t);
    // Widens the newest span to t (opens one when there is none).
    void still_dropping_frames(Time const& t);
    // A whole slice that was dropped: merged into the spans it overlaps.
    void dropping_whole_slice(Timespan const& span);
    void merge(Timespan const& span);
    // Sum of the span lengths.
    Time calc_duration() const;
    // A copy of the spans.
    std::list<Timespan> spans() const;

    Framedrops(Framedrops const&) = delete;
    Framedrops& operator=(Framedrops const&) = delete;

private:
    void merge_locked(Timespan span);

    mutable Lock lock_;
    std::list<Timespan> spans_;
};

}  // namespace quarlo
