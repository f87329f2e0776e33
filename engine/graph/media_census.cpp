#include "graph/media_census.h"

#include <cstdio>

namespace quarlo {

namespace {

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
    if (kind != MediaCensus::Kind::Audio) return std::to_string(n);
    char buf[48];
    snprintf(buf, sizeof buf, "%.*f", decimals, static_cast<double>(n) / 1e6);
    return buf;
}

// Adds samples at rate to the sum kept under key: by how many microseconds
// the rounded time of that sum grew.
long long census_grow(MediaCensus::Track& t, std::string const& key, long long samples, long long rate) {
    long long& sum = t.samples[{key, rate}];
    long long const before = MediaCensus::audio_units(sum, rate);
    sum += samples;
    return MediaCensus::audio_units(sum, rate) - before;
}

std::string census_seconds(Time const& t) {
    char buf[48];
    snprintf(buf, sizeof buf, "%.1f", t.base() != 0 ? static_cast<double>(t.count()) / static_cast<double>(t.base()) : 0.0);
    return buf;
}

}  // namespace

long long MediaCensus::Track::lost() const {
    long long sum = 0;
    for (auto const& [why, loss] : lostBy) sum += loss.count;
    return sum;
}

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
    t.kind = kind;
    t.name = name;
    t.tolerance = tolerance < 0 ? 0 : tolerance;
}

bool MediaCensus::declared(int track) const {
    ScopeLock guard(lock_);
    return tracks_.count(track) != 0;
}

void MediaCensus::add_in(int track, long long n) {
    ScopeLock guard(lock_);
    track_locked(track).in += n;
}

void MediaCensus::add_left_out(int track, long long n, std::string const& why) {
    if (n == 0) return;
    ScopeLock guard(lock_);
    Track& t = track_locked(track);
    t.leftOut += n;
    t.leftOutBy[why] += n;
}

void MediaCensus::add_out(int track, long long n) {
    ScopeLock guard(lock_);
    track_locked(track).out += n;
}

void MediaCensus::add_lost(int track, long long n, std::string const& why, Time const& start, Time const& end) {
    if (n <= 0) return;
    ScopeLock guard(lock_);
    Loss& l = track_locked(track).lostBy[why];
    l.count += n;
    if (!l.hasSpan) {
        l.start = start;
        l.end = end;
        l.hasSpan = true;
    } else {
        if (start < l.start) l.start = start;
        if (l.end < end) l.end = end;
    }
}

void MediaCensus::add_lost(int track, long long n, std::string const& why) {
    if (n <= 0) return;
    ScopeLock guard(lock_);
    track_locked(track).lostBy[why].count += n;
}

long long MediaCensus::audio_units(long long samples, long long rate) {
    if (rate <= 0) return 0;
    return static_cast<long long>((static_cast<__int128>(samples) * 1000000 + rate / 2) / rate);
}

void MediaCensus::add_audio_in(int track, long long samples, long long rate) {
    if (samples <= 0 || rate <= 0) return;
    ScopeLock guard(lock_);
    Track& t = track_locked(track);
    t.in += census_grow(t, "in", samples, rate);
}

void MediaCensus::add_audio_left_out(int track, long long samples, long long rate, std::string const& why) {
    if (samples <= 0 || rate <= 0) return;
    ScopeLock guard(lock_);
    Track& t = track_locked(track);
    long long const n = census_grow(t, "left out: " + why, samples, rate);
    t.leftOut += n;
    t.leftOutBy[why] += n;
}

void MediaCensus::add_audio_out(int track, long long samples, long long rate) {
    if (samples <= 0 || rate <= 0) return;
    ScopeLock guard(lock_);
    Track& t = track_locked(track);
    t.out += census_grow(t, "out", samples, rate);
}

void MediaCensus::add_audio_lost(int track, long long samples, long long rate, std::string const& why,
                                 Time const& start, Time const& end) {
    if (samples <= 0 || rate <= 0) return;
    long long n = 0;
    {
        ScopeLock guard(lock_);
        n = census_grow(track_locked(track), "lost: " + why, samples, rate);
    }
    if (n > 0) add_lost(track, n, why, start, end);
}

std::string MediaCensus::shortfall() const {
    ScopeLock guard(lock_);
    std::string text;
    for (auto const& [index, t] : tracks_) {
        long long const missing = t.missing();
        if (missing <= t.tolerance && missing >= -t.tolerance) continue;
        if (!text.empty()) text += "; ";
        std::string const unit = census_unit(t.kind);
        std::string const of = t.kind == Kind::Audio
                                   ? census_amount(t.kind, missing, 1) + " s of " + census_amount(t.kind, t.in, 1) + " s"
                                   : census_amount(t.kind, missing, 0) + " of " + census_amount(t.kind, t.in, 0) + " " + unit;
        if (missing < 0) {
            text += t.name + ": " + census_amount(t.kind, -missing, t.kind == Kind::Audio ? 1 : 0) +
                    (t.kind == Kind::Audio ? " s" : " " + unit) + " more written than read";
            continue;
        }
        if (t.lostBy.empty()) {
            text += t.name + ": " + of + " were lost";
            continue;
        }
        // Name each reason with its span; what no reason covers is "lost".
        bool first = true;
        long long explained = 0;
        for (auto const& [why, loss] : t.lostBy) {
            explained += loss.count;
            text += first ? t.name + ": " : ", ";
            first = false;
            std::string const amount =
                t.kind == Kind::Audio ? census_amount(t.kind, loss.count, 1) + " s of " + census_amount(t.kind, t.in, 1) + " s"
                                      : std::to_string(loss.count) + " of " + std::to_string(t.in) + " " + unit;
            text += amount + " " + why;
            if (loss.hasSpan) text += " (" + census_seconds(loss.start) + "\xE2\x80\x93" + census_seconds(loss.end) + " s)";
        }
        if (missing - explained > t.tolerance)
            text += ", " + census_amount(t.kind, missing - explained, t.kind == Kind::Audio ? 1 : 0) +
                    (t.kind == Kind::Audio ? " s" : " " + unit) + " more were lost";
    }
    return text;
}

std::string MediaCensus::summary() const {
    ScopeLock guard(lock_);
    std::string text;
    for (auto const& [index, t] : tracks_) {
        if (!text.empty()) text += "; ";
        std::string const u = t.kind == Kind::Audio ? " s" : "";
        text += t.name + " " + census_amount(t.kind, t.in, 3) + u + " in, " + census_amount(t.kind, t.leftOut, 3) + u +
                " left out, " + census_amount(t.kind, t.out, 3) + u + " out";
    }
    return text;
}

long long MediaCensus::pictures_missing() const {
    ScopeLock guard(lock_);
    long long sum = 0;
    for (auto const& [index, t] : tracks_)
        if (t.kind == Kind::Video && t.missing() > t.tolerance) sum += t.missing();
    return sum;
}

std::map<int, MediaCensus::Track> MediaCensus::tracks() const {
    ScopeLock guard(lock_);
    return tracks_;
}

bool MediaCensus::empty() const {
    ScopeLock guard(lock_);
    return tracks_.empty();
}

void MediaCensus::reset() {
    ScopeLock guard(lock_);
    tracks_.clear();
}

}  // namespace quarlo
