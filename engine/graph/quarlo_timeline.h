// Per-track record of the stretches of media time seen, with a text form for
// the log.
#pragma once

#include <climits>
#include <list>
#include <map>
#include <string>

class GraphMessage;

namespace quarlo {

class Timeline {
public:
    // [start, end) in media time units.
    struct Span {
        Span(long long s, long long e) : start(s), end(e) {}
        // 0 after absorbing other (or when other is empty), -1 when other
        // starts before this span, 1 when it starts more than tolerance after
        // this span's end.
        int extend(Span const& other, long long tolerance);

        long long start;
        long long end;
    };

    void push(std::string const& track, long long start, long long duration, long long tolerance);

    // The track's first start and last end; {INT64_MAX, INT64_MIN} when never pushed.
    Span extent(std::string const& track) const;
    bool has(std::string const& track) const;
    // True when a span starts more than tolerance after the previous one
    // ends, and for a track never pushed.
    bool gaps(std::string const& track, long long tolerance) const;
    // Times written at 1/48000 s.
    std::string to_str(long long tolerance) const;

    // Smallest start and largest end over all tracks.
    Span const& extent() const { return extent_; }
    std::list<Span> const* spans(std::string const& track) const;

private:
    Span extent_{LLONG_MAX, LLONG_MIN};
    std::map<std::string, std::list<Span>> spans_;
};

// Adds the frame of m, when it carries data bytes, to the track media_id(m):
// from its dts for its duration, with tolerance v.
void push(Timeline& t, GraphMessage const* m, long long v);

}  // namespace quarlo
