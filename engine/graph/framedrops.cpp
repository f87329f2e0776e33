/*
 * Records lost media time as a list of spans behind one lock. Single frames open a span at the
 * back and widen it, while a whole slice goes through merge_locked, which joins it with the spans
 * it meets.
 */
#include "graph/framedrops.h"

#include <vector>

namespace quarlo {

namespace {

Time const& min_of(Time const& a, Time const& b) { return b < a ? b : a; }
Time const& max_of(Time const& a, Time const& b) { return a < b ? b : a; }

}  // namespace

Framedrops::~Framedrops() {
    ScopeLock guard(lock_);
    spans_.clear();
}

void Framedrops::reset() {
    ScopeLock guard(lock_);
    spans_.clear();
}

void Framedrops::started_dropping_frames(Time const& t) {
    ScopeLock guard(lock_);
    spans_.push_back(Timespan{t, t});
}

void Framedrops::still_dropping_frames(Time const& t) {
    ScopeLock guard(lock_);
    if (spans_.empty()) {
        spans_.push_back(Timespan{t, t});
        return;
    }
    // Both ends can move, so times may come out of order: [4, 4] becomes [4, 6] with 6, then [3,
    // 6] with 3.
    Timespan& newest = spans_.back();
    newest.start = min_of(newest.start, t);
    newest.end = max_of(newest.end, t);
}

void Framedrops::dropping_whole_slice(Timespan const& span) { merge(span); }

void Framedrops::merge(Timespan const& span) {
    ScopeLock guard(lock_);
    merge_locked(span);
}

void Framedrops::merge_locked(Timespan span) {
    // Newest first: every span at the back that does not end before the new one starts.
    std::vector<Timespan> aside;
    // With [0, 2] and [5, 7] stored, merging [1, 3] sets both aside, absorbs [0, 2] into [0, 3]
    // and puts [5, 7] back behind it.
    while (!spans_.empty() && !(spans_.back().end < span.start)) {
        aside.push_back(spans_.back());
        spans_.pop_back();
    }
    // From the oldest of those, absorb while they overlap or touch.
    while (!aside.empty()) {
        Timespan const& s = aside.back();
        if (span.end < s.start || s.end < span.start) break;
        span.start = min_of(span.start, s.start);
        span.end = max_of(span.end, s.end);
        aside.pop_back();
    }
    spans_.push_back(span);
    while (!aside.empty()) {
        spans_.push_back(aside.back());
        aside.pop_back();
    }
}

Time Framedrops::calc_duration() const {
    ScopeLock guard(lock_);
    // Lengths are added span by span: [0, 3] and [5, 7] give 5.
    Time total(0, 1);
    for (auto const& s : spans_) total += s.end - s.start;
    return total;
}

std::list<Timespan> Framedrops::spans() const {
    ScopeLock guard(lock_);
    return spans_;
}

}  // namespace quarlo
