#include "graph/quarlo_timecode_extrapolator.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "core/exception.h"
#include "core/quarlo_time.h"
#include "core/timecode.h"
#include "graph/graphmessage.h"
#include "media/aplofile.h"
#include "media/quarlo_seconds.h"

namespace quarlo {

namespace {

char const* const kTimecode = "timecode";

int media_index(GraphMessage const* m) { return m->frame ? m->frame->mediaIndex : -1; }

std::string clock_text(Time const& t) { return to_hhmmss_ms(t.count(), t.base(), ":", "."); }

std::string tc_text(long long tc) { return tc_to_string(tc, 2, ";"); }

}  // namespace

struct TimecodeExtrapolator::Private {
    explicit Private(double min_gap) : min_gap_(min_gap) {}

    // True when the frame's timecode is settled (a real one was accepted or
    // dropped); false when a made-up one may be written.
    bool accept_real_timecode(GraphMessage* m, Time const& P, double fps);
    // The last real timecode advanced by the time since it; 0 for none.
    long long make_fake_timecode(Time const& P, double fps) const;

    double min_gap_;
    Time last_real_pts_{0, 0};  // base 0: no real timecode yet
    long long last_real_tc_ = 0;
    long long last_fake_tc_ = 0;
    unsigned long long repeat_count_ = 0;
    bool logged_ = false;
};

bool TimecodeExtrapolator::Private::accept_real_timecode(GraphMessage* m, Time const& P, double fps) {
    long long tc = 0;
    {
        ScopeLock guard(m->lock);
        if (!m->meta.isObject() || !m->meta.isMember(kTimecode)) return false;
        tc = m->meta[kTimecode].asInt64();
    }

    if (tc == last_real_tc_) {
        // A frame rate n times the timecode rate repeats each timecode n - 1
        // times: 59.94 fps repeats once, 29.97 and 25 fps never.
        ++repeat_count_;
        auto allowed = static_cast<unsigned long long>(std::trunc(std::ceil(fps) / 29.97));
        if (repeat_count_ < allowed) {
            logged_ = false;
            return true;
        }
        if (!logged_) {
            dlog("[VIDEO %d] duplicate REAL TIMECODE: pts %lli (%s), [timecode] %s, %f fps", media_index(m),
                 P.count(), clock_text(P).c_str(), tc_text(tc).c_str(), fps);
            logged_ = true;
        }
        return false;
    }

    bool dropped = false;
    if (last_fake_tc_ > 0) {
        // A real timecode less than a second behind the made-up sequence would
        // make the timecode run backward.
        long long base = P.base();
        double d = seconds(Time(tc_to_time(last_fake_tc_, base, fps), base) - Time(tc_to_time(tc, base, fps), base));
        if (d > 0.0 && d < 1.0) {
            dropped = true;
            {
                ScopeLock guard(m->lock);
                m->meta.removeMember(kTimecode);
            }
            if (!logged_) {
                log("[VIDEO %d] dropping REAL TIMECODE: pts %lli (%s), [timecode] %s, %f fps because it's not newer "
                    "than the last fake timecode %s",
                    media_index(m), P.count(), clock_text(P).c_str(), tc_text(tc).c_str(), fps,
                    tc_text(last_fake_tc_).c_str());
                logged_ = true;
            }
        }
    }
    if (!dropped) logged_ = false;

    // Even a dropped real timecode restarts the made-up sequence from itself.
    last_real_pts_ = P;
    last_real_tc_ = tc;
    last_fake_tc_ = 0;
    repeat_count_ = 0;
    return true;
}

long long TimecodeExtrapolator::Private::make_fake_timecode(Time const& P, double fps) const {
    Time elapsed = last_real_pts_.base() != 0 ? P - last_real_pts_ : Time(0, P.base());
    if (fps <= 0.0 || seconds(elapsed) < min_gap_) return 0;
    long long base = elapsed.base();
    return to_timecode(tc_to_time(last_real_tc_, base, fps) + elapsed.count(), base, fps);
}

TimecodeExtrapolator::TimecodeExtrapolator(double min_gap) : p_(new Private(min_gap)) {}

TimecodeExtrapolator::~TimecodeExtrapolator() { delete p_; }

void TimecodeExtrapolator::extrapolate(GraphMessage* m, long long pts, double fps) {
    try {
        // Without a sample clock the frame has no time to continue from.
        if (m == nullptr || !m->ai || m->ai->sampleRate == 0)
            throw std::runtime_error("no audio sample rate to time the frame");
        Time P(pts, m->ai->sampleRate);
        if (p_->accept_real_timecode(m, P, fps)) return;
        long long F = p_->make_fake_timecode(P, fps);
        if (F != 0 && F != p_->last_fake_tc_) {
            {
                ScopeLock guard(m->lock);
                m->meta[kTimecode] = Json::Int64(F);
            }
            p_->last_fake_tc_ = F;
        }
    } catch (std::exception const& x) {
        elog("%s:%i: unexpected exception: %s", __FILE__, __LINE__, x.what());
    } catch (Error* e) {
        elog("%s:%i: unexpected exception", __FILE__, __LINE__);
        delete e;
    } catch (...) {
        elog("%s:%i: unexpected exception", __FILE__, __LINE__);
    }
}

}  // namespace quarlo
