// What one job took in, left out on purpose and delivered, per track, so that
// no job can lose media without saying what it lost.
#pragma once

#include <map>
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
    // The census's track of the source's media index; -1 when not counted.
    int of(int mediaIndex) const {
        if (!joined) return mediaIndex;
        auto const found = map.find(mediaIndex);
        return found != map.end() ? found->second : -1;
    }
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
class MediaCensus {
public:
    enum class Kind { Video, Audio, Captions };

    struct Loss {
        long long count = 0;
        Time start;
        Time end;
        bool hasSpan = false;
    };

    struct Track {
        Kind kind = Kind::Video;
        std::string name;          // "video", "audio", "audio 2", ...
        long long in = 0;
        long long leftOut = 0;
        long long out = 0;
        long long tolerance = 0;   // in the track's unit
        std::map<std::string, long long> leftOutBy;  // reason -> count
        std::map<std::string, Loss> lostBy;          // reason -> count and span
        // What the add_audio_ calls summed: (count, rate) -> samples.
        std::map<std::pair<std::string, long long>, long long> samples;
        long long lost() const;                      // sum of lostBy
        // in - leftOut - out: what neither reached the output nor was left out.
        long long missing() const { return in - leftOut - out; }
    };

    MediaCensus() = default;

    // Declares (or renames) a track; tolerance is in the track's unit.
    void declare(int track, Kind kind, std::string const& name, long long tolerance = 0);
    bool declared(int track) const;

    void add_in(int track, long long n);
    void add_left_out(int track, long long n, std::string const& why);
    void add_out(int track, long long n);
    // Media the job could not use; [start, end] is its span of source time.
    void add_lost(int track, long long n, std::string const& why, Time const& start, Time const& end);
    void add_lost(int track, long long n, std::string const& why);

    // Audio helpers: the duration of n samples at rate, in microseconds.
    static long long audio_units(long long samples, long long rate);

    // Audio given as samples at a rate. Each count keeps its samples summed
    // per rate and takes their time rounded once, so that rounding every
    // frame on its own (0.05 us for 1024 samples at 44.1 kHz, 1.2 ms over
    // 10 minutes) builds up nowhere: a track counted only through these
    // calls balances within a microsecond per count and rate.
    void add_audio_in(int track, long long samples, long long rate);
    void add_audio_left_out(int track, long long samples, long long rate, std::string const& why);
    void add_audio_out(int track, long long samples, long long rate);
    void add_audio_lost(int track, long long samples, long long rate, std::string const& why, Time const& start,
                        Time const& end);

    // Empty when every track balances. Otherwise one sentence per track that
    // does not, joined by "; ": "video: 29 of 300 pictures could not be
    // decoded (4.0-4.9 s)" or, with nothing said of the loss, "video: 29 of
    // 300 pictures were lost".
    std::string shortfall() const;
    // One line for the job's log and summaries: "video 300 in, 0 left out,
    // 300 out; audio 12.000 s in, 0.021 s left out, 11.979 s out".
    std::string summary() const;
    // The pictures (summed over video tracks) that neither reached the output
    // nor were left out on purpose; 0 when none is missing.
    long long pictures_missing() const;

    std::map<int, Track> tracks() const;
    bool empty() const;
    void reset();

    MediaCensus(MediaCensus const&) = delete;
    MediaCensus& operator=(MediaCensus const&) = delete;

private:
    Track& track_locked(int track);

    mutable Lock lock_;
    std::map<int, Track> tracks_;
};

}  // namespace quarlo
