#include "slicing/trimmer.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "media/aplofile.h"
#include "media/ffhack.h"

// ================================================================ TrimmerComponent

TrimmerComponent::TrimmerComponent() : QuarloComponent("Trimmer") {}

void TrimmerComponent::SetInt(char const* key, long long value) {
    if (std::strcmp(key, "trimStart") == 0) {
        // Nothing lies before the start: a negative cut would move the media later.
        if (value < 0) {
            elog("%s: ignoring trimStart %lld, not a number of milliseconds from the start", name.c_str(), value);
            return;
        }
        ScopeLock guard(lock);
        trimStart_ = value;
    }
}

void TrimmerComponent::Consume(GraphMessage* m) {
    quarlo::AutoRef<GraphMessage> held;
    held.adopt(m);
    int64_t const pts = m->GetPts().count();
    if (offset_ < 0) {
        ScopeLock guard(lock);
        // In 128 bits: milliseconds times a 32-bit rate; a cut past the end of time cuts everything.
        __int128 const ticks = static_cast<__int128>(trimStart_) * m->ai->sampleRate / 1000;
        offset_ = ticks > INT64_MAX ? INT64_MAX : static_cast<int64_t>(ticks);
    }
    if (pts < offset_) {
        quarlo::census_left_out(graph, m, "trimmed");
        return;
    }
    APFrame& f = *m->frame;
    f.pts -= offset_;
    f.dts -= offset_;
    if (f.avfrm) {
        // The picture may be shared: a new reference carries the new time.
        auto picture = std::make_shared<quarlo::AvFrm>(*f.avfrm);
        picture->pts -= offset_;
        f.avfrm = picture;
    }
    {
        ScopeLock guard(lock);
        lastPts_ = std::max(lastPts_, f.pts);
    }
    Put(held.release());
}

bool TrimmerComponent::QueryDouble(char const* key, double& out) {
    if (std::strcmp(key, "duration") != 0) return false;
    int64_t trimStart = 0;
    {
        ScopeLock guard(lock);
        if (offset_ < 0) return false;
        trimStart = trimStart_;
    }
    // Asked of the components in front of this one each time (the last that
    // answers), without the lock: a source knows what it held only once it
    // has read it all.
    double duration = 0;
    for (QuarloComponent* c = graph != nullptr ? graph->head() : nullptr; c != nullptr && c != this; c = c->next) {
        double v = 0;
        try {
            if (c->QueryDouble("duration", v)) duration = v;
        } catch (QueryFailed const&) {
        }
    }
    out = duration - static_cast<double>(trimStart) / 1000;
    return true;
}

bool TrimmerComponent::QueryInt(char const* key, long long& out) {
    if (std::strcmp(key, "last_video_pts") != 0) return false;
    ScopeLock guard(lock);
    out = lastPts_;
    return true;
}

// ================================================================ TruncatorComponent

TruncatorComponent::TruncatorComponent() : TrackSync("Truncator"), tm_(std::make_shared<APTimeMarker>()) {}

void TruncatorComponent::SetInt(char const* key, long long value) {
    if (std::strcmp(key, "pts_limit_start") == 0) {
        startLimit_ = value;
    } else if (std::strcmp(key, "pts_limit_end") == 0) {
        endLimit_ = value;
    }
    TrackSync::SetInt(key, value);
}

void TruncatorComponent::SyncedGraphMessageReady(GraphMessage* m) {
    quarlo::AutoRef<GraphMessage> held;
    held.adopt(m);
    quarlo::Time const time = m->GetPts();
    int64_t const pts = time.count();
    if (!prepared_) {
        // The limits count from the oldest media seen.
        quarlo::Time const oldest = std::min(FindOldestPts(get_all_tracks_mask()), time);
        int64_t const e = oldest.get(m->ai->sampleRate);
        if (startLimit_ > 0) {
            startLimit_ += e;
            tm_->start = startLimit_;
        }
        if (endLimit_ > 0) {
            endLimit_ += e;
            tm_->end = endLimit_;
        }
        prepared_ = true;
    }
    bool const outside = (startLimit_ > 0 && pts < startLimit_) || (endLimit_ > 0 && pts > endLimit_);
    if (outside && !m->IsAudio()) {
        quarlo::census_left_out(graph, m, "trimmed");
        return;
    }
    m->tm = tm_;
    if (pts < tm_->end) {
        ScopeLock guard(lock);
        lastInWindow_ = std::max(lastInWindow_, pts);
    }
    TrackSync::SyncedGraphMessageReady(held.release());
}

bool TruncatorComponent::QueryInt(char const* key, long long& out) {
    if (std::strcmp(key, "last_video_pts") != 0) return false;
    ScopeLock guard(lock);
    out = lastInWindow_;
    return true;
}
