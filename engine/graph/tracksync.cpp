#include "graph/tracksync.h"

#include <climits>
#include <cstring>

#include "core/exception.h"
#include "graph/mediaindexprovider.h"
#include "media/aplofile.h"
#include "media/quarlo_seconds.h"

namespace {

// Offsets of the Dolby hold queues above the media index.
constexpr int kDolbyKey = 64;
constexpr int kAltKey = 128;

unsigned long long track_bit(int mediaIndex) { return 1ULL << (mediaIndex % 64); }

bool is_dolby_audio(GraphMessage const* m) { return m->IsAudio() && m->IsDolbyOnly(); }

}  // namespace

TrackSync::TrackSync(char const* name) : QuarloComponent(name) {}

TrackSync::~TrackSync() {
    for (auto& [key, queue] : hold) {
        for (GraphMessage* m : queue) m->Decref();
        queue.clear();
    }
}

void TrackSync::Init() {
    dolbyExpected = altExpected = quarlo::to_media_index_mask(dolbyTracks, graph->tracks_, graph->trackChanges_);
    SyncInit();
}

bool TrackSync::Iterate(GraphMessage* m) {
    // A sender restarts a branch behind a beacon (new times, a new
    // connection): held messages would otherwise come out among the new
    // ones, times going back, and hold their track up behind them.
    if (m->beacon) FlushHold(true);
    return QuarloComponent::Iterate(m);
}

int64_t TrackSync::get_time(GraphMessage const* m) {
    if (!m->frame || !m->ai) {
        QZ_ASSERT(false);
        return INT64_MIN;
    }
    return m->IsEncoded() ? m->frame->dts : m->frame->pts;
}

void TrackSync::Consume(GraphMessage* m) {
    // Media indices run from 0 to 63; anything else is no synchronised track.
    if (!m->frame || m->frame->mediaIndex >= 64 || (get_all_tracks_mask() & track_bit(m->frame->mediaIndex)) == 0) {
        Put(m);
        return;
    }
    int const index = m->frame->mediaIndex;
    bool const dolby = is_dolby_audio(m);
    if (dolby) {
        int const sub = m->frame->mediaSubIndex;
        if (sub == 2) {
            hold[index + kAltKey].push_back(m);
            altPresent |= track_bit(index);
        } else {
            hold[index + kDolbyKey].push_back(m);
            dolbyPresent |= track_bit(index);
        }
        // A track with a single Dolby stream has no alternate to wait for.
        if (sub == 0) altExpected = 0;
    } else {
        hold[index].push_back(m);
        presentMask |= track_bit(index);
    }

    if (trackEndsSet && m->ai) {
        uint32_t const rate = m->ai->sampleRate;
        // The end times were given at another sample rate: convert them once,
        // at the first message that shows the graph's own rate.
        if (trackEndsRate != 0 && rate != 0 && rate != trackEndsRate) {
            for (auto& [track, end] : trackEnds) {
                end = static_cast<int64_t>(static_cast<__int128>(end) * rate / trackEndsRate) - 20;
            }
            trackEndsRate = 0;
        }
        // A track without an entry ends at 0.
        if (get_time(m) >= trackEnds[index] && m->IsAudio()) {
            if (dolby) {
                dolbyEnded |= track_bit(index);
            } else {
                endedMask |= track_bit(index);
            }
        }
    }

    if (is_ready_to_flush_hold()) FlushHold(false);
}

void TrackSync::Cleanup() {
    FlushHold(true);
    SyncCleanup();
}

void TrackSync::SetInt(char const* key, long long value) {
    if (std::strcmp(key, "pts_adjust") == 0) {
        ptsAdjust = value;
    } else if (std::strcmp(key, "enableDolby") == 0) {
        dolbyTracks |= 1ULL << (static_cast<unsigned long long>(value) & 63);
    }
}

void TrackSync::SetJSON(char const* key, Json::Value const& value) {
    if (std::strcmp(key, "trackEnds") != 0) return;
    // [rate, [mediaIndex, end], ...]
    trackEndsRate = value[0u].asUInt();
    for (Json::ArrayIndex i = 1; i < value.size(); ++i) {
        Json::Value const& entry = value[i];
        trackEnds[entry[0u].asInt()] = entry[1u].asInt64() - ptsAdjust;
    }
    trackEndsSet = true;
}

void TrackSync::RecalculateTrackMasks() {
    oldestKey = -1;
    presentMask = endedMask;
    dolbyPresent = dolbyEnded;
    altPresent = 0;
    int64_t best = INT64_MAX;
    for (auto const& [key, queue] : hold) {
        if (queue.empty()) continue;
        GraphMessage const* f = queue.front();
        int64_t const t = get_time(f);
        // Equal times: the highest key goes first, except that timed metadata
        // gives way to the other tracks of its time.
        if (t < best) {
            oldestKey = key;
            best = t;
        } else if (t == best && !f->IsTimedMetadata()) {
            oldestKey = key;
        }
        if (is_dolby_audio(f)) {
            (f->frame->mediaSubIndex == 2 ? altPresent : dolbyPresent) |= track_bit(key);
        } else {
            presentMask |= track_bit(key);
        }
    }
}

void TrackSync::FlushHold(bool force) {
    RecalculateTrackMasks();
    while (oldestKey != -1) {
        if (!force && !is_ready_to_flush_hold()) break;
        auto& queue = hold[static_cast<int>(oldestKey)];
        GraphMessage* m = queue.front();
        // Out of the hold before it is handed on: the receiver owns it even
        // when it throws.
        queue.pop_front();
        SyncedGraphMessageReady(m);
        RecalculateTrackMasks();
    }
}

void TrackSync::SyncedGraphMessageReady(GraphMessage* m) { Put(m); }

void TrackSync::SyncInit() {}

void TrackSync::SyncCleanup() {}

void TrackSync::SetWaitForSubtitles(double seconds) { waitForSubtitles = seconds; }

unsigned long long TrackSync::get_all_tracks_mask() const { return graph->tracks_.getTrackMask(); }

unsigned long long TrackSync::get_track_mask() const {
    MediaIndexProvider const& tracks = graph->tracks_;
    unsigned long long mask = tracks.getTrackMask() & ~graph->trackChanges_.getTrackMask();
    mask &= ~tracks.getCaptionTrackMask() & ~tracks.getTimedMetadataTrackMask();
    return mask | tracks.getSubtitleTrackMask();
}

bool TrackSync::is_ready_to_flush_hold() const {
    if ((dolbyExpected & ~dolbyPresent) != 0 || (altExpected & ~altPresent) != 0) return false;
    unsigned long long const required = get_track_mask();
    unsigned long long const subtitles = graph->tracks_.getSubtitleTrackMask();
    unsigned long long const missing = required & ~presentMask;
    if (missing == 0) return true;
    if ((missing & ~subtitles) != 0) return false;
    // Only subtitle tracks are missing; they may be silent for long stretches.
    if (waitForSubtitles > 0) return calculate_timespan_in_hold() >= waitForSubtitles;
    return true;
}

quarlo::Time TrackSync::FindOldestPts(unsigned long long mask) const {
    quarlo::Time best = quarlo::Time::MaxFlicks;
    for (auto const& [key, queue] : hold) {
        if (queue.empty() || (mask & track_bit(key)) == 0) continue;
        quarlo::Time t = queue.front()->GetPts();
        if (t < best) best = t;
    }
    return best;
}

double TrackSync::calculate_timespan_in_hold() const {
    double longest = 0.0;
    for (auto const& [key, queue] : hold) {
        if (queue.empty()) continue;
        GraphMessage const* first = queue.front();
        GraphMessage const* last = queue.back();
        // A message without a sample clock has no time to measure a span by.
        if (!first->frame || !first->ai || first->ai->sampleRate == 0 || !last->frame || !last->ai ||
            last->ai->sampleRate == 0)
            continue;
        double span = quarlo::seconds(quarlo::Time(get_time(last), last->ai->sampleRate) -
                                      quarlo::Time(get_time(first), first->ai->sampleRate));
        if (span > longest) longest = span;
    }
    return longest;
}
