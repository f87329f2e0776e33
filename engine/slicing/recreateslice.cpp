/*
 * Derives one window from a whole stream, whose end is known only after its last message. Consume
 * notes the lowest audio track and the latest end while TrackSync holds the messages, the forced
 * FlushHold turns these into a time marker, and Put stamps it on frames going out. Put therefore
 * depends on the forced flush having made the marker first.
 */
#include "slicing/recreateslice.h"

#include <algorithm>

#include "core/exception.h"
#include "media/aplofile.h"
#include "slicing/fake_audio_track.h"

RecreateSlice::RecreateSlice(int sliceNumber, char const* name) : TrackSync(name), sliceNumber_(sliceNumber) {}

unsigned long long RecreateSlice::get_track_mask() const { return graph->tracks_.getTrackMask(); }

void RecreateSlice::Consume(GraphMessage* m) {
    if (m->frame && m->IsAudio()) {
        if (!primary_ || m->ai->mediaIndex < primary_->mediaIndex) primary_ = m->ai;
        end_ = std::max(end_, m->GetPts() + m->GetDur());
    } else if (m->frame && m->IsVideo()) {
        // A picture's duration is left out: one at 2.0 s lasting 40 ms moves the end to 2.0 s, not
        // 2.04 s.
        end_ = std::max(end_, m->GetPts());
    }
    TrackSync::Consume(m);
}

void RecreateSlice::FlushHold(bool force) {
    // Releasing earlier would bring frames to Put before the marker exists.
    if (!force) return;
    if (!tm_) {
        if (!primary_) primary_ = quarlo::make_fake_audio_track(graph->tracks_);
        quarlo::Time const start = FindOldestPts(graph->tracks_.getAudioTrackMask() | graph->tracks_.getVideoTrackMask());
        auto tm = std::make_shared<APTimeMarker>();
        // Both edges are in samples of the primary track, so 2 s at 48000 Hz is stored as 96000.
        tm->start = start.get(primary_->sampleRate);
        tm->end = end_.get(primary_->sampleRate);
        tm->sliceNumber = sliceNumber_;
        tm_ = tm;
    }
    TrackSync::FlushHold(true);
}

void RecreateSlice::Put(GraphMessage* m) {
    if (!m->frame) {
        TrackSync::Put(m);
        return;
    }
    quarlo::AutoRef<GraphMessage> held;
    held.adopt(m);
    QZ_ASSERT(tm_);
    m->tm = tm_;
    m->GetPts();  // a message without audio clock has no time here
    if (primary_ && m->ai->mediaIndex >= 64) {
        // A Dolby sub-track entry: onto the primary track's clock.
        int64_t const from = m->ai->sampleRate;
        // Both rates are read before ai is replaced below; pts 96000 at 48000 Hz becomes 88200 at
        // 44100 Hz.
        int64_t const to = primary_->sampleRate;
        APFrame& f = *m->frame;
        f.pts = quarlo::Time(f.pts, from).get(to);
        f.dts = quarlo::Time(f.dts, from).get(to);
        f.dur = static_cast<uint64_t>(quarlo::Time(static_cast<int64_t>(f.dur), from).get(to));
        m->ai = primary_;
    }
    if (m->IsCaption() && m->ci->subtype != 1 && tm_ && primary_ && m->ai->sampleRate > 0) {
        // The window on the cue's own clock (WebVTT cues count milliseconds).
        int64_t const rate = m->ai->sampleRate;
        int64_t const start = quarlo::Time(tm_->start, primary_->sampleRate).get(rate);
        int64_t const stop = quarlo::Time(tm_->end, primary_->sampleRate).get(rate);
        APFrame& f = *m->frame;
        int64_t end = 0;
        if (__builtin_add_overflow(f.pts, static_cast<int64_t>(std::min<uint64_t>(f.dur, INT64_MAX)), &end)) {
            end = INT64_MAX;
        }
        // A cue that ends exactly at the start or begins exactly at the stop counts as outside.
        if (end <= start || f.pts >= stop) return;
        // A cue that began before the window shows from the window's start,
        // as a slice's cues must start inside it.
        if (f.pts < start) {
            // The cue keeps its end: 500 lasting 2000 with a window from 1000 becomes 1000 lasting
            // 1500.
            f.dur = static_cast<uint64_t>(end - start);
            f.pts = f.dts = start;
        }
    }
    TrackSync::Put(held.release());
}
