#include "video/frameratereducercomponent.h"

#include <cmath>

#include "core/exception.h"
#include "core/quarlo_time.h"
#include "core/utils.h"
#include "media/aplofile.h"

namespace {

char const* const kFrameReducerReason = "reduced to the ray's frame rate";

bool frame_reducer_is_picture(GraphMessage const* m) {
    return m->vi && m->frame && m->vi->codecID == 0 && m->frame->mediaIndex == m->vi->mediaIndex;
}

}  // namespace

FramerateReducerComponent::FramerateReducerComponent(int rayIndex, bool dr, char const* name)
    : QuarloComponent(name), held_(new GraphMessage()), rayIndex_(rayIndex), dr_(dr) {}

FramerateReducerComponent::~FramerateReducerComponent() {
    reducer_.reset(30.0, 30);
    lastPts_ = -1;
    held_->Decref();
}

void FramerateReducerComponent::SetStr(char const* key, char const* value) {
    if (key == nullptr || value == nullptr || std::string(key) != "profileStr") return;
    ScopeLock guard(lock);
    if (profileText_.empty()) profileText_ = value;
}

void FramerateReducerComponent::Cleanup() {
    reducer_.reset(30.0, 30);
    lastPts_ = -1;
}

bool FramerateReducerComponent::choose_ray(GraphMessage const* m) {
    if (ray_ != nullptr) return true;
    std::string text;
    {
        ScopeLock guard(lock);
        text = profileText_;
    }
    if (text.empty()) return false;
    auto profile = std::make_shared<Profile>(text.c_str(), static_cast<int>(m->ai->sampleRate), true);
    // No ray given: the pictures are the top ray's (the profile's last), so
    // they keep its rate; a lower ray's rate would hold the top ray back.
    int const index = rayIndex_ < 0 ? profile->ray_count - 1 : rayIndex_;
    ProfileRay const* ray = nullptr;
    if (dr_) {
        ray = profile->dr_ray;
    } else if (index < profile->ray_count) {
        ray = profile->rays[index];
    }
    if (ray == nullptr) {
        throw new Error("%s: the profile has no ray %d (it has %d)", name.c_str(), index, profile->ray_count);
    }
    profile_ = profile;
    ray_ = ray;
    if (ray_->fps <= 0) {
        // Nothing to reduce to: the pictures keep the source's rate.
        passThrough_ = true;
        log("%s: ray %d has no frame rate, pictures pass unchanged\n", name.c_str(), index);
        return true;
    }
    reducer_.reset(static_cast<double>(ray_->fps), static_cast<unsigned long>(std::ceil(ray_->fps)));
    return true;
}

void FramerateReducerComponent::Consume(GraphMessage* m) {
    if (!frame_reducer_is_picture(m)) {
        Put(m);
        return;
    }
    // Owns the message until it is passed on or dropped, so that a failure
    // below does not leak it.
    quarlo::AutoRef<GraphMessage> owned;
    owned.adopt(m);
    quarlo::Time const t = m->GetPts();  // throws without an audio description
    long long const rate = m->ai->sampleRate;
    if (rate <= 0) throw new Error("%s: picture at pts %lld has no sample rate", name.c_str(), (long long)m->frame->pts);
    if (!choose_ray(m) || passThrough_) {
        Put(owned.release());
        return;
    }

    int64_t const pts = m->frame->pts;
    if (lastPts_ >= 0 && pts <= lastPts_) {
        drop(owned.release(), kFrameReducerReason);
        return;
    }

    quarlo::Time lo, hi;
    bool bounded = false;
    // The slicer may still move the window's end: read it once, through
    // window_end.
    int64_t const window_stop = m->tm ? quarlo::window_end(*m->tm) : 0;
    if (m->tm && m->tm->start <= window_stop) {
        bounded = true;
        if (windowMode == 1) {
            lo = quarlo::Time(0, rate);
            hi = quarlo::Time(window_stop - m->tm->start, rate);
        } else {
            lo = quarlo::Time(m->tm->start, rate);
            hi = quarlo::Time(window_stop, rate);
        }
    }
    quarlo::Time correct;
    bool const skip = reducer_.maybe_skip_frame(t, &correct, bounded ? &lo : nullptr, bounded ? &hi : nullptr);
    if (skip || pts < 0) {
        drop(owned.release(), skip ? kFrameReducerReason : "before the start of the media");
        return;
    }
    keep(owned.release(), correct.get(rate));
}

void FramerateReducerComponent::keep(GraphMessage* m, int64_t pts) {
    m->frame->SetPts(pts);
    m->CopyFlags(held_);
    held_->ClearFlags();
    Json::Value heldMeta;
    {
        ScopeLock guard(held_->lock);
        heldMeta.swap(held_->meta);
    }
    if (heldMeta.isObject() && !heldMeta.empty()) {
        ScopeLock guard(m->lock);
        if (!m->meta.isObject()) m->meta = Json::Value(Json::objectValue);
        UpdateJSONDict(m->meta, heldMeta);
    }
    lastPts_ = pts;
    Put(m);
}

void FramerateReducerComponent::drop(GraphMessage* m, char const* why) {
    // The top ray's pictures are what the slices carry of the source track:
    // what its reducer leaves out is left out on purpose.
    if (graph != nullptr && rayIndex_ < 0 && !dr_ && graph->census_.declared(m->frame->mediaIndex)) {
        graph->census_.add_left_out(m->frame->mediaIndex, 1, why, quarlo::census_at(m));
    }
    held_->CopyFlags(m);
    Json::Value meta = m->GetMeta();
    if (meta.isObject() && !meta.empty()) {
        ScopeLock guard(held_->lock);
        if (!held_->meta.isObject()) held_->meta = Json::Value(Json::objectValue);
        UpdateJSONDict(held_->meta, meta);
    }
    m->Decref();
}
