/*
 * Records which stretches of time each track covers, as a list of spans per track name in order of
 * start. The free push() takes the track, start and duration from a message's frame and hands them
 * to Timeline::push(), which joins the new span to a near one or adds it, and widens the extent
 * shared by all tracks. The other methods only read these lists.
 */
#include "graph/quarlo_timeline.h"

#include <algorithm>

#include "core/timecode.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"

namespace quarlo {

// Returns 0 when other is absorbed or is inverted, -1 when it starts earlier and 1 when it starts
// too late; a nonzero result changes nothing. For a span from 0 to 100 and tolerance 5, a start of
// 105 is absorbed and 106 gives 1.
int Timeline::Span::extend(Span const& other, long long tolerance) {
    if (other.end < other.start) return 0;
    if (other.start < start) return -1;
    if (other.start > end + tolerance) return 1;
    end = std::max(end, other.end);
    return 0;
}

void Timeline::push(std::string const& track, long long start, long long duration, long long tolerance) {
    long long const end = start + duration;
    std::list<Span>& list = spans_[track];
    if (list.empty()) {
        list.emplace_back(start, end);
    } else if (duration >= 0) {
        // Spans arriving in order need only the last entry. If it ends at 100 and tolerance is 10,
        // a start of 110 extends it and 111 opens a new span.
        Span& last = list.back();
        if (start >= last.start) {
            if (last.end + tolerance < start) {
                list.emplace_back(start, end);
            } else {
                // The maximum keeps a short span inside the last one from cutting its end back.
                last.end = std::max(last.end, end);
            }
        } else {
            auto it = list.begin();
            for (; it != list.end(); ++it) {
                if (it->end < it->start) {
                    *it = Span(start, end);
                    break;
                }
                if (it->start < start) {
                    // Touching spans join here whatever the caller's tolerance.
                    if (it->end + 1 >= start) {
                        it->end = std::max(it->end, end);
                        break;
                    }
                    continue;
                }
                // This is the first span that begins at or after start, so inserting in front of
                // it keeps the list ordered.
                if (end + tolerance < it->start) {
                    list.insert(it, Span(start, end));
                } else {
                    *it = Span(start, std::max(it->end, end));
                }
                break;
            }
            if (it == list.end()) list.emplace_back(start, end);
        }
    }
    extent_.start = std::min(extent_.start, start);
    extent_.end = std::max(extent_.end, end);
}

std::list<Timeline::Span> const* Timeline::spans(std::string const& track) const {
    auto it = spans_.find(track);
    return it == spans_.end() ? nullptr : &it->second;
}

// An unknown track gives an inverted span, recognisable by end < start.
Timeline::Span Timeline::extent(std::string const& track) const {
    auto const* list = spans(track);
    if (list == nullptr || list->empty()) return Span(LLONG_MAX, LLONG_MIN);
    return Span(list->front().start, list->back().end);
}

bool Timeline::has(std::string const& track) const { return spans_.count(track) != 0; }

namespace {

// With tolerance 5 and spans 0-100, 104-200 and 300-400, only the step from 200 to 300 counts, so
// the result is 1.
int count_gaps(std::list<Timeline::Span> const& list, long long tolerance) {
    int gaps = 0;
    Timeline::Span const* previous = nullptr;
    for (auto const& span : list) {
        if (previous != nullptr && span.start > previous->end + tolerance) ++gaps;
        previous = &span;
    }
    return gaps;
}

// Times are taken as 48000 units a second, so 96000 reads as two seconds.
std::string hms(long long t) { return to_hhmmss_ms(t, 48000, ":", "."); }

}  // namespace

// A track never pushed counts as having gaps; a single span has none.
bool Timeline::gaps(std::string const& track, long long tolerance) const {
    auto const* list = spans(track);
    if (list == nullptr) return true;
    return count_gaps(*list, tolerance) > 0;
}

std::string Timeline::to_str(long long tolerance) const {
    std::string text = "timeline extent [" + hms(extent_.start) + ", " + hms(extent_.end) + ")";
    for (auto const& [name, list] : spans_) {
        text += "; track " + name + ": ";
        for (auto const& span : list) text += " [" + hms(span.start) + ", " + hms(span.end) + ")";
        int gaps = count_gaps(list, tolerance);
        if (gaps > 0) text += ", " + std::to_string(gaps) + (gaps == 1 ? " gap" : " gaps");
    }
    return text;
}

}  // namespace quarlo

namespace quarlo {

// Messages without frame data add nothing, not even an empty track entry. The start is the frame's
// dts, and v serves as the tolerance.
void push(Timeline& t, GraphMessage const* m, long long v) {
    if (m == nullptr || !m->frame || m->frame->data.size() == 0) return;
    t.push(media_id(m), m->frame->dts, static_cast<long long>(m->frame->dur), v);
}

}  // namespace quarlo
