#include "input_clock.h"

#include <algorithm>
#include <cstdint>

namespace camdralox {

void InputClock::sawWindowSystemEvent(uint32_t stamp, int64_t nowMs, bool press) {
    int64_t const sample = nowMs - int64_t(stamp);
    // A stamp far behind the others is the window system's clock that
    // wrapped (after 49 days): the offset starts anew.
    if (!offset_ || sample < *offset_ || sample - *offset_ > (int64_t(1) << 31)) offset_ = sample;
    if (!press) return;
    recent_[next_] = stamp;
    next_ = (next_ + 1) % recent_.size();
    recentCount_ = std::min(recentCount_ + 1, recent_.size());
}

int64_t InputClock::madeAt(uint64_t stamp, int64_t nowMs) const {
    if (!offset_ || stamp > UINT32_MAX) return nowMs;
    auto const end = recent_.begin() + long(recentCount_);
    bool const seen = std::find(recent_.begin(), end, uint32_t(stamp)) != end;
    if (!seen) return nowMs;
    int64_t const made = int64_t(stamp) + *offset_;
    if (made > nowMs || made < nowMs - kInputStampReachMs) return nowMs;
    return made;
}

}  // namespace camdralox
