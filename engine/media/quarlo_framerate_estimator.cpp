/*
 * Keeps the newest presentation times in a bounded history behind a lock, and works out the frame
 * rate from its two ends on each request.
 */
#include "media/quarlo_framerate_estimator.h"

#include <cstdint>

#include "core/threadbase.h"
#include "media/quarlo_fixed_size_fifo.h"

namespace quarlo {

struct FramerateEstimator::Private {
    explicit Private(unsigned long n) : pts_(n) {}
    FixedSizeFifo<int64_t> pts_;
    mutable Lock lock_;
};

FramerateEstimator::FramerateEstimator(unsigned long n) : p_(new Private(n)) {}

FramerateEstimator::~FramerateEstimator() { delete p_; }

void FramerateEstimator::push(long long pts) {
    ScopeLock guard(p_->lock_);
    p_->pts_.push(pts);
}

double FramerateEstimator::estimate_fps() const {
    ScopeLock guard(p_->lock_);
    if (p_->pts_.count() < 2) return 0.0;
    // Equal times give no finite rate; callers read 0 as "no rate yet".
    double span = static_cast<double>(p_->pts_.back()) - static_cast<double>(p_->pts_.front());
    if (span == 0.0) return 0.0;
    // Counts intervals, not times: 0, 2000 and 4000 hold two intervals, so 2 * 48000 / 4000 gives
    // 24.
    return static_cast<double>(p_->pts_.count() - 1) * 48000.0 / span;
}

}  // namespace quarlo
