// What one job took in, left out on purpose and delivered, per track and at
// what times, so that no job can lose or move media without saying so.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/quarlo_time.h"
#include "core/threadbase.h"

namespace quarlo {

// Which census track a source counts what it reads under. A source on its
// own counts under its own media indices; one played inside another (a
// manifest's entry) counts under that one's joined tracks, and a track
// missing from the map is not counted.
struct CensusTracks {
    bool joined = false;
    std::map<int, int> map;  // own media index -> joined track
    // Where the source's own times lie on the joined timeline: added to
    // them (a manifest plays each entry from where the one before ended).
    Time shift{0, 0};
    // The census's track of the source's media index; -1 when not counted.
    int of(int mediaIndex) const {
        if (!joined) return mediaIndex;
        auto const found = map.find(mediaIndex);
        return found != map.end() ? found->second : -1;
    }
};

// Half-open spans of time in microseconds, kept merged.
class CensusSpans {
public:
    void add(long long from, long long to);
    void add(CensusSpans const& o);
    // The spans of this set that o does not cover.
    CensusSpans minus(CensusSpans const& o) const;
    long long measure() const;
    bool empty() const { return spans_.empty(); }
    // The spans longer than `longer` (microseconds), in order.
    std::vector<std::pair<long long, long long>> pieces(long long longer = 0) const;
    // Drops everything before t.
    void drop_before(long long t);

private:
    std::map<long long, long long> spans_;  // start -> end
};

// The times of a count: [from, to) in microseconds of the job's timeline (a
// picture: from == to, its presentation time); not known by default.
struct CensusAt {
    long long from = 0;
    long long to = 0;
    bool known = false;
};

// Video tracks count pictures; audio tracks count time in microseconds (a
// resampler changes the number of samples, never their time); caption tracks
// count cues. Every track balances when in - left out - out is 0, within the
// track's tolerance (an audio resampler may hold back part of one frame).
//
// The source side adds what it read (add_in), every stage that leaves media
// out on purpose says why (add_left_out: a trim, priming, frame-rate
// reduction to the ray's rate, an announced break), a stage that loses media
// it could not use says so with the time span (add_lost: undecodable
// pictures, a gap the slicer could not keep), and the output side adds what
// it wrote (add_out). All calls are thread-safe; an undeclared track is
// declared on first use as "track N".
//
// Each call may also say when the media it counts lies on the job's
// timeline: a picture its presentation time, audio the span it plays. A
// track whose every count said so is checked by time as well: each picture
// read must be written, left out or lost within the track's time tolerance
// of where it was read, and audio read must be written over the same span.
// Media written at another time than it was read (a stage that moved it)
// does not balance even where the amounts do.
//
// Output may be counted against a slice first and confirmed when whoever
// takes the slices (a broker) took it: until then it is in flight, and a
// slice that was never taken is lost with its span.
class MediaCensus {
public:
    enum class Kind { Video, Audio, Captions };

    struct Loss {
        long long count = 0;
        Time start;
        Time end;
        bool hasSpan = false;
    };

    using At = CensusAt;
    // One picture at t, or n pictures spread evenly over [start, end).
    static At at(Time const& t);
    static At span(Time const& start, Time const& end);
    static At none() { return {}; }

    struct Track {
        Kind kind = Kind::Video;
        std::string name;          // "video", "audio", "audio 2", ...
        long long in = 0;
        long long leftOut = 0;
        long long out = 0;
        // Pictures made where the source had none for a whole window: no
        // part of the balance, which compares what was read with what of it
        // was written.
        long long made = 0;
        long long tolerance = 0;   // in the track's unit
        long long timeTolerance = 0;  // microseconds; 0: the kind's default
        std::map<std::string, long long> leftOutBy;  // reason -> count
        std::map<std::string, Loss> lostBy;          // reason -> count and span
        // What the add_audio_ calls summed: (count, rate) -> samples.
        std::map<std::pair<std::string, long long>, long long> samples;
        // Times, while every count of the track said when (timed).
        bool timed = true;
        std::multiset<long long> picturesIn, picturesAccounted;  // video, microseconds
        // The size of picturesIn at which settled pairs are taken out next.
        size_t settleAt = 0;
        CensusSpans spansIn, spansAccounted, spansOut;             // audio
        long long lost() const;                      // sum of lostBy
        // in - leftOut - out: what neither reached the output nor was left out.
        long long missing() const { return in - leftOut - out; }
    };

    MediaCensus() = default;

    // Declares (or renames) a track; tolerance is in the track's unit.
    void declare(int track, Kind kind, std::string const& name, long long tolerance = 0);
    bool declared(int track) const;
    // Widens how far (microseconds) a picture or sound may be written from
    // where it was read: a frame-rate reduction to a coarse grid moves a
    // picture up to one of its frames.
    void widen_time_tolerance(int track, long long us);
    // A window was cut off its audio's frame grid (at a break, a blackout,
    // a discontinuity): the frame across the cut is counted in the window
    // up to the cut and left out or lost after it, by up to one frame. Every
    // audio track allows that much more (us, microseconds).
    void allow_cut(long long us);

    void add_in(int track, long long n, At const& when = {});
    void add_left_out(int track, long long n, std::string const& why, At const& when = {});
    // slice >= 0: in flight until slice_taken (or lost with slice_lost).
    void add_out(int track, long long n, At const& when = {}, long long slice = -1);
    // Media the job could not use; [start, end] is its span of source time.
    void add_lost(int track, long long n, std::string const& why, Time const& start, Time const& end);
    void add_lost(int track, long long n, std::string const& why);
    // Pictures no source gave, made to stand in a window where the source
    // has none, were written; shown in the summary, outside the balance.
    void add_made(int track, long long n);

    // Audio helpers: the duration of n samples at rate, in microseconds.
    static long long audio_units(long long samples, long long rate);

    // Audio given as samples at a rate. Each count keeps its samples summed
    // per rate and takes their time rounded once, so that rounding every
    // frame on its own (0.05 us for 1024 samples at 44.1 kHz, 1.2 ms over
    // 10 minutes) builds up nowhere: a track counted only through these
    // calls balances within a microsecond per count and rate. start: where
    // the samples begin on the job's timeline (Time() with base 0: not said).
    void add_audio_in(int track, long long samples, long long rate, Time const& start = Time(0, 0));
    void add_audio_left_out(int track, long long samples, long long rate, std::string const& why,
                            Time const& start = Time(0, 0));
    void add_audio_out(int track, long long samples, long long rate, Time const& start = Time(0, 0), long long slice = -1);
    void add_audio_lost(int track, long long samples, long long rate, std::string const& why, Time const& start,
                        Time const& end);

    // Whoever takes this job's slices says which it took (slice_taken): from
    // now on output counted against a slice waits for that.
    void out_when_taken();
    // The job is being cancelled: output counted against a slice from now on
    // (what the stopping chain still writes) will reach no taker and is left
    // out, named why; slices counted before stay in flight.
    void stop_taking(std::string const& why);
    // The taker of slice `slice` took it: what was counted out against it is out.
    void slice_taken(long long slice);
    // Slice `slice` will never be taken: what it held is lost, named why.
    void slice_lost(long long slice, std::string const& why);
    // Output counted against slices not yet taken, per track (pictures, or
    // microseconds of audio).
    std::map<int, long long> in_flight() const;
    // The job has ended: every slice still in flight was never taken and is
    // lost, named why.
    void lose_in_flight(std::string const& why);
    // What slice takers never took: the reason slice_lost and lose_in_flight
    // are given by the deliveries.
    static constexpr char const* kNotTaken = "were in windows no broker took";
    // The losses named why alone, one sentence a track that has any, joined
    // by "; " ("video: 25 of 300 pictures were in windows no broker took
    // (4.0–4.9 s)"); empty when there are none.
    std::string lost_text(std::string const& why) const;

    // Empty when every track balances. Otherwise one sentence per track that
    // does not, joined by "; ": "video: 29 of 300 pictures could not be
    // decoded (4.0-4.9 s)" or, with nothing said of the loss, "video: 29 of
    // 300 pictures were lost"; media written at other times than read:
    // "audio: 2.0 s were written at other times than they were read (…)".
    // Output still in flight (counted against a slice not yet taken) is not
    // lost; the summary says how much is in flight.
    //
    // running: the job is still running, and media read that no stage has
    // written, left out or named lost yet is on its way through the chain:
    // in flight too, not lost (the same for summary and pictures_missing).
    std::string shortfall(bool running = false) const;
    // One line for the job's log and summaries: "video 300 in, 0 left out,
    // 300 out; audio 12.000 s in, 0.021 s left out, 11.979 s out", with
    // ", 2 made" after a track's out where pictures were made.
    std::string summary(bool running = false) const;
    // The pictures (summed over video tracks) that neither reached the output
    // nor were left out on purpose, nor are in flight; 0 when none is missing.
    long long pictures_missing(bool running = false) const;

    // The names of the tracks checked by amounts alone (a count that did not
    // say when its media lies), joined by ", "; empty when every one is
    // checked by time too.
    std::string untimed() const;

    std::map<int, Track> tracks() const;
    bool empty() const;
    void reset();

    MediaCensus(MediaCensus const&) = delete;
    MediaCensus& operator=(MediaCensus const&) = delete;

private:
    struct Staged {
        int track = 0;
        long long n = 0;
        At when;
    };
    Track& track_locked(int track);
    void note_times(Track& t, long long n, At const& when, bool in);
    void settle_pictures(Track& t) const;
    void count_out_locked(int track, long long n, At const& when);
    // Stages output counted against slice, or leaves it out once the job
    // stopped taking slices; false when slices are not waited for.
    bool stage_locked(int track, long long n, At const& when, long long slice);
    // The sentence on what track t holds at other times than it read; empty
    // when its times agree.
    std::string time_shortfall(Track const& t) const;
    long long in_flight_locked(int track) const;
    // What of track t is in flight: counted against slices not yet taken,
    // and while running, what the chain still holds.
    long long flying_locked(int index, Track const& t, bool running) const;

    mutable Lock lock_;
    std::map<int, Track> tracks_;
    std::map<long long, std::vector<Staged>> staged_;  // slice -> what it holds
    bool outWhenTaken_ = false;
    std::string notTakenWhy_;  // set by stop_taking
};

}  // namespace quarlo
