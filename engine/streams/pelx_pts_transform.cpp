#include "streams/pelx_pts_transform.h"

#include <string>

#include "core/exception.h"
#include "core/monoclock.h"
#include "core/timecode.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"

namespace quarlo {

namespace {

int64_t pelx_clock_rate(GraphMessage const* m) {
    return m->ai && m->ai->sampleRate > 0 ? static_cast<int64_t>(m->ai->sampleRate) : 48000;
}

int64_t pelx_shift(int64_t value, int64_t rate, Time const& origin) {
    return (Time(value, rate) - origin).get(rate);
}

}  // namespace

PelxPtsTransform::PelxPtsTransform() : QuarloComponent("pelx_pts_transform") {}

void PelxPtsTransform::set_beacon_timing(int checkMs, int resendMs) {
    checkMs_ = checkMs > 0 ? checkMs : 1;
    resendMs_ = resendMs > 0 ? resendMs : 1;
}

void PelxPtsTransform::SetStr(char const* key, char const* value) {
    if (key == nullptr || value == nullptr) return;
    std::string const k = key;
    std::string const v = value;
    if (k == "dr_mode") {
        if (v == "pelx") {
            ScopeLock guard(lock);
            drMode_ = v;
            log("pelx_pts_transform: (re)starting dr_mode = %s, must purge queues", v.c_str());
            purge_ = true;
            return;
        }
        {
            ScopeLock guard(lock);
            drMode_ = v;
        }
        log("pelx_pts_transform: dr_mode = %s, shut down pelx rtmp output", v.c_str());
        if (graph != nullptr) graph->SetInt("pelx_rtmp_output_enable", 0);
    } else if (k == "rtmp_output_failed") {
        if (v != "pelx_rtmp_output") return;
        purge(graph, outQ, -1);
        ScopeLock guard(lock);
        log("pelx_pts_transform: pelx rtmp output failed, must purge queues");
        purge_ = true;
    } else if (k.rfind(kBeaconPrefix, 0) == 0 && v == "pelx_rtmp_output") {
        ScopeLock guard(lock);
        // Only the beacon being waited for counts: an older one's echo
        // changes nothing.
        if (pendingBeacon_.empty() || k != pendingBeacon_) return;
        log("pelx_pts_transform: %s acknowledged", k.c_str());
        acknowledged_ = true;
        acked_.notify_all();
    }
}

bool PelxPtsTransform::should_stop_waiting() const {
    if (graph != nullptr && graph->has_errors()) return true;
    // The halting message next in line must not wait behind the beacon.
    auto const* next = inQ != nullptr ? static_cast<GraphMessage const*>(inQ->Peek()) : nullptr;
    return next != nullptr && next->halting;
}

bool PelxPtsTransform::purge_cycle(quarlo::unique_lock<Lock>& held) {
    // A graph that is going down gets no new cycle (and no wait per message).
    if (should_stop_waiting()) return false;
    // A trigger that arrives while this cycle waits sets the flag again and
    // runs another cycle.
    purge_ = false;
    acknowledged_ = false;
    // The output closes its connection: what follows starts at a new origin,
    // which the old connection would take for time going backwards.
    held.release_for_wait();
    if (graph != nullptr) graph->SetInt("pelx_rtmp_output_enable", 0);
    held.reacquire_after_wait();
    log("pelx_pts_transform: purging queues");
    origin_.reset();
    purge(graph, outQ, -1);
    pendingBeacon_ = kBeaconPrefix + std::to_string(beaconCounter_);
    ++beaconCounter_;
    std::string const beacon = pendingBeacon_;
    log("pelx_pts_transform: pushing %s downstream", beacon.c_str());
    held.release_for_wait();
    Push(outQ, BeaconMessage(beacon.c_str()));
    held.reacquire_after_wait();

    int64_t resendAt = MonotonicTime() + int64_t(resendMs_) * 1000;
    while (!acknowledged_) {
        acked_.wait(held, checkMs_);
        if (acknowledged_) break;
        if (should_stop_waiting()) {
            log("pelx_pts_transform: gave up waiting for %s", beacon.c_str());
            pendingBeacon_.clear();
            purge_ = true;
            return false;
        }
        if (MonotonicTime() >= resendAt) {
            log("pelx_pts_transform: pushing %s downstream again", beacon.c_str());
            held.release_for_wait();
            Push(outQ, BeaconMessage(beacon.c_str()));
            held.reacquire_after_wait();
            resendAt = MonotonicTime() + int64_t(resendMs_) * 1000;
        }
    }
    pendingBeacon_.clear();
    log("pelx_pts_transform: queues purged");
    if (drMode_ == "pelx") {
        log("pelx_pts_transform: starting pelx rtmp output");
        // Not under the lock: the output's setter runs on this thread.
        held.release_for_wait();
        if (graph != nullptr) graph->SetInt("pelx_rtmp_output_enable", 1);
        held.reacquire_after_wait();
    }
    return true;
}

void PelxPtsTransform::Consume(GraphMessage* m) {
    {
        quarlo::unique_lock<Lock> held(lock);
        while (purge_) {
            if (!purge_cycle(held)) {
                m->Decref();
                return;
            }
        }
        if (drMode_ != "pelx") {
            m->Decref();
            return;
        }
    }

    int64_t const rate = pelx_clock_rate(m);
    if (origin_.empty()) {
        bool const keyFrame = m->IsVideo() && (m->frame->flags & AP_FRAME_KEY);
        if (!keyFrame) {
            m->Decref();
            return;
        }
        origin_ = Time(m->frame->pts, rate);
        log("pelx_pts_transform: new pelx PTS origin %s",
            to_hhmmss_ms(m->frame->pts, rate, ":", ".").c_str());
    }
    Time const origin = origin_.get();

    GraphMessage* copy = m->Copy();
    if (m->tm) {
        auto it = markers_.find(m->tm);
        if (it == markers_.end()) {
            std::shared_ptr<APTimeMarker> shifted(m->tm->Copy());
            shifted->start = pelx_shift(m->tm->start, rate, origin);
            shifted->end = pelx_shift(quarlo::window_end(*m->tm), rate, origin);
            it = markers_.emplace(m->tm, shifted).first;
            if (markers_.size() >= 17) {
                // Forget the window that starts earliest, unless it is this one.
                auto candidate = it;
                for (auto e = markers_.begin(); e != markers_.end(); ++e) {
                    if (e->first->start < candidate->first->start) candidate = e;
                }
                if (candidate != it) markers_.erase(candidate);
            }
        }
        copy->tm = it->second;
    }
    m->Decref();

    // The live branch's messages carry no slice window: their times are
    // shifted all the same, or the output would not start near zero.
    if (copy->frame) {
        copy->frame->dts = pelx_shift(copy->frame->dts, rate, origin);
        copy->frame->SetPts(pelx_shift(copy->frame->pts, rate, origin));
        int64_t const pts = copy->frame->pts;
        if (pts < 0 || (copy->tm && (pts < copy->tm->start || pts >= copy->tm->end))) {
            copy->Decref();
            return;
        }
    }
    Put(copy);
}

}  // namespace quarlo
