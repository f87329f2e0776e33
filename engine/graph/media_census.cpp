/*
 * Keeps a ledger for each track of what was read, left out, lost and written, and turns the
 * differences into text. The add_ calls feed the counts and, through note_times, the times:
 * pictures as single points, audio as merged spans. Once out_when_taken is set, output tied to a
 * slice waits in staged_ until slice_taken counts it as written or slice_lost counts it as lost.
 * shortfall then compares amounts through missing() and times through time_shortfall, leaving out
 * what is still in flight. The ledger calls can come from several threads, so they take lock_, and
 * helpers ending in _locked expect it to be held already.
 */
#include "graph/media_census.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <iterator>

namespace quarlo {

namespace {

// The default of how far from its place media may be written: a picture a
// frame of a slow ray's grid, audio a frame of the longest codec frame.
constexpr long long kCensusPictureSlackUs = 50000;
constexpr long long kCensusAudioSlackUs = 32000;
// Pictures in the ledger before settled pairs are first taken out, and how
// far behind the newest picture accounted a pair is settled (a slice window
// waits for its broker far less than that while the job is healthy).
constexpr size_t kCensusSettleFrom = 16384;
constexpr long long kCensusSettledUs = 120000000;

// Audio leaves the switch by break and gets "s" from the last line, since its counts are shown as
// seconds after census_amount has divided them by a million.
char const* census_unit(MediaCensus::Kind kind) {
    switch (kind) {
        case MediaCensus::Kind::Video: return "pictures";
        case MediaCensus::Kind::Captions: return "captions";
        case MediaCensus::Kind::Audio: break;
    }
    return "s";
}

// Audio counts microseconds; shown as seconds with one decimal in a loss
// text and three in the summary.
std::string census_amount(MediaCensus::Kind kind, long long n, int decimals) {
    // Pictures and captions are whole counts, so decimals has no effect on them. For audio,
    // 11979000 with 3 decimals gives "11.979".
    if (kind != MediaCensus::Kind::Audio) return std::to_string(n);
    char buf[48];
    snprintf(buf, sizeof buf, "%.*f", decimals, static_cast<double>(n) / 1e6);
    return buf;
}

// Adds samples at rate to the sum kept under key: by how many microseconds
// the rounded time of that sum grew.
long long census_grow(MediaCensus::Track& t, std::string const& key, long long samples, long long rate) {
    // The rate is part of the key because sample counts at different rates cannot be added up. A
    // track whose rate changes midway gets a second sum, and each sum is rounded on its own.
    long long& sum = t.samples[{key, rate}];
    long long const before = MediaCensus::audio_units(sum, rate);
    sum += samples;
    // Returning the growth of the rounded total keeps the rounding error from piling up. With
    // frames of 1024 samples at 44100, the first eleven each return 23220, and the twelfth returns
    // 23219 because the total goes from 255420 to 278639.
    return MediaCensus::audio_units(sum, rate) - before;
}

std::string census_seconds(Time const& t) {
    char buf[48];
    // A time with base 0 has no value to divide by and is shown as 0.0.
    snprintf(buf, sizeof buf, "%.1f", t.base() != 0 ? static_cast<double>(t.count()) / static_cast<double>(t.base()) : 0.0);
    return buf;
}

}  // namespace

// ---------------------------------------------------------------- spans

void CensusSpans::add(long long from, long long to) {
    // Empty and reversed spans are dropped here, so each stored span has a positive length, which
    // measure and minus rely on.
    if (to <= from) return;
    // Only the span starting at or before from can reach into the new one from the left, and it is
    // absorbed even when it just touches. Adding [10, 20) to [0, 10) and [20, 30) first takes in
    // [0, 10), then the loop below takes in [20, 30), leaving the single span [0, 30).
    auto it = spans_.upper_bound(from);
    if (it != spans_.begin()) {
        auto const prev = std::prev(it);
        if (prev->second >= from) {
            from = prev->first;
            to = std::max(to, prev->second);
            it = spans_.erase(prev);
        }
    }
    while (it != spans_.end() && it->first <= to) {
        to = std::max(to, it->second);
        it = spans_.erase(it);
    }
    spans_.emplace(from, to);
}

void CensusSpans::add(CensusSpans const& o) {
    for (auto const& [from, to] : o.spans_) add(from, to);
}

CensusSpans CensusSpans::minus(CensusSpans const& o) const {
    CensusSpans out;
    // Both sets are sorted, so cut moves forward only and the subtraction is one pass over both.
    // The inner walk uses its own copy c, because a span of o may reach beyond the current span
    // and cut into the next one too.
    auto cut = o.spans_.begin();
    for (auto const& [start, end] : spans_) {
        long long from = start;
        // Skip what ends before this span.
        while (cut != o.spans_.end() && cut->second <= from) ++cut;
        auto c = cut;
        while (from < end) {
            if (c == o.spans_.end() || c->first >= end) {
                out.spans_.emplace_hint(out.spans_.end(), from, end);
                break;
            }
            // What lies between from and the next cut survives, then from jumps to the end of that
            // cut. [0, 100) minus [20, 30) and [50, 60) gives [0, 20), [30, 50) and [60, 100).
            if (c->first > from) out.spans_.emplace_hint(out.spans_.end(), from, c->first);
            from = std::max(from, c->second);
            ++c;
        }
    }
    return out;
}

long long CensusSpans::measure() const {
    long long sum = 0;
    for (auto const& [from, to] : spans_) sum += to - from;
    return sum;
}

std::vector<std::pair<long long, long long>> CensusSpans::pieces(long long longer) const {
    std::vector<std::pair<long long, long long>> out;
    for (auto const& [from, to] : spans_) {
        // The comparison is strict: a span exactly as long as the limit is left out, so a
        // difference equal to the slack still counts as agreement in time_shortfall.
        if (to - from > longer) out.emplace_back(from, to);
    }
    return out;
}

void CensusSpans::drop_before(long long t) {
    while (!spans_.empty() && spans_.begin()->second <= t) spans_.erase(spans_.begin());
    // A span that straddles t keeps its later part. The start is the map key and cannot be changed
    // in place, hence the erase and the new entry: [20, 40) with t at 30 becomes [30, 40).
    if (!spans_.empty() && spans_.begin()->first < t) {
        long long const end = spans_.begin()->second;
        spans_.erase(spans_.begin());
        spans_.emplace(t, end);
    }
}

// ---------------------------------------------------------------- census

MediaCensus::At MediaCensus::at(Time const& t) {
    // Base 0 marks a time that was not given. The result then has known false, which note_times
    // treats as a count that did not say when.
    if (t.base() == 0) return {};
    long long const us = t.get(1000000);
    return {us, us, true};
}

MediaCensus::At MediaCensus::span(Time const& start, Time const& end) {
    if (start.base() == 0 || end.base() == 0) return {};
    long long const from = start.get(1000000);
    // An end before the start is raised to the start, so a span handed on never runs backwards.
    return {from, std::max(from, end.get(1000000)), true};
}

// Losses are not subtracted in missing(); they only give reasons for part of it. With 300 in, 271
// out and 29 lost, missing() is 29 and lost() is 29 as well.
long long MediaCensus::Track::lost() const {
    long long sum = 0;
    for (auto const& [why, loss] : lostBy) sum += loss.count;
    return sum;
}

// The caller must hold lock_. The reference stays good while other tracks are added, since map
// entries do not move. A track created here is of kind Video, so an audio track has to be declared
// before its first count, or its times would be kept as pictures.
MediaCensus::Track& MediaCensus::track_locked(int track) {
    auto it = tracks_.find(track);
    if (it != tracks_.end()) return it->second;
    Track& t = tracks_[track];
    t.name = "track " + std::to_string(track);
    return t;
}

void MediaCensus::declare(int track, Kind kind, std::string const& name, long long tolerance) {
    ScopeLock guard(lock_);
    Track& t = track_locked(track);
    // Counts and times gathered so far stay. The tolerance is replaced, including anything
    // allow_cut had added, so a declaration belongs before the cuts.
    t.kind = kind;
    t.name = name;
    t.tolerance = tolerance < 0 ? 0 : tolerance;
}

bool MediaCensus::declared(int track) const {
    ScopeLock guard(lock_);
    return tracks_.count(track) != 0;
}

void MediaCensus::widen_time_tolerance(int track, long long us) {
    ScopeLock guard(lock_);
    Track& t = track_locked(track);
    t.timeTolerance = std::max(t.timeTolerance, us);
}

void MediaCensus::allow_cut(long long us) {
    if (us <= 0) return;
    ScopeLock guard(lock_);
    // Only audio tracks that exist at the time of the call are widened, and repeated calls add up:
    // two cuts of 21333 allow 42666 more.
    for (auto& [index, t] : tracks_) {
        if (t.kind == Kind::Audio) t.tolerance += us;
    }
}

// Keeps the times of a count: pictures one by one (n spread over the span),
// audio as the span it plays. A count without times ends the track's time
// check: its times could no longer be told apart.
// A live job reads pictures without end: a picture read and one accounted
// at its time (written, left out or lost) well behind the newest picture
// accounted are a settled pair, taken out of the ledger so that it holds
// only what is recent or unmatched. The pairs are those time_shortfall
// would match (in time order, within the slack), so its verdict stays.
void MediaCensus::settle_pictures(Track& t) const {
    // A set timeTolerance replaces the default instead of adding to it. The choice must stay the
    // same as in time_shortfall, or pairs would be removed here that the final check would not
    // have matched.
    long long const slack = t.timeTolerance > 0 ? t.timeTolerance : kCensusPictureSlackUs;
    if (!t.picturesAccounted.empty()) {
        long long const horizon = *t.picturesAccounted.rbegin() - kCensusSettledUs;
        auto a = t.picturesAccounted.begin();
        // Both sets are walked in time order, and only reads older than the horizon are looked at,
        // since a newer one may still get its partner. With the newest accounted picture at 200 s,
        // reads before 80 s are considered.
        for (auto r = t.picturesIn.begin(); r != t.picturesIn.end() && *r < horizon;) {
            while (a != t.picturesAccounted.end() && *a < *r - slack) ++a;
            // Only matched pairs are erased. With a slack of 50000, a read at 1000000 pairs with
            // an accounted 1040000, while an accounted 900000 was passed over above and stays in
            // the set for the final check.
            if (a != t.picturesAccounted.end() && *a <= *r + slack) {
                a = t.picturesAccounted.erase(a);
                r = t.picturesIn.erase(r);
            } else {
                ++r;
            }
        }
    }
    // Unmatched pictures stay: the next pass waits until the ledger has
    // doubled, so that a long outage costs no pass per picture.
    t.settleAt = 2 * t.picturesIn.size();
}

void MediaCensus::note_times(Track& t, long long n, At const& when, bool in) {
    if (!t.timed || n == 0) return;
    // Captions keep no times at all, so their flag is left alone. For the other kinds one count
    // without a time clears timed, and later counts that do have times do not bring it back.
    if (!when.known || t.kind == Kind::Captions) {
        if (t.kind != Kind::Captions) t.timed = false;
        return;
    }
    if (t.kind == Kind::Video) {
        std::multiset<long long>& times = in ? t.picturesIn : t.picturesAccounted;
        long long const count = n < 0 ? -n : n;
        for (long long i = 0; i < count; ++i) {
            // The end of the span is not used as a picture time: 3 pictures over [0, 120000) land
            // at 0, 40000 and 80000. A single picture sits at the start.
            long long const at = when.from + (count > 1 ? (when.to - when.from) * i / count : 0);
            // A negative count takes back pictures noted earlier. It has to name exactly the same
            // times; a time that is not in the set is passed over.
            if (n > 0) {
                times.insert(at);
            } else if (auto found = times.find(at); found != times.end()) {
                times.erase(found);
            }
        }
        // Settling is tried only when pictures are read and never below kCensusSettleFrom. If a
        // pass at 16384 reads matches nothing, settleAt becomes 32768 and the next pass waits for
        // that size.
        if (in && t.picturesIn.size() >= std::max<size_t>(t.settleAt, kCensusSettleFrom)) settle_pictures(t);
    } else {
        (in ? t.spansIn : t.spansAccounted).add(when.from, when.to);
    }
}

void MediaCensus::add_in(int track, long long n, At const& when) {
    ScopeLock guard(lock_);
    Track& t = track_locked(track);
    t.in += n;
    note_times(t, n, when, true);
}

void MediaCensus::add_left_out(int track, long long n, std::string const& why, At const& when) {
    if (n == 0) return;
    ScopeLock guard(lock_);
    Track& t = track_locked(track);
    // A negative n is accepted and takes back part of an earlier count; only 0 is ignored, so that
    // it leaves no empty reason in the map.
    t.leftOut += n;
    t.leftOutBy[why] += n;
    note_times(t, n, when, false);
}

void MediaCensus::add_made(int track, long long n) {
    if (n == 0) return;
    ScopeLock guard(lock_);
    track_locked(track).made += n;
}

void MediaCensus::count_out_locked(int track, long long n, At const& when) {
    Track& t = track_locked(track);
    t.out += n;
    note_times(t, n, when, false);
    // Written audio is kept twice: note_times puts it among the accounted spans, and spansOut
    // holds it alone, so that time_shortfall can tell sound written where none was read from sound
    // merely left out.
    if (t.kind == Kind::Audio && when.known) t.spansOut.add(when.from, when.to);
}

void MediaCensus::out_when_taken() {
    ScopeLock guard(lock_);
    outWhenTaken_ = true;
}

void MediaCensus::stop_taking(std::string const& why) {
    ScopeLock guard(lock_);
    notTakenWhy_ = why;
}

bool MediaCensus::stage_locked(int track, long long n, At const& when, long long slice) {
    // Returning false tells the caller to count the output as written at once. That is the case
    // for output without a slice and for jobs where out_when_taken was not called.
    if (slice < 0 || !outWhenTaken_) return false;
    if (notTakenWhy_.empty()) {
        staged_[slice].push_back({track, n, when});
        return true;
    }
    // After stop_taking the output is booked as left out instead of staged. The balance still
    // closes, because missing() subtracts leftOut just as it does out.
    Track& t = track_locked(track);
    t.leftOut += n;
    t.leftOutBy[notTakenWhy_] += n;
    note_times(t, n, when, false);
    return true;
}

void MediaCensus::add_out(int track, long long n, At const& when, long long slice) {
    ScopeLock guard(lock_);
    if (stage_locked(track, n, when, slice)) return;
    count_out_locked(track, n, when);
}

void MediaCensus::add_lost(int track, long long n, std::string const& why, Time const& start, Time const& end) {
    if (n <= 0) return;
    ScopeLock guard(lock_);
    Track& t = track_locked(track);
    Loss& l = t.lostBy[why];
    l.count += n;
    // One span is kept per reason. The first loss sets it and later ones stretch it, so losses at
    // 1–2 s and 8–9 s are reported as 1–9 s with the summed count.
    if (!l.hasSpan) {
        l.start = start;
        l.end = end;
        l.hasSpan = true;
    } else {
        if (start < l.start) l.start = start;
        if (l.end < end) l.end = end;
    }
    // Audio is not noted here, because add_audio_lost has already noted its span before it calls
    // this method.
    if (t.kind == Kind::Video) {
        // A span closed at both ends holds its pictures at both ends.
        At when = span(start, end);
        // note_times leaves out the end of a span, so the end is moved by one picture distance. 3
        // pictures lost over 0 to 80000 get an end of 120000 and land at 0, 40000 and 80000.
        if (n > 1 && when.known) when.to += (when.to - when.from) / (n - 1);
        note_times(t, n, when, false);
    }
}

void MediaCensus::add_lost(int track, long long n, std::string const& why) {
    if (n <= 0) return;
    ScopeLock guard(lock_);
    Track& t = track_locked(track);
    t.lostBy[why].count += n;
    // Without a span, a loss on a video or audio track ends its time check, and the track is then
    // listed by untimed.
    note_times(t, n, {}, false);
}

long long MediaCensus::audio_units(long long samples, long long rate) {
    if (rate <= 0) return 0;
    // The 128-bit product keeps long sums from overflowing before the division, and adding half
    // the rate rounds to the nearest microsecond: 1024 samples at 44100 give 23220.
    return static_cast<long long>((static_cast<__int128>(samples) * 1000000 + rate / 2) / rate);
}

namespace {

MediaCensus::At census_audio_at(long long samples, long long rate, Time const& start) {
    if (start.base() == 0 || rate <= 0) return {};
    long long const from = start.get(1000000);
    return {from, from + MediaCensus::audio_units(samples, rate), true};
}

}  // namespace

void MediaCensus::add_audio_in(int track, long long samples, long long rate, Time const& start) {
    if (samples <= 0 || rate <= 0) return;
    ScopeLock guard(lock_);
    Track& t = track_locked(track);
    t.in += census_grow(t, "in", samples, rate);
    // The count passed is 1 because audio times use only the span. The grown amount could round to
    // 0, and note_times would then skip the span.
    note_times(t, 1, census_audio_at(samples, rate, start), true);
}

void MediaCensus::add_audio_left_out(int track, long long samples, long long rate, std::string const& why,
                                     Time const& start) {
    if (samples <= 0 || rate <= 0) return;
    ScopeLock guard(lock_);
    Track& t = track_locked(track);
    long long const n = census_grow(t, "left out: " + why, samples, rate);
    t.leftOut += n;
    t.leftOutBy[why] += n;
    note_times(t, 1, census_audio_at(samples, rate, start), false);
}

void MediaCensus::add_audio_out(int track, long long samples, long long rate, Time const& start, long long slice) {
    if (samples <= 0 || rate <= 0) return;
    ScopeLock guard(lock_);
    Track& t = track_locked(track);
    // The samples join the "out" sum whether or not the output is staged, so rounding goes on
    // evenly across slices. Only the resulting microseconds wait with the slice.
    long long const n = census_grow(t, "out", samples, rate);
    At const when = census_audio_at(samples, rate, start);
    if (stage_locked(track, n, when, slice)) return;
    count_out_locked(track, n, when);
}

void MediaCensus::add_audio_lost(int track, long long samples, long long rate, std::string const& why,
                                 Time const& start, Time const& end) {
    if (samples <= 0 || rate <= 0) return;
    long long n = 0;
    {
        ScopeLock guard(lock_);
        Track& t = track_locked(track);
        n = census_grow(t, "lost: " + why, samples, rate);
        note_times(t, 1, census_audio_at(samples, rate, start), false);
    }
    // This runs after the block above has released lock_, since add_lost takes the lock itself. It
    // adds the amount and the reported span; the times were noted above.
    if (n > 0) add_lost(track, n, why, start, end);
}

void MediaCensus::slice_taken(long long slice) {
    ScopeLock guard(lock_);
    auto const found = staged_.find(slice);
    if (found == staged_.end()) return;
    // This is where staged output first reaches out and the time sets. The entry is erased
    // afterwards, so a second call for the same slice finds nothing and counts nothing twice.
    for (Staged const& s : found->second) count_out_locked(s.track, s.n, s.when);
    staged_.erase(found);
}

void MediaCensus::slice_lost(long long slice, std::string const& why) {
    std::vector<Staged> lost;
    {
        ScopeLock guard(lock_);
        auto const found = staged_.find(slice);
        if (found == staged_.end()) return;
        // The list is taken out of staged_ under the lock, so a slice can be settled once only,
        // either as taken or as lost.
        lost = std::move(found->second);
        staged_.erase(found);
    }
    for (Staged const& s : lost) {
        if (s.n <= 0) continue;
        Time const from(s.when.known ? s.when.from : 0, s.when.known ? 1000000 : 0);
        Time const to(s.when.known ? s.when.to : 0, s.when.known ? 1000000 : 0);
        ScopeLock guard(lock_);
        Track& t = track_locked(s.track);
        Loss& l = t.lostBy[why];
        l.count += s.n;
        // Output staged without times adds to the count but leaves the reported span alone, so an
        // unknown time cannot pull the span to zero.
        if (s.when.known) {
            if (!l.hasSpan || from < l.start) l.start = from;
            if (!l.hasSpan || l.end < to) l.end = to;
            l.hasSpan = true;
        }
        // Video needs the real count to place each picture, while audio needs only a nonzero value
        // for its span to be noted.
        note_times(t, t.kind == Kind::Video ? s.n : 1, s.when, false);
    }
}

void MediaCensus::lose_in_flight(std::string const& why) {
    std::vector<long long> slices;
    {
        ScopeLock guard(lock_);
        // The slice numbers are copied first because slice_lost takes the lock and erases from
        // staged_, which must not happen while this loop walks the map.
        for (auto const& [slice, list] : staged_) slices.push_back(slice);
    }
    for (long long const slice : slices) slice_lost(slice, why);
}

long long MediaCensus::in_flight_locked(int track) const {
    long long sum = 0;
    for (auto const& [slice, list] : staged_) {
        for (Staged const& s : list) {
            if (s.track == track) sum += s.n;
        }
    }
    return sum;
}

std::map<int, long long> MediaCensus::in_flight() const {
    ScopeLock guard(lock_);
    std::map<int, long long> out;
    for (auto const& [slice, list] : staged_) {
        for (Staged const& s : list) out[s.track] += s.n;
    }
    return out;
}

namespace {

std::string census_span_text(long long from, long long to) {
    char buf[96];
    snprintf(buf, sizeof buf, "%.1f\xE2\x80\x93%.1f s", static_cast<double>(from) / 1e6, static_cast<double>(to) / 1e6);
    return buf;
}

}  // namespace

std::string MediaCensus::time_shortfall(Track const& t) const {
    if (!t.timed || t.kind == Kind::Captions) return "";
    long long const slack = t.timeTolerance > 0 ? t.timeTolerance
                            : t.kind == Kind::Video ? kCensusPictureSlackUs
                                                    : kCensusAudioSlackUs;
    if (t.kind == Kind::Video) {
        // Each picture read is matched with one written, left out or lost
        // within the slack of its time, in time order.
        std::vector<long long> unread;
        std::vector<long long> unwritten;
        // The reads are walked in order, with a moving through the accounted pictures beside them.
        // With a slack of 50000, reads at 0 and 1000000 against accounted times 0 and 2000000
        // match the first pair and leave 1000000 unwritten and 2000000 unread.
        auto a = t.picturesAccounted.begin();
        for (long long const read : t.picturesIn) {
            while (a != t.picturesAccounted.end() && *a < read - slack) unread.push_back(*a++);
            if (a != t.picturesAccounted.end() && *a <= read + slack) {
                ++a;
            } else {
                unwritten.push_back(read);
            }
        }
        unread.insert(unread.end(), a, t.picturesAccounted.end());
        // Only pictures missing at one time and turning up at another count as moved, hence the
        // smaller number. A surplus on one side alone is a matter of amounts, which shortfall
        // reports from missing().
        size_t const moved = std::min(unread.size(), unwritten.size());
        if (moved == 0) return "";
        long long const from = std::min(unwritten.front(), unread.front());
        long long const to = std::max(unwritten[moved - 1], unread[moved - 1]);
        return t.name + ": " + std::to_string(moved) + " of " + std::to_string(t.in) +
               " pictures were written at other times than they were read (" + census_span_text(from, to) + ")";
    }
    // Audio read and neither written nor accounted for, and audio written
    // where none was read or written twice over the same time: where both
    // come to more than the slack, media was moved.
    CensusSpans accounted = t.spansAccounted;
    accounted.add(t.spansOut);
    auto const unwritten = t.spansIn.minus(accounted).pieces(slack);
    auto const unread = t.spansOut.minus(t.spansIn).pieces(slack);
    long long a = 0;
    long long b = 0;
    // These extremes are replaced before they can reach the text: the sentence is built only when
    // a exceeds the slack, which needs at least one unwritten piece.
    long long from = LLONG_MAX;
    long long to = LLONG_MIN;
    for (auto const& [f, e] : unwritten) {
        a += e - f;
        from = std::min(from, f);
        to = std::max(to, e);
    }
    for (auto const& [f, e] : unread) {
        b += e - f;
        from = std::min(from, f);
        to = std::max(to, e);
    }
    // What was written more than once over the same time.
    long long const twice = std::max(0LL, t.out - t.spansOut.measure());
    if (twice > slack) b += twice;
    long long const moved = std::min(a, b);
    if (moved <= slack) return "";
    return t.name + ": " + census_amount(t.kind, moved, 1) + " s of " + census_amount(t.kind, t.in, 1) +
           " s were written at other times than they were read (" + census_span_text(from, to) + ")";
}

long long MediaCensus::flying_locked(int index, Track const& t, bool running) const {
    long long const staged = in_flight_locked(index);
    if (!running) return staged;
    // While the job runs, what no stage has written, left out or named lost
    // yet is still on its way through the chain.
    return staged + std::max(t.missing() - staged - t.lost(), 0LL);
}

std::string MediaCensus::shortfall(bool running) const {
    ScopeLock guard(lock_);
    std::string text;
    for (auto const& [index, t] : tracks_) {
        long long const flying = flying_locked(index, t, running);
        long long const missing = t.missing() - flying;
        std::string const moved = time_shortfall(t);
        std::string sentence;
        std::string const unit = census_unit(t.kind);
        bool const audio = t.kind == Kind::Audio;
        // The tolerance applies in both directions. Losses within it produce no sentence here even
        // when a reason was recorded; lost_text still reports them.
        if (missing > t.tolerance || missing < -t.tolerance) {
            std::string const of = audio ? census_amount(t.kind, missing, 1) + " s of " + census_amount(t.kind, t.in, 1) + " s"
                                         : census_amount(t.kind, missing, 0) + " of " + census_amount(t.kind, t.in, 0) + " " + unit;
            if (missing < 0) {
                sentence = t.name + ": " + census_amount(t.kind, -missing, audio ? 1 : 0) +
                           (audio ? " s" : " " + unit) + " more written than read";
            } else if (t.lostBy.empty()) {
                sentence = t.name + ": " + of + " were lost";
            } else {
                // Name each reason with its span; what no reason covers is "lost".
                long long explained = 0;
                for (auto const& [why, loss] : t.lostBy) {
                    explained += loss.count;
                    sentence += sentence.empty() ? t.name + ": " : ", ";
                    std::string const amount =
                        audio ? census_amount(t.kind, loss.count, 1) + " s of " + census_amount(t.kind, t.in, 1) + " s"
                              : std::to_string(loss.count) + " of " + std::to_string(t.in) + " " + unit;
                    sentence += amount + " " + why;
                    if (loss.hasSpan) {
                        sentence += " (" + census_seconds(loss.start) + "\xE2\x80\x93" + census_seconds(loss.end) + " s)";
                    }
                }
                // What the named reasons do not cover is reported only beyond the tolerance. With
                // 29 missing, 25 explained and a tolerance of 0, the text ends in "4 pictures more
                // were lost".
                if (missing - explained > t.tolerance) {
                    sentence += ", " + census_amount(t.kind, missing - explained, audio ? 1 : 0) +
                                (audio ? " s" : " " + unit) + " more were lost";
                }
            }
        }
        // The time check stands beside the amounts, so a balanced track can still get a sentence.
        // When both apply, the track's name and the ": " after it, two characters, are cut from
        // the second part.
        if (!moved.empty()) sentence += sentence.empty() ? moved : ", " + moved.substr(t.name.size() + 2);
        if (sentence.empty()) continue;
        if (!text.empty()) text += "; ";
        text += sentence;
    }
    return text;
}

std::string MediaCensus::lost_text(std::string const& why) const {
    ScopeLock guard(lock_);
    std::string text;
    for (auto const& [index, t] : tracks_) {
        auto const found = t.lostBy.find(why);
        // This reads the recorded losses directly, without tolerance or in-flight amounts, so its
        // result does not depend on whether the track balances.
        if (found == t.lostBy.end() || found->second.count <= 0) continue;
        Loss const& loss = found->second;
        bool const audio = t.kind == Kind::Audio;
        std::string sentence = t.name + ": " +
                               (audio ? census_amount(t.kind, loss.count, 1) + " s of " + census_amount(t.kind, t.in, 1) + " s"
                                      : std::to_string(loss.count) + " of " + std::to_string(t.in) + " " +
                                            census_unit(t.kind)) +
                               " " + why;
        if (loss.hasSpan) sentence += " (" + census_seconds(loss.start) + "\xE2\x80\x93" + census_seconds(loss.end) + " s)";
        text += (text.empty() ? "" : "; ") + sentence;
    }
    return text;
}

std::string MediaCensus::summary(bool running) const {
    ScopeLock guard(lock_);
    std::string text;
    for (auto const& [index, t] : tracks_) {
        if (!text.empty()) text += "; ";
        std::string const u = t.kind == Kind::Audio ? " s" : "";
        text += t.name + " " + census_amount(t.kind, t.in, 3) + u + " in, " + census_amount(t.kind, t.leftOut, 3) + u +
                " left out, " + census_amount(t.kind, t.out, 3) + u + " out";
        if (t.made > 0) text += ", " + std::to_string(t.made) + " made";
        long long const flying = flying_locked(index, t, running);
        // Lost media has no column of its own here. While the job runs, in flight covers staged
        // output as well as what is still inside the chain.
        if (flying > 0) text += ", " + census_amount(t.kind, flying, 3) + u + " in flight";
    }
    return text;
}

long long MediaCensus::pictures_missing(bool running) const {
    ScopeLock guard(lock_);
    long long sum = 0;
    for (auto const& [index, t] : tracks_) {
        long long const missing = t.missing() - flying_locked(index, t, running);
        // Each track is judged against its own tolerance before summing, so a track with more
        // written than read does not hide pictures missing from another.
        if (t.kind == Kind::Video && missing > t.tolerance) sum += missing;
    }
    return sum;
}

std::string MediaCensus::untimed() const {
    ScopeLock guard(lock_);
    std::string names;
    for (auto const& [index, t] : tracks_) {
        if (t.timed || t.kind == Kind::Captions) continue;
        names += (names.empty() ? "" : ", ") + t.name;
    }
    return names;
}

std::map<int, MediaCensus::Track> MediaCensus::tracks() const {
    ScopeLock guard(lock_);
    // The caller gets a copy it can read without the lock. The copy includes the sets of picture
    // times and the audio spans, so its cost grows with the ledger.
    return tracks_;
}

bool MediaCensus::empty() const {
    ScopeLock guard(lock_);
    return tracks_.empty();
}

void MediaCensus::reset() {
    ScopeLock guard(lock_);
    tracks_.clear();
    staged_.clear();
    outWhenTaken_ = false;
}

}  // namespace quarlo
